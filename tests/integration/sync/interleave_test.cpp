// A pass while the world moves. From a seeded random mirror (files known to both sides
// and to the rows, edited on one side or both, deleted or renamed on one side, new on
// either, in nested folders, some of them deleted on one side), one pass runs through
// ports that may let an outside event happen before any call it makes: a save in place
// (of the same length or not), an atomic save, a delete or a rename in the folder, an
// edit, a delete or a rename in the vault by another computer (now and then under a name
// the other side holds), the folder's drive pulled out (its mount point left empty) and
// plugged back later, a download's connection closing early. Then passes run with
// nothing happening until one finds nothing to do.
//
// What must hold at the end, whatever happened:
//   - every version a person saved is on both sides, as the file or as a conflict
//     copy, unless a person deleted it or saved over it (see `Ledger`);
//   - both sides hold the same paths with the same bytes;
//   - no file holds bytes nobody saved (half of one version and half of another);
//   - the passes settle: one of them, at most `kSettleCap`, does nothing at all.
//
// The folder is a real temporary folder (on /dev/shm when there is one: the passes
// sync every download), the vault the in-memory store. Seeds: LODERA_TEST_SEED gives
// the first (a number, or "random" to explore), LODERA_INTERLEAVE_SEEDS how many each
// shard runs; a failure prints its seed and the line that replays it alone. One seed in
// three runs the folder on a disk that ignores case and refuses the rename flags; one in
// two of the others syncs the folder's disk as one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "folding_fs.hpp"
#include "hooked_ports.hpp"
#include "memory_remote_store.hpp"
#include "state/state_db.hpp"
#include "sync/aside.hpp"
#include "sync/ignore.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"
#include "test_seed.hpp"

namespace lodera::sync {
namespace {

namespace fs = std::filesystem;
using testing::CallHook;
using testing::HookedFs;
using testing::HookedRemote;
using testing::MemoryRemoteStore;
using testing::PortCall;
using testing::PortSide;

// 24,000 seeds in shards of a few seconds each, which CTest runs side by side: about a
// minute on two cores.
constexpr int kShards = 24;
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kSeedsPerShard = 50; // the sanitizers make each seed ten times slower
#else
constexpr unsigned kSeedsPerShard = 1'000;
#endif
constexpr unsigned kFirstSeed = 20'261'217;
// Seeds that once lost a version when exploring, played every time: a vault folder
// deleted while another computer put a file into it; a file rewritten in place (same
// length, same second) while it was sent, after a rename or deep in new folders; a save
// swapped out by a download whose swap back failed (renamed meanwhile, drive pulled out);
// a save at a new download's name, the drive pulled just before the rename on a disk
// without rename flags; a save into the download swapped in, just before the swap back;
// a file saved again in place while it was sent, then renamed, taken for an older file's
// rename.
constexpr unsigned kFoundSeeds[] = {
    2'691'346'319, 3'948'549'332, 2'501'143'875, 2'501'145'916, 2'359'664'564, 619'171'480,   525'848'878,
    2'501'143'578, 2'501'144'689, 1'654'570'439, 2'359'664'673, 3'389'480'439, 619'172'186,   619'173'703,
    3'397'374'616, 2'359'661'922, 2'260'932'461, 619'172'626,   2'331'716'892, 1'379'823'437, 2'412'623'374};
constexpr int kSettleCap = 8;
// Full reports per shard (LODERA_INTERLEAVE_REPORTS); further failing seeds are only listed.
constexpr std::size_t kReported = 3;

// Times a person's saves get: far from the real clock, which stamps what the engine
// writes, and a few seconds apart, so every save shows as a change to sizes and whole
// seconds (two saves of one size within one second are beyond what they can show).
constexpr std::int64_t kLocalEpoch = 1'600'000'000;
constexpr std::int64_t kRemoteEpoch = 1'650'000'000;

// Every version a person saved, with bytes of its own: "<v000042>" and filler drawn
// from the number, so that a mix of two versions is neither of them.
//
// A save supersedes the version it replaced at that place on that side: the one the
// person had in front of them (a later save of the same document). A delete marks the
// version it removed. Every other version is owed: it must end on both sides.
class Ledger {
public:
  struct Version {
    std::string bytes;
    std::string origin;
    bool superseded = false;
    bool deleted = false;
    bool owed() const { return !superseded && !deleted; }
  };

  std::string save(std::size_t length, std::string origin) {
    const std::size_t id = m_versions.size() + 1;
    std::string bytes = fmt::format("<v{:06}>", id);
    std::mt19937 fill(static_cast<unsigned>(id) * 2'654'435'761u + 17u);
    while (bytes.size() < length) bytes.push_back(static_cast<char>('a' + fill() % 26));
    m_index.emplace(bytes, m_versions.size());
    m_versions.push_back({bytes, std::move(origin)});
    return bytes;
  }
  void superseded(std::string_view bytes) {
    if (auto* v = find(bytes)) v->superseded = true;
  }
  void deleted(std::string_view bytes) {
    if (auto* v = find(bytes)) v->deleted = true;
  }
  bool known(std::string_view bytes) const { return m_index.contains(std::string(bytes)); }
  const std::vector<Version>& versions() const { return m_versions; }

  // "v42" for a version, "mix of v42… (N bytes)" for bytes nobody saved.
  std::string label(std::string_view bytes) const {
    if (known(bytes)) return std::string(bytes.substr(1, 7));
    return fmt::format("unsaved bytes starting as {} ({} bytes)",
                       bytes.substr(0, std::min<std::size_t>(9, bytes.size())), bytes.size());
  }

private:
  Version* find(std::string_view bytes) {
    auto it = m_index.find(std::string(bytes));
    return it == m_index.end() ? nullptr : &m_versions[it->second];
  }
  std::vector<Version> m_versions;
  std::map<std::string, std::size_t> m_index;
};

// A temporary folder on a memory file system when there is one.
class ScratchDir {
public:
  ScratchDir() {
    fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "lodera-interleave-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    m_path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return m_path; }

private:
  fs::path m_path;
};

// path relative to the zone → bytes, "<dir>" for a folder.
using Side = std::map<std::string, std::string>;
constexpr std::string_view kFolder = "<dir>";

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes over the file's bytes through the same inode, as an editor saving in place
// does: whoever holds it open reads the new bytes from where it stands.
void write_in_place(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  (void)::ftruncate(fd, static_cast<off_t>(bytes.size()));
  ::close(fd);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string parent_of(const std::string& relative) {
  auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string extension_of(const std::string& relative) {
  auto name = relative.substr(relative.rfind('/') + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

bool ignored_path(const std::string& relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    if (is_ignored_name(relative.substr(start, slash - start))) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// One seed's world: the folder, the vault, the rows, the people acting on them, and
// what they saved.
class World {
public:
  World(const fs::path& dir, unsigned seed) : m_dir(dir), m_seed(seed), m_rng(seed) {}

  void build();
  void run_event_pass();
  void settle();
  // The failures found, one paragraph each; empty when the run kept everything.
  std::vector<std::string> check() const;
  std::string story() const;

private:
  fs::path root() const { return m_dir / "local"; }
  fs::path local_of(const std::string& relative) const { return relative.empty() ? root() : root() / relative; }
  std::string remote_of(const std::string& relative) const {
    if (relative.empty()) return m_zone;
    return (m_zone == "/" ? "" : m_zone) + "/" + relative;
  }
  // The relative path of a vault path within the zone, none outside it.
  std::optional<std::string> relative_of(const std::string& remote) const {
    if (m_zone == "/") return remote.size() > 1 ? std::optional(remote.substr(1)) : std::nullopt;
    if (remote.size() <= m_zone.size() + 1 || !remote.starts_with(m_zone) || remote[m_zone.size()] != '/')
      return std::nullopt;
    return remote.substr(m_zone.size() + 1);
  }

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(m_rng() % n); }
  bool chance(unsigned in) { return m_rng() % in == 0; }
  std::size_t fresh_length();
  std::string fresh_name(const std::string& extension) { return fmt::format("n{}{}", ++m_names, extension); }
  std::int64_t local_time() { return m_local_clock += 7; }
  std::int64_t remote_time() { return m_remote_clock += 7; }

  // The two sides as they stand, read behind the engine's back.
  Side local_side() const;
  Side vault_side() const;
  std::vector<std::string> local_items(bool folders) const;
  std::vector<std::string> vault_items(bool folders) const;

  // Where a person makes a new file: a fresh name in one of `folders`, or now and then
  // the name of a file only the other side holds (`elsewhere`), which `here` lacks.
  std::string new_path(std::vector<std::string> folders, const std::vector<std::string>& elsewhere, const Side& here);

  void on_call(const PortCall& call);
  void play_event(const PortCall& call);
  std::string describe(const PortCall& call) const;

  // The events; each answers what it did, or nothing when it found nothing to act on.
  std::optional<std::string> save_in_place();
  std::optional<std::string> save_atomically();
  std::optional<std::string> delete_local();
  // A rename a person makes on one side: a file into any folder, or a folder within its
  // own, under a fresh name.
  struct Rename {
    std::string from, to;
    bool folder;
  };
  std::optional<Rename> pick_rename(const Side& side);
  std::optional<std::string> rename_local();
  std::optional<std::string> edit_vault();
  std::optional<std::string> delete_vault();
  std::optional<std::string> rename_vault();
  std::optional<std::string> unplug();
  std::optional<std::string> plug_back();
  std::optional<std::string> rewrite_while_sent(const std::string& remote);
  std::optional<std::string> put_back_aside();

  fs::path m_dir;
  unsigned m_seed;
  std::mt19937_64 m_rng;
  std::string m_zone;        // the canonical remote form: "/Z", "/" for the whole vault
  std::string m_stored_zone; // as the settings hold it
  std::shared_ptr<MemoryRemoteStore> m_store = std::make_shared<MemoryRemoteStore>();
  std::shared_ptr<HookedRemote> m_remote;
  PosixFs m_disk;
  SyncContext m_context;
  Ledger m_ledger;
  std::set<std::size_t> m_lengths;
  unsigned m_names = 0;
  std::int64_t m_local_clock = kLocalEpoch;
  std::int64_t m_remote_clock = kRemoteEpoch;

  bool m_armed = false;
  unsigned m_rate = 0; // one call in m_rate lets an event happen
  int m_events_left = 0;
  bool m_unplugged = false;
  int m_unplugs = 0;
  std::size_t m_writes = 0;
  std::vector<std::string> m_story;
  bool m_settled = false;
  std::string m_uploaded;  // the vault path of an upload not yet read back
  bool m_flagless = false; // the folder's disk ignores case and refuses the rename flags
  std::string m_last_rename;
};

std::size_t World::fresh_length() {
  // Lengths of their own: a rename is paired with a delete by size and time, and two
  // downloads of one size within one second would pair as well.
  static constexpr std::size_t kBands[][2] = {{12, 400}, {12, 400}, {12, 400}, {4'097, 12'000}, {16'385, 40'000}};
  const auto& band = kBands[pick(std::size(kBands))];
  for (;;) {
    std::size_t length = band[0] + pick(band[1] - band[0]);
    if (m_lengths.insert(length).second) return length;
  }
}

void World::build() {
  static constexpr const char* kZones[] = {"/Z", "/Z", "/Z", "/Z", "/Espace/Docs", "/Espace/Docs", "/", "/Z/", "Z"};
  m_stored_zone = kZones[pick(std::size(kZones))];
  m_zone = zone_key(m_stored_zone);
  if (!m_zone.starts_with('/')) m_zone.insert(m_zone.begin(), '/');
  if (m_zone != "/") m_store->put_folder(m_zone);
  fs::create_directories(root());

  auto connection = state::open_state_db(m_dir / "state.db");
  ASSERT_TRUE(connection) << connection.error().message();
  m_context.client = webdav::DavClient{};
  m_context.root = root();
  m_context.zone = m_stored_zone;
  m_context.device_name = "PC:Salon";
  m_context.owner = Owner{"alice", "http://vault", m_stored_zone, "0123456789abcdef"};
  m_context.db = state::StateDb(std::move(*connection));
  m_context.plan_seed = m_seed;
  // Downloads take their names a few at a time, later than they came down; never by the
  // clock, so that a seed plays again the same.
  m_context.settling.batch_files = 1 + pick(4);
  m_context.settling.batch_age = std::chrono::hours(1);
  CallHook hook = [this](const PortCall& call) { on_call(call); };
  // One seed in three puts the folder on a disk like a USB stick's (names that ignore
  // case, no rename flags). Drawn apart from the world's own numbers, so that every seed
  // still builds and plays the same world.
  std::shared_ptr<LocalFs> disk = std::make_shared<PosixFs>();
  if (std::mt19937_64(m_seed ^ 0x5713'c0deu)() % 3 == 0) {
    disk = std::make_shared<testing::FoldingFs>(disk, root());
    m_flagless = true;
    m_story.push_back("the folder is on a disk that ignores case and refuses the rename flags");
  }
  auto hooked = std::make_shared<HookedFs>(disk, hook);
  // Of the others, one seed in two syncs the folder's disk as one (a stick's never is):
  // the rows of downloads and uploads then wait for those syncs.
  if (!m_flagless && std::mt19937_64(m_seed ^ 0x3d15'c0deu)() % 2 == 0) {
    hooked->whole_disk = true;
    m_story.push_back("the folder's disk is synced as one");
  }
  m_context.local = hooked;
  m_remote = std::make_shared<HookedRemote>(m_store, hook);
  m_context.remote = m_remote;
  auto marked = ensure_owner_marker(m_disk, root(), m_context.owner);
  ASSERT_TRUE(marked) << marked.error().message();

  // Folders: known to both sides and the rows, new on one side, or known and deleted on
  // one side with what the rows knew in it.
  enum class Where { Both, Local, Vault, GoneHere, GoneThere };
  auto in_folder = [](Where w) { return w == Where::Both || w == Where::Local || w == Where::GoneThere; };
  auto in_vault = [](Where w) { return w == Where::Both || w == Where::Vault || w == Where::GoneHere; };
  struct Folder {
    std::string relative;
    Where where;
  };
  std::vector<Folder> folders{{"", Where::Both}};
  for (std::size_t n = pick(5); n > 0; --n) {
    static constexpr Where kBelowKnown[] = {Where::Both,  Where::Both,     Where::Both,     Where::Local,
                                            Where::Vault, Where::GoneHere, Where::GoneThere};
    const Folder parent = folders[pick(folders.size())];
    const Where where = parent.where == Where::Both ? kBelowKnown[pick(std::size(kBelowKnown))] : parent.where;
    folders.push_back({join(parent.relative, fmt::format("d{}", folders.size())), where});
  }
  for (const auto& folder : folders) {
    if (folder.relative.empty()) continue;
    if (in_folder(folder.where)) fs::create_directories(local_of(folder.relative));
    if (in_vault(folder.where)) m_store->put_folder(remote_of(folder.relative));
    if (folder.where != Where::Local && folder.where != Where::Vault)
      ASSERT_TRUE(state::record_path_state(m_context.db, remote_of(folder.relative)));
  }
  auto folder_for = [&](bool local, bool vault) {
    std::vector<std::string> fit;
    for (const auto& folder : folders)
      if ((local ? in_folder(folder.where) : true) && (vault ? in_vault(folder.where) : true))
        fit.push_back(folder.relative);
    return fit[pick(fit.size())];
  };

  auto put_local = [&](const std::string& relative, const std::string& bytes, std::int64_t when) {
    write_bytes(local_of(relative), bytes);
    set_mtime(local_of(relative), when);
  };
  auto put_vault = [&](const std::string& relative, const std::string& bytes, std::int64_t when) {
    m_store->put_file(remote_of(relative), bytes, when);
  };
  // A file the rows know, as both sides had it at the last pass; answers its bytes.
  auto known_file = [&](const std::string& relative, bool here, bool there) {
    const std::string base = m_ledger.save(fresh_length(), "the version both sides had of " + relative);
    const std::int64_t local_when = local_time(), vault_when = remote_time();
    if (here) put_local(relative, base, local_when);
    if (there) put_vault(relative, base, vault_when);
    const auto size = static_cast<std::int64_t>(base.size());
    EXPECT_TRUE(state::upsert_entry(m_context.db, {remote_of(relative), false, size, vault_when, size, local_when}));
    return std::tuple{base, local_when, vault_when};
  };
  std::size_t files = 0;
  auto file_name = [&] { return fmt::format("f{}{}", files++, chance(4) ? "" : ".txt"); };

  // What the rows knew in a folder deleted on one side: deleted with it, unless the other
  // side saved it again since.
  for (const auto& folder : folders) {
    if (folder.where != Where::GoneHere && folder.where != Where::GoneThere) continue;
    const bool here = folder.where == Where::GoneThere;
    for (std::size_t n = pick(3); n > 0; --n) {
      const std::string relative = join(folder.relative, file_name());
      const auto [base, local_when, vault_when] = known_file(relative, here, !here);
      m_ledger.deleted(base);
      if (!chance(3)) continue;
      const std::string saved = m_ledger.save(
          fresh_length(), fmt::format("a save before the run in the {} of {}", here ? "folder" : "vault", relative));
      if (here)
        put_local(relative, saved, local_time());
      else
        put_vault(relative, saved, remote_time());
    }
  }

  // Files, each in one of the cases a mirror can be found in.
  enum class Case {
    Same,
    EditedHere,
    EditedThere,
    EditedBoth,
    GoneHere,
    GoneThere,
    GoneBoth,
    MovedHere,
    MovedThere,
    NewHere,
    NewThere,
    NewBoth,
    NewBothSame
  };
  static constexpr Case kCases[] = {
      Case::Same,     Case::Same,      Case::Same,     Case::EditedHere, Case::EditedThere, Case::EditedBoth,
      Case::GoneHere, Case::GoneThere, Case::GoneBoth, Case::MovedHere,  Case::MovedThere,  Case::NewHere,
      Case::NewHere,  Case::NewThere,  Case::NewThere, Case::NewBoth,    Case::NewBothSame};
  for (std::size_t n = 3 + pick(12); n > 0; --n) {
    const Case c = kCases[pick(std::size(kCases))];
    const bool here_only = c == Case::NewHere, there_only = c == Case::NewThere;
    const std::string relative = join(folder_for(!there_only, !here_only), file_name());
    switch (c) {
    case Case::Same:
    case Case::EditedHere:
    case Case::EditedThere:
    case Case::EditedBoth:
    case Case::GoneHere:
    case Case::GoneThere:
    case Case::GoneBoth: {
      const bool here = c == Case::Same || c == Case::EditedThere || c == Case::GoneThere;
      const bool there = c == Case::Same || c == Case::EditedHere || c == Case::GoneHere;
      const auto [base, local_when, vault_when] = known_file(relative, here, there);
      if (c == Case::GoneHere || c == Case::GoneThere || c == Case::GoneBoth) m_ledger.deleted(base);
      if (c == Case::EditedHere || c == Case::EditedBoth) {
        m_ledger.superseded(base);
        put_local(relative, m_ledger.save(fresh_length(), "a save before the run in the folder of " + relative),
                  local_time());
      }
      if (c == Case::EditedThere || c == Case::EditedBoth) {
        m_ledger.superseded(base);
        put_vault(relative, m_ledger.save(fresh_length(), "a save before the run in the vault of " + relative),
                  remote_time());
      }
      break;
    }
    case Case::MovedHere:
    case Case::MovedThere: {
      // Renamed on one side since the last pass: the same bytes and time under a new name.
      const bool here = c == Case::MovedHere;
      const auto [base, local_when, vault_when] = known_file(relative, !here, here);
      const std::string moved = join(folder_for(true, true), fresh_name(extension_of(relative)));
      if (here)
        put_local(moved, base, local_when);
      else
        put_vault(moved, base, vault_when);
      break;
    }
    case Case::NewBothSame: {
      const std::string both = m_ledger.save(fresh_length(), "the same new file on both sides at " + relative);
      put_local(relative, both, local_time());
      put_vault(relative, both, remote_time());
      break;
    }
    case Case::NewHere:
    case Case::NewThere:
    case Case::NewBoth:
      if (c != Case::NewThere)
        put_local(relative, m_ledger.save(fresh_length(), "a new file in the folder at " + relative), local_time());
      if (c != Case::NewHere)
        put_vault(relative, m_ledger.save(fresh_length(), "a new file in the vault at " + relative), remote_time());
      break;
    }
  }

  static constexpr unsigned kRates[] = {40, 12, 4};
  m_rate = kRates[pick(std::size(kRates))];
  m_events_left = 1 + static_cast<int>(pick(8));
  m_story.push_back(fmt::format("zone \"{}\", {} folders, {} files, one call in {} lets an event happen, at most {}",
                                m_stored_zone, folders.size(), files, m_rate, m_events_left));
  for (const auto& [path, bytes] : local_side())
    m_story.push_back(fmt::format("  folder {} {}", path, bytes == kFolder ? bytes : m_ledger.label(bytes)));
  for (const auto& [path, bytes] : vault_side())
    m_story.push_back(fmt::format("  vault  {} {}", path, bytes == kFolder ? bytes : m_ledger.label(bytes)));
  auto rows = state::read_entries(m_context.db);
  ASSERT_TRUE(rows);
  std::ranges::sort(*rows, {}, &state::EntryRow::path);
  for (const auto& row : *rows)
    m_story.push_back(row.is_dir ? fmt::format("  row    {} folder", row.path)
                                 : fmt::format("  row    {} {} bytes", row.path, row.local_size.value_or(-1)));
}

Side World::local_side() const {
  Side side;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string relative = it->path().lexically_relative(root()).string();
    if (is_ignored_name(it->path().filename().string())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    side[relative] = it->is_directory() ? std::string(kFolder) : read_bytes(it->path());
  }
  return side;
}

Side World::vault_side() const {
  Side side;
  for (const auto& [path, node] : m_store->tree()) {
    auto relative = relative_of(path);
    if (!relative || ignored_path(*relative)) continue;
    side[*relative] = node.folder ? std::string(kFolder) : node.bytes;
  }
  return side;
}

std::vector<std::string> World::local_items(bool folders) const {
  std::vector<std::string> items;
  for (const auto& [path, bytes] : local_side())
    if ((bytes == kFolder) == folders) items.push_back(path);
  return items;
}

std::vector<std::string> World::vault_items(bool folders) const {
  std::vector<std::string> items;
  for (const auto& [path, bytes] : vault_side())
    if ((bytes == kFolder) == folders) items.push_back(path);
  return items;
}

std::string World::describe(const PortCall& call) const {
  std::string path = call.path;
  const std::string dir = m_dir.string() + "/";
  if (path.starts_with(dir)) path.erase(0, dir.size());
  return fmt::format("{} {}{}{}", call.side == PortSide::Local ? "folder" : "vault", call.what, path.empty() ? "" : " ",
                     path);
}

void World::on_call(const PortCall& call) {
  if (call.writes) ++m_writes;
  // On a disk without rename flags a download takes a file's place by a look at it right
  // before a plain rename (the rename asked again once the swap was refused): a save in
  // that instant can be replaced, the known limit of such disks, so none is played there.
  const bool plain_after_look = m_flagless && call.what == "rename" && call.path == m_last_rename;
  if (call.what == "rename")
    m_last_rename = call.path;
  else if (call.what != "lstat")
    m_last_rename.clear();
  if (m_armed && !plain_after_look) {
    if (m_unplugged && chance(6)) {
      if (auto done = plug_back()) m_story.push_back(fmt::format("before {}: {}", describe(call), *done));
    } else if (m_events_left > 0 && chance(m_rate)) {
      play_event(call);
    }
  }
  if ((call.writes && call.what != "append") || call.what == "download")
    m_story.push_back("  engine: " + describe(call));
  // From an upload until the engine has read back what it wrote (the file's state, its
  // sync, then the vault's entry), a vault edit of the same length cannot be told from
  // the upload itself: sizes and whole seconds are all the rows hold. That is a known
  // limit, so no such edit is played there.
  if (call.side == PortSide::Remote && call.what == "upload")
    m_uploaded = call.path;
  else if (call.what != "upload-body" && call.what != "read" && call.what != "fstat" && call.what != "fsync_read" &&
           call.what != "stat")
    m_uploaded.clear();
}

void World::play_event(const PortCall& call) {
  std::optional<std::string> done;
  // While a file is being sent, its in-place rewrite of the same length within the same
  // second: only the open file's nanoseconds and change time can show it.
  if (call.side == PortSide::Remote && call.what == "upload-body" && chance(2)) done = rewrite_while_sent(call.path);
  // While a vault folder is set aside to be deleted, another computer's run may find it
  // and put it back, as it does with one a stopped pass left behind.
  if (call.side == PortSide::Remote && call.path.find(".lodera-aside-") != std::string::npos && chance(2))
    done = put_back_aside();
  // No outside event can shorten a body in flight through the store; the nearest is the
  // connection closing early under an answer that gave no length.
  if (call.side == PortSide::Remote && call.what == "download" && chance(4)) {
    if (auto bytes = m_store->file(call.path); bytes && !bytes->empty()) {
      const std::size_t keep = pick(bytes->size());
      m_remote->cut_next_download(keep);
      done = fmt::format("the connection drops after {} of the {} bytes of the download (an answer without a length)",
                         keep, bytes->size());
    }
  }
  for (int attempt = 0; !done && attempt < 8; ++attempt) {
    switch (pick(19)) {
    case 0:
    case 1:
    case 2: done = save_in_place(); break;
    case 3:
    case 4:
    case 5: done = save_atomically(); break;
    case 6:
    case 7: done = delete_local(); break;
    case 8:
    case 9: done = rename_local(); break;
    case 10:
    case 11:
    case 12:
    case 13: done = edit_vault(); break;
    case 14:
    case 15: done = delete_vault(); break;
    case 16:
    case 17: done = rename_vault(); break;
    case 18: done = unplug(); break;
    default: break;
    }
  }
  if (!done) return;
  --m_events_left;
  m_story.push_back(fmt::format("before {}: {}", describe(call), *done));
}

std::string World::new_path(std::vector<std::string> folders, const std::vector<std::string>& elsewhere,
                            const Side& here) {
  std::vector<std::string> taken;
  auto free_here = [&](const std::string& path) {
    if (here.contains(path)) return false;
    for (auto folder = parent_of(path); !folder.empty(); folder = parent_of(folder))
      if (auto it = here.find(folder); it != here.end() && it->second != kFolder) return false;
    return true;
  };
  for (const auto& path : elsewhere)
    if (free_here(path)) taken.push_back(path);
  if (!taken.empty() && chance(2)) return taken[pick(taken.size())];
  folders.push_back("");
  return join(folders[pick(folders.size())], fresh_name(".txt"));
}

std::optional<std::string> World::save_in_place() {
  if (m_unplugged) return std::nullopt;
  auto files = local_items(false);
  if (files.empty()) return std::nullopt;
  const std::string relative = files[pick(files.size())];
  const std::string old = read_bytes(local_of(relative));
  const bool same_length = chance(2) && old.size() >= 12;
  const std::string bytes =
      m_ledger.save(same_length ? old.size() : fresh_length(), "a save in place in the folder of " + relative);
  m_ledger.superseded(old);
  write_in_place(local_of(relative), bytes);
  set_mtime(local_of(relative), local_time());
  return fmt::format("folder save in place of {}: {} -> {}", relative, m_ledger.label(old), m_ledger.label(bytes));
}

std::optional<std::string> World::save_atomically() {
  if (m_unplugged) return std::nullopt;
  auto files = local_items(false);
  std::string relative;
  std::string old;
  if (files.empty() || chance(4)) {
    relative = new_path(local_items(true), vault_items(false), local_side());
    fs::create_directories(local_of(parent_of(relative)));
  } else {
    relative = files[pick(files.size())];
    old = read_bytes(local_of(relative));
  }
  const std::string bytes = m_ledger.save(fresh_length(), "an atomic save in the folder of " + relative);
  fs::path temp = local_of(relative);
  temp += ".sv";
  write_bytes(temp, bytes);
  set_mtime(temp, local_time());
  if (::rename(temp.c_str(), local_of(relative).c_str()) != 0) return std::nullopt;
  if (!old.empty()) m_ledger.superseded(old);
  return fmt::format("folder atomic save of {}: {} -> {}", relative, old.empty() ? "new" : m_ledger.label(old),
                     m_ledger.label(bytes));
}

std::optional<std::string> World::delete_local() {
  if (m_unplugged) return std::nullopt;
  auto files = local_items(false);
  if (files.empty()) return std::nullopt;
  const std::string relative = files[pick(files.size())];
  const std::string old = read_bytes(local_of(relative));
  if (::unlink(local_of(relative).c_str()) != 0) return std::nullopt;
  m_ledger.deleted(old);
  return fmt::format("folder delete of {} ({})", relative, m_ledger.label(old));
}

std::optional<World::Rename> World::pick_rename(const Side& side) {
  const bool folder = chance(5);
  std::vector<std::string> items, folders{""};
  for (const auto& [path, bytes] : side) {
    if ((bytes == kFolder) == folder) items.push_back(path);
    if (bytes == kFolder) folders.push_back(path);
  }
  if (items.empty()) return std::nullopt;
  const std::string from = items[pick(items.size())];
  const std::string into = folder ? parent_of(from) : folders[pick(folders.size())];
  return Rename{from, join(into, fresh_name(folder ? "" : extension_of(from))), folder};
}

std::optional<std::string> World::rename_local() {
  if (m_unplugged) return std::nullopt;
  auto rename = pick_rename(local_side());
  if (!rename || ::renameat2(AT_FDCWD, local_of(rename->from).c_str(), AT_FDCWD, local_of(rename->to).c_str(),
                             RENAME_NOREPLACE) != 0)
    return std::nullopt;
  return fmt::format("folder rename of {} {} -> {}", rename->folder ? "folder" : "file", rename->from, rename->to);
}

std::optional<std::string> World::edit_vault() {
  auto files = vault_items(false);
  std::string relative;
  std::optional<std::string> old;
  if (files.empty() || chance(4)) {
    relative = new_path(vault_items(true), local_items(false), vault_side());
  } else {
    relative = files[pick(files.size())];
    old = m_store->file(remote_of(relative));
  }
  const bool same_length = old && chance(2) && old->size() >= 12 && remote_of(relative) != m_uploaded;
  const std::string bytes =
      m_ledger.save(same_length ? old->size() : fresh_length(), "an edit in the vault of " + relative);
  if (old) m_ledger.superseded(*old);
  m_store->put_file(remote_of(relative), bytes, remote_time());
  return fmt::format("vault edit of {}: {} -> {}", relative, old ? m_ledger.label(*old) : "new", m_ledger.label(bytes));
}

std::optional<std::string> World::delete_vault() {
  auto files = vault_items(false);
  if (files.empty()) return std::nullopt;
  const std::string relative = files[pick(files.size())];
  auto old = m_store->file(remote_of(relative));
  if (!old || !m_store->remove(remote_of(relative))) return std::nullopt;
  m_ledger.deleted(*old);
  return fmt::format("vault delete of {} ({})", relative, m_ledger.label(*old));
}

std::optional<std::string> World::rename_vault() {
  auto rename = pick_rename(vault_side());
  if (!rename || !m_store->move(remote_of(rename->from), remote_of(rename->to), webdav::Overwrite::No))
    return std::nullopt;
  return fmt::format("vault rename of {} {} -> {}", rename->folder ? "folder" : "file", rename->from, rename->to);
}

// What a pass sees of a drive pulled out: the same path, an empty folder, a new inode.
std::optional<std::string> World::unplug() {
  if (m_unplugged) return std::nullopt;
  fs::rename(root(), m_dir / "drive");
  fs::create_directory(root());
  m_unplugged = true;
  return std::string("the folder's drive is pulled out (an empty mount point in its place)");
}

// Plugged back: what was written into the mount point meanwhile is hidden below it.
std::optional<std::string> World::plug_back() {
  if (!m_unplugged) return std::nullopt;
  fs::rename(root(), m_dir / fmt::format("mount-point-{}", ++m_unplugs));
  fs::rename(m_dir / "drive", root());
  m_unplugged = false;
  return std::string("the folder's drive is plugged back");
}

std::optional<std::string> World::rewrite_while_sent(const std::string& remote) {
  if (m_unplugged) return std::nullopt;
  auto relative = relative_of(remote);
  if (!relative) return std::nullopt;
  const fs::path path = local_of(*relative);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12) return std::nullopt;
  const std::string old = read_bytes(path);
  const std::string bytes = m_ledger.save(old.size(), "a rewrite in place while it was sent of " + *relative);
  m_ledger.superseded(old);
  write_in_place(path, bytes);
  set_mtime(path, st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1 + static_cast<long>(pick(999'999))) % 1'000'000'000);
  return fmt::format("folder rewrite in place of {} while it is sent, same length, same second: {} -> {}", *relative,
                     m_ledger.label(old), m_ledger.label(bytes));
}

std::optional<std::string> World::put_back_aside() {
  for (const auto& [path, node] : m_store->tree()) {
    const auto slash = path.rfind('/');
    const auto name = aside_original(std::string_view(path).substr(slash + 1));
    if (!node.folder || !name) continue;
    const std::string back = path.substr(0, slash + 1) + std::string(*name);
    if (!m_store->move(path, back, webdav::Overwrite::No)) return std::nullopt;
    return fmt::format("another computer's run puts the vault folder set aside at {} back", back);
  }
  return std::nullopt;
}

// The engine's log lines, in the story where they were written.
struct StoryLog final : log::Output {
  std::vector<std::string>& story;
  explicit StoryLog(std::vector<std::string>& s) : story(s) {}
  void write(std::string_view line) override {
    // "[date][time][target][LEVEL] message\n": the message is what tells.
    auto start = line.find("] ", line.rfind("]["));
    std::string_view message = start == std::string_view::npos ? line : line.substr(start + 2);
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    story.push_back("  log: " + std::string(message));
  }
};

void World::run_event_pass() {
  log::set_outputs({std::make_shared<StoryLog>(m_story)});
  m_story.push_back("pass 1, with events:");
  m_armed = true;
  auto result = sync_pass(m_context);
  m_armed = false;
  m_story.push_back(result ? "pass 1: done" : "pass 1: " + result.error().message());
  if (auto done = plug_back()) m_story.push_back("after pass 1: " + *done);
}

void World::settle() {
  for (int pass = 2; pass < 2 + kSettleCap; ++pass) {
    auto before = state::read_entries(m_context.db);
    m_story.push_back(fmt::format("pass {}:", pass));
    m_writes = 0;
    auto result = sync_pass(m_context);
    auto after = state::read_entries(m_context.db);
    if (before && after) {
      std::ranges::sort(*before, {}, &state::EntryRow::path);
      std::ranges::sort(*after, {}, &state::EntryRow::path);
    }
    const bool quiet = result && m_writes == 0 && before && after && *before == *after;
    m_story.push_back(fmt::format("pass {}: {}", pass,
                                  !result ? result.error().message()
                                  : quiet ? std::string("nothing to do")
                                          : fmt::format("done ({} writes)", m_writes)));
    if (quiet) {
      m_settled = true;
      break;
    }
  }
  log::set_outputs({});
}

std::vector<std::string> World::check() const {
  std::vector<std::string> failures;
  if (!m_settled) failures.push_back(fmt::format("no pass found nothing to do within {} passes", kSettleCap));
  const Side local = local_side(), vault = vault_side();

  std::string differ;
  std::set<std::string> paths;
  for (const auto& [path, _] : local) paths.insert(path);
  for (const auto& [path, _] : vault) paths.insert(path);
  auto show = [&](const Side& side, const std::string& path) {
    auto it = side.find(path);
    if (it == side.end()) return std::string("absent");
    return it->second == kFolder ? std::string(kFolder) : m_ledger.label(it->second);
  };
  for (const auto& path : paths)
    if (show(local, path) != show(vault, path) ||
        (local.contains(path) && vault.contains(path) && local.at(path) != vault.at(path)))
      differ += fmt::format("\n  {}: folder {}, vault {}", path, show(local, path), show(vault, path));
  if (!differ.empty()) failures.push_back("the two sides differ:" + differ);

  std::set<std::string> held_local, held_vault;
  for (const auto& [_, bytes] : local) held_local.insert(bytes);
  for (const auto& [_, bytes] : vault) held_vault.insert(bytes);
  std::string lost;
  for (const auto& version : m_ledger.versions()) {
    if (!version.owed()) continue;
    const bool here = held_local.contains(version.bytes), there = held_vault.contains(version.bytes);
    if (here && there) continue;
    lost += fmt::format("\n  {} ({}) {}", m_ledger.label(version.bytes), version.origin,
                        !here && !there ? "is on neither side"
                        : here          ? "is missing from the vault"
                                        : "is missing from the folder");
  }
  if (!lost.empty()) failures.push_back("versions a person saved are lost:" + lost);

  std::string unsaved;
  for (const auto* side : {&local, &vault})
    for (const auto& [path, bytes] : *side)
      if (bytes != kFolder && !m_ledger.known(bytes))
        unsaved +=
            fmt::format("\n  {} in the {}: {}", path, side == &local ? "folder" : "vault", m_ledger.label(bytes));
  if (!unsaved.empty()) failures.push_back("files hold bytes nobody saved:" + unsaved);

  std::string hidden;
  for (const auto& [path, node] : m_store->tree())
    if (aside_original(path.substr(path.rfind('/') + 1))) hidden += "\n  " + path;
  if (!hidden.empty()) failures.push_back("folders set aside are left hidden in the vault:" + hidden);
  return failures;
}

std::string World::story() const {
  std::string text;
  for (const auto& line : m_story) text += line + "\n";
  return text;
}

// Plays each seed's world in a folder of its own; reports the first `reported` failing
// seeds in full and lists the others.
void play(const std::vector<unsigned>& seeds, std::size_t reported) {
  ScratchDir scratch;
  std::vector<unsigned> failed;
  for (const unsigned seed : seeds) {
    const fs::path dir = scratch.path() / std::to_string(seed);
    fs::create_directories(dir);
    std::vector<std::string> failures;
    std::string story;
    {
      World world(dir, seed);
      world.build();
      if (::testing::Test::HasFatalFailure()) return;
      world.run_event_pass();
      world.settle();
      failures = world.check();
      story = world.story();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (failures.empty()) continue;
    failed.push_back(seed);
    if (failed.size() > reported) continue;
    std::string text;
    for (const auto& failure : failures) text += failure + "\n";
    ADD_FAILURE() << fmt::format("seed {} (replay: LODERA_TEST_SEED={} LODERA_INTERLEAVE_SEEDS=1 "
                                 "integration_sync_tests --gtest_filter='*Interleave*/0')\n{}{}",
                                 seed, seed, text, story);
  }
  if (failed.size() > reported) {
    std::string listed;
    for (std::size_t i = reported; i < failed.size(); ++i) listed += fmt::format(" {}", failed[i]);
    ADD_FAILURE() << failed.size() << " of " << seeds.size() << " seeds failed; not reported above:" << listed;
  }
}

std::size_t reports() {
  if (const char* text = std::getenv("LODERA_INTERLEAVE_REPORTS"); text && *text)
    return static_cast<std::size_t>(std::strtoul(text, nullptr, 10));
  return kReported;
}

struct Interleave : ::testing::TestWithParam<int> {};

TEST_P(Interleave, interleaved_events_lose_no_saved_version) {
  const unsigned first = lodera::testing::test_seed(kFirstSeed).value;
  unsigned count = kSeedsPerShard;
  if (const char* text = std::getenv("LODERA_INTERLEAVE_SEEDS"); text && *text)
    count = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  std::vector<unsigned> seeds;
  for (unsigned i = 0; i < count; ++i) seeds.push_back(first + static_cast<unsigned>(GetParam()) * count + i);
  play(seeds, reports());
}

TEST(InterleaveFound, seeds_that_once_lost_a_version_lose_none) {
  play(std::vector<unsigned>(std::begin(kFoundSeeds), std::end(kFoundSeeds)), reports());
}

INSTANTIATE_TEST_SUITE_P(Shards, Interleave, ::testing::Range(0, kShards));

} // namespace
} // namespace lodera::sync
