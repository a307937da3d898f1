// The planner against random trees: from a synced tree, change the folder, the vault and
// the rows at random, then plan and carry the plan out on a model of both sides until
// nothing is left to do. Every round must keep every document (a file's content is
// dropped or replaced only when the rows say its own side still had it as settled),
// and the two sides must end equal.
//
// LODERA_PLAN_SEED=<n> replays one seed; LODERA_PLAN_SEEDS=<count> runs more.

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "sync/plan.hpp"

namespace lodera::sync {
namespace {

// Equality takes in the time as well as the content. The two sides stamp their own times, so
// run_seed compares them by content alone at the end.
struct File {
  std::string content;
  std::int64_t mtime = 0;
  bool operator==(const File&) const = default;
};

// One side's tree, keyed by full path. The zone's own folder is never put in folders, so code that
// walks or checks parents has to treat kZone apart.
struct Side {
  std::map<std::string, File> files;
  std::set<std::string> folders;

  // Both containers are sorted, so everything below a folder stands in one run that starts at
  // lower_bound(prefix), and looking at that one entry is enough. The closing slash in the prefix
  // keeps "/Z/d10" from counting as below "/Z/d1".
  bool holds_below(const std::string& folder) const {
    auto prefix = folder + "/";
    auto f = files.lower_bound(prefix);
    if (f != files.end() && f->first.starts_with(prefix)) return true;
    auto d = folders.lower_bound(prefix);
    return d != folders.end() && d->starts_with(prefix);
  }
  void erase_below(const std::string& folder) {
    auto prefix = folder + "/";
    std::erase_if(files, [&](const auto& f) { return f.first.starts_with(prefix); });
    std::erase_if(folders, [&](const auto& d) { return d.starts_with(prefix); });
    folders.erase(folder);
  }
  bool operator==(const Side&) const = default;
};

const std::string kZone = "/Z";

// "/Z/d1/f2" gives "/Z/d1", and "/Z/d1" gives "/Z", where the walks up the tree stop.
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

struct Model {
  Side local, remote;
  std::map<std::string, state::EntryRow> rows;
  // One clock serves both sides and is stepped before each stamp, so two separate writes never
  // share a time. That lets size and time in a row tell one version from another.
  std::int64_t clock = 1000;
  // Numbers both names and contents. A path is therefore never a file on one side and a folder on
  // the other, and a content found at the end can be traced to one document.
  int fresh = 0;
  std::string failure; // first broken promise

  // Keeps the first message only; applying goes on after it, and later breaks may just follow from
  // the first.
  void broken(const std::string& what) {
    if (failure.empty()) failure = what;
  }

  void forget(const std::string& path) {
    rows.erase(path);
    auto prefix = path + "/";
    std::erase_if(rows, [&](const auto& r) { return r.first.starts_with(prefix); });
  }
  // Needs the file on both sides, since at() throws otherwise; callers write the missing side
  // first. The row takes the remote size and time before the local ones.
  void record_file(const std::string& path) {
    const auto& r = remote.files.at(path);
    const auto& l = local.files.at(path);
    rows[path] = {path,
                  false,
                  static_cast<std::int64_t>(r.content.size()),
                  r.mtime,
                  static_cast<std::int64_t>(l.content.size()),
                  l.mtime};
  }
  void record_folder(const std::string& path) { rows[path] = {path, true, {}, {}, {}, {}}; }

  // A missing file counts as settled, as there is nothing to lose. A file without a row does not,
  // nor does one whose row holds no size or time, because an empty optional never equals a number.
  // With a row at 2 bytes and time 1002, a 2-byte file at 1010 is unsettled.
  bool remote_settled(const std::string& path) const {
    auto row = rows.find(path);
    auto file = remote.files.find(path);
    if (file == remote.files.end()) return true;
    return row != rows.end() && row->second.remote_size == static_cast<std::int64_t>(file->second.content.size()) &&
           row->second.remote_mtime == file->second.mtime;
  }
  bool local_settled(const std::string& path) const {
    auto row = rows.find(path);
    auto file = local.files.find(path);
    if (file == local.files.end()) return true;
    return row != rows.end() && row->second.local_size == static_cast<std::int64_t>(file->second.content.size()) &&
           row->second.local_mtime == file->second.mtime;
  }
  // Only checks, as a WebDAV server refuses to create below a missing folder. Making the parent
  // here would hide a plan that leaves out a create_remote or puts it too late.
  void need_remote_parent(const std::string& path) {
    auto parent = parent_of(path);
    if (parent != kZone && !remote.folders.contains(parent)) broken("409: no remote folder above " + path);
  }
  // The path must lie below kZone, the only place where the walk stops.
  void make_local_parents(const std::string& path) {
    for (auto p = parent_of(path); p != kZone; p = parent_of(p)) local.folders.insert(p);
  }

  RemoteListing listing() const {
    RemoteListing out;
    for (const auto& [p, f] : remote.files) out[p] = webdav::DavEntry{p, "", false, f.content.size(), f.mtime};
    for (const auto& d : remote.folders) out[d] = webdav::DavEntry{d, "", true, {}, {}};
    return out;
  }
  LocalScan scan() const {
    LocalScan out;
    for (const auto& [p, f] : local.files) out[p] = LocalEntry{f.content.size(), f.mtime, false};
    for (const auto& d : local.folders) out[d] = LocalEntry{0, 0, true};
    return out;
  }
  RowMap row_map() const {
    RowMap out;
    for (const auto& [p, r] : rows) out[p] = r;
    return out;
  }

  // The order matters: folders are made before the files that go into them, and removed after the
  // file actions have emptied them. Rows to forget come last.
  void apply(const PassPlan& plan) {
    for (const auto& p : plan.record_folders) record_folder(p);
    for (const auto& p : plan.create_local) {
      // The added "/x" makes p itself the first parent, so p is created along with any folder
      // missing above it.
      make_local_parents(p + "/x");
      record_folder(p);
    }
    for (const auto& p : plan.create_remote) {
      // Checked against the folders made so far, so a child listed before its new parent breaks
      // the promise.
      need_remote_parent(p);
      remote.folders.insert(p);
      record_folder(p);
    }
    for (const auto& a : plan.file_actions) apply(a);
    for (const auto& p : plan.remove_local) {
      // A folder that still holds something stays, but its row goes all the same, so the next plan
      // meets it as a folder without a row.
      if (!local.holds_below(p)) local.folders.erase(p);
      forget(p);
    }
    for (const auto& p : plan.delete_remote) {
      // The delete takes the whole subtree, so each file still below must be settled. This has to
      // run before erase_below, while the files and their rows are there to compare.
      for (const auto& [f, _] : remote.files)
        if (f.starts_with(p + "/") && !remote_settled(f)) broken("folder delete takes unseen " + f);
      remote.erase_below(p);
      forget(p);
    }
    for (const auto& p : plan.forget_rows) forget(p);
  }

  // Each case checks before it writes, because the write replaces the very version being judged.
  // Each then updates the rows, or the next plan would take the model's own write for a change.
  void apply(const FileAction& a) {
    const auto& p = a.path;
    switch (a.action.kind) {
    case SyncAction::Kind::Download:
      if (!local_settled(p)) broken("download over an unsettled local file " + p);
      make_local_parents(p);
      local.files[p] = {remote.files.at(p).content, ++clock};
      record_file(p);
      break;
    case SyncAction::Kind::Upload:
      if (!remote_settled(p)) broken("upload over an unsettled remote file " + p);
      need_remote_parent(p);
      remote.files[p] = {local.files.at(p).content, ++clock};
      record_file(p);
      break;
    case SyncAction::Kind::DeleteLocal:
      // local_settled passes a missing file, so the row test also catches a delete planned for a
      // path that no row knows.
      if (!local_settled(p) || !rows.contains(p)) broken("delete of an unsettled local file " + p);
      local.files.erase(p);
      forget(p);
      break;
    case SyncAction::Kind::DeleteRemote:
      if (!remote_settled(p) || !rows.contains(p)) broken("delete of an unsettled remote file " + p);
      remote.files.erase(p);
      forget(p);
      break;
    // The local file already stands at p; only the remote one has to follow. It keeps its content
    // and time, and the new row pairs it with the local file.
    case SyncAction::Kind::Move: {
      const auto& from = a.action.from;
      if (!remote_settled(from)) broken("move of an unsettled remote file " + from);
      if (remote.files.contains(p)) broken("move over " + p);
      need_remote_parent(p);
      remote.files[p] = remote.files.at(from);
      remote.files.erase(from);
      forget(from);
      record_file(p);
      break;
    }
    case SyncAction::Kind::Conflict: {
      auto& l = local.files.at(p);
      const auto& r = remote.files.at(p);
      // Equal contents need no copy: recording the row settles both sides.
      if (l.content == r.content) {
        record_file(p);
        break;
      }
      std::string copy = p + " (conflit " + std::to_string(++fresh) + ")";
      // The local version is copied before p is overwritten. Adding to a std::map leaves
      // references valid, so l still points at p's entry, which the next line replaces.
      local.files[copy] = l;
      local.files[p] = {r.content, ++clock};
      record_file(p);
      need_remote_parent(copy);
      remote.files[copy] = {local.files.at(copy).content, ++clock};
      record_file(copy);
      break;
    }
    }
  }
};

// The standard fixes the output of mt19937_64, and plain modulo avoids the library's
// distributions, whose results vary between implementations. Adding or reordering a draw changes
// what every seed stands for.
struct Random {
  std::mt19937_64 engine;
  int below(int n) { return static_cast<int>(engine() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <class C>
  auto pick(const C& c) {
    auto it = c.begin();
    std::advance(it, below(static_cast<int>(c.size())));
    return *it;
  }
};

// A synced tree of a few folders and files.
Model synced_tree(Random& rnd) {
  Model m;
  std::vector<std::string> folders{kZone};
  int folder_count = rnd.below(5);
  for (int i = 0; i < folder_count; ++i) {
    auto path = rnd.pick(folders) + "/d" + std::to_string(++m.fresh);
    folders.push_back(path);
    m.local.folders.insert(path);
    m.remote.folders.insert(path);
    m.record_folder(path);
  }
  int file_count = 1 + rnd.below(8);
  for (int i = 0; i < file_count; ++i) {
    auto path = rnd.pick(folders) + "/f" + std::to_string(++m.fresh);
    // Up to two extra letters vary the size, as in "c7", "c7x" or "c7xx".
    File f{"c" + std::to_string(m.fresh) + std::string(static_cast<std::size_t>(rnd.below(3)), 'x'), ++m.clock};
    m.local.files[path] = f;
    m.remote.files[path] = {f.content, ++m.clock};
    m.record_file(path);
  }
  return m;
}

// Changes one side and leaves the rows alone; that gap is what the planner has to read. It makes
// up to four changes, each drawn from the tree as the former ones left it, so a new file may be
// edited, moved or deleted again.
void perturb(Side& side, Model& m, Random& rnd, bool is_local) {
  int changes = rnd.below(5);
  for (int i = 0; i < changes; ++i) {
    std::vector<std::string> folders{kZone};
    folders.insert(folders.end(), side.folders.begin(), side.folders.end());
    switch (rnd.below(7)) {
    case 0: // edit
      if (!side.files.empty()) {
        auto path = rnd.pick(side.files).first;
        side.files[path] = {"e" + std::to_string(++m.fresh), ++m.clock};
      }
      break;
    case 1: // delete a file
      if (!side.files.empty()) side.files.erase(rnd.pick(side.files).first);
      break;
    case 2: // new file
      // The right side of an assignment is evaluated first, so the content carries the number
      // before the step: with fresh at 9, the file n10 holds "n9". The files made in new folders
      // follow the same rule.
      side.files[rnd.pick(folders) + "/n" + std::to_string(++m.fresh)] = {"n" + std::to_string(m.fresh), ++m.clock};
      break;
    case 3: // new folder, sometimes with a file in it
    {
      auto path = rnd.pick(folders) + "/nd" + std::to_string(++m.fresh);
      side.folders.insert(path);
      if (rnd.chance(50))
        side.files[path + "/g" + std::to_string(++m.fresh)] = {"g" + std::to_string(m.fresh), ++m.clock};
      break;
    }
    case 4: // delete a folder with everything in it
      if (!side.folders.empty()) side.erase_below(rnd.pick(side.folders));
      break;
    case 5: // rename or move a file, keeping its time (locally a rename keeps mtime)
      if (!side.files.empty()) {
        auto [path, file] = rnd.pick(side.files);
        side.files.erase(path);
        // A local rename keeps the size and time its old row knew, which lets the planner find a
        // move; a remote one shows up as a new version.
        if (!is_local) file.mtime = ++m.clock;
        side.files[rnd.pick(folders) + "/r" + std::to_string(++m.fresh)] = file;
      }
      break;
    case 6: // the same content written on this side too (equal versions)
      if (!side.files.empty()) {
        auto path = rnd.pick(side.files).first;
        // A new time alone makes the row disagree. If the other side changed its time too, this
        // becomes a conflict between equal contents.
        side.files[path].mtime = ++m.clock;
      }
      break;
    }
  }
}

std::string describe(const Model& m) {
  std::string out;
  for (const auto& [p, f] : m.local.files) out += "local " + p + " " + f.content + "@" + std::to_string(f.mtime) + "\n";
  for (const auto& d : m.local.folders) out += "local " + d + "/\n";
  for (const auto& [p, f] : m.remote.files)
    out += "remote " + p + " " + f.content + "@" + std::to_string(f.mtime) + "\n";
  for (const auto& d : m.remote.folders) out += "remote " + d + "/\n";
  for (const auto& [p, r] : m.rows)
    out += "row " + p +
           (r.is_dir ? "/"
                     : " " + std::to_string(r.remote_mtime.value_or(-1)) + " " +
                           std::to_string(r.local_mtime.value_or(-1))) +
           "\n";
  return out;
}

void run_seed(std::uint64_t seed) {
  SCOPED_TRACE("replay: LODERA_PLAN_SEED=" + std::to_string(seed));
  Random rnd{std::mt19937_64(seed)};
  Model m = synced_tree(rnd);
  perturb(m.local, m, rnd, true);
  perturb(m.remote, m, rnd, false);
  // With no row for it, a file is not settled on either side, so its content is not added to
  // may_go and has to survive.
  if (rnd.chance(30)) { // a lost or partial database
    if (rnd.chance(50))
      m.rows.clear();
    else
      std::erase_if(m.rows, [&](const auto&) { return rnd.chance(40); });
  }
  // Every document at the start, by content, on either side.
  std::set<std::string> contents;
  for (const auto& [_, f] : m.local.files) contents.insert(f.content);
  for (const auto& [_, f] : m.remote.files) contents.insert(f.content);
  // Contents the rows allow to go: a version the rows hold as settled on its side may
  // give way to the other side's change or deletion. Every other version must survive.
  std::set<std::string> may_go;
  // Worked out before any plan is applied, since applying rewrites both the rows and the files.
  for (const auto& [p, f] : m.local.files)
    if (m.rows.contains(p) && m.local_settled(p)) may_go.insert(f.content);
  for (const auto& [p, f] : m.remote.files)
    if (m.rows.contains(p) && m.remote_settled(p)) may_go.insert(f.content);
  std::string trace = describe(m);
  int rounds = 0;
  // The sixth plan at the latest must be empty: five may be applied, and a sixth with work left
  // brings rounds to 6 and fails below.
  for (; rounds < 6; ++rounds) {
    PassPlan plan = make_plan(m.listing(), m.scan(), m.row_map());
    if (plan.empty()) break;
    for (const auto& line : plan_lines(plan)) trace += "  " + line + "\n";
    trace += "--\n";
    m.apply(plan);
    ASSERT_EQ(m.failure, "") << "seed " << seed << " round " << rounds;
  }
  ASSERT_LT(rounds, 6) << "seed " << seed << ": no fixed point";
  // Folders emptied on one side may stay on the other only when a file the rules never
  // remove kept them; here every folder must match.
  ASSERT_EQ(m.local.folders, m.remote.folders) << "seed " << seed;
  std::map<std::string, std::string> l, r;
  for (const auto& [p, f] : m.local.files) l[p] = f.content;
  for (const auto& [p, f] : m.remote.files) r[p] = f.content;
  ASSERT_EQ(l, r) << "seed " << seed;
  std::set<std::string> left;
  for (const auto& [_, c] : l) left.insert(c);
  for (const auto& c : contents)
    ASSERT_TRUE(left.contains(c) || may_go.contains(c)) << "seed " << seed << ": lost " << c << "\n" << trace;
}

TEST(PlanProperty, RandomTreesConvergeWithoutLosingADocument) {
  // A single seed takes precedence over LODERA_PLAN_SEEDS.
  if (const char* one = std::getenv("LODERA_PLAN_SEED")) {
    run_seed(std::strtoull(one, nullptr, 10));
    return;
  }
  std::uint64_t count = 20000;
  if (const char* n = std::getenv("LODERA_PLAN_SEEDS")) count = std::strtoull(n, nullptr, 10);
  for (std::uint64_t seed = 1; seed <= count; ++seed) {
    run_seed(seed);
    // A failed ASSERT leaves only run_seed, so without this check the loop would run on through
    // the remaining seeds.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

} // namespace
} // namespace lodera::sync
