#include "sync/plan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <tuple>
#include <unordered_set>

#include "sync/local_version.hpp"

namespace lodera::sync {

namespace {

using webdav::DavEntry;
using Kind = SyncAction::Kind;

bool same_size(const std::optional<std::int64_t>& stored, const std::optional<std::uint64_t>& seen) {
  if (!stored || !seen) return stored.has_value() == seen.has_value();
  return unsigned_size(stored) == seen;
}

bool remote_changed(const state::EntryRow& row, const DavEntry& entry) {
  return !same_size(row.remote_size, entry.size) || row.remote_mtime != entry.lastModified;
}

bool local_changed(const state::EntryRow& row, const LocalEntry& entry) {
  return !(row.local_size && same_size(row.local_size, entry.size) && row.local_mtime &&
           *row.local_mtime == entry.mtime);
}

std::optional<Kind> decide(const DavEntry* r, const LocalEntry* l, const state::EntryRow* w) {
  if (r && l) {
    if (!w) return Kind::Conflict;
    bool rc = remote_changed(*w, *r), lc = local_changed(*w, *l);
    if (rc && lc) return Kind::Conflict;
    if (rc) return Kind::Download;
    if (lc) return Kind::Upload;
    return std::nullopt;
  }
  if (r) return (!w || remote_changed(*w, *r)) ? Kind::Download : Kind::DeleteRemote;
  if (l) return (!w || local_changed(*w, *l)) ? Kind::Upload : Kind::DeleteLocal;
  return std::nullopt;
}

std::string_view last_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string_view parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return path.substr(0, slash);
}

// Marks every folder above `path`. Stops at the first one already marked (its own
// parents are), so marking all the paths of a tree stays linear.
void mark_ancestors(std::unordered_set<std::string_view>& marked, std::string_view path) {
  for (auto parent = parent_of(path); !parent.empty(); parent = parent_of(parent))
    if (!marked.insert(parent).second) break;
}

// Whether a folder above `path` is in the set.
bool below_any(const std::unordered_set<std::string_view>& folders, std::string_view path) {
  if (folders.empty()) return false;
  for (auto parent = parent_of(path); !parent.empty(); parent = parent_of(parent))
    if (folders.contains(parent)) return true;
  return false;
}

template <class T>
const T* find_in(const PathMap<T>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

} // namespace

bool PassPlan::empty() const {
  return file_actions.empty() && record_folders.empty() && create_local.empty() && create_remote.empty() &&
         remove_local.empty() && delete_remote.empty() && forget_rows.empty();
}

std::size_t path_depth(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')); }

std::string zone_key(std::string_view zone) {
  // A zone stored without its leading "/" names the same folder; read otherwise, no key
  // of the listing would fall within it and the vault would look empty.
  if (zone.starts_with('/')) return webdav::normalize_dav_path(zone);
  return webdav::normalize_dav_path("/" + std::string(zone));
}

std::string child_key(std::string_view parent, std::string_view name) {
  std::string key;
  key.reserve(parent.size() + 1 + name.size());
  if (parent != "/") key.append(parent);
  key.push_back('/');
  key.append(name);
  return key;
}

std::string parent_key(std::string_view path, std::string_view zone) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    std::string key = zone_key(zone);
    return key.empty() ? std::string("/") : key;
  }
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

bool within_zone(std::string_view zone, std::string_view path) {
  if (zone == "/") return path.starts_with('/');
  if (!path.starts_with(zone)) return false;
  return path.size() == zone.size() || path[zone.size()] == '/';
}

PathViews gather_views(const RemoteListing& remote, const LocalScan& local, const RowMap& rows) {
  // Counted first: the three sides mostly hold the same paths, and room for the sum of
  // their sizes would be three times what a settled folder needs.
  std::size_t count = remote.size();
  for (const auto& [path, _] : local) count += !remote.contains(std::string_view(path));
  for (const auto& [path, _] : rows)
    count += !remote.contains(std::string_view(path)) && !local.contains(std::string_view(path));
  PathViews set;
  set.paths.reserve(count);
  set.views.reserve(count);
  for (const auto& [path, entry] : remote) {
    set.paths.push_back(path);
    set.views.push_back({&entry, find_in(local, path), find_in(rows, path)});
  }
  for (const auto& [path, entry] : local) {
    if (remote.contains(std::string_view(path))) continue;
    set.paths.push_back(path);
    set.views.push_back({nullptr, &entry, find_in(rows, path)});
  }
  for (const auto& [path, row] : rows) {
    if (remote.contains(std::string_view(path)) || local.contains(std::string_view(path))) continue;
    set.paths.push_back(path);
    set.views.push_back({nullptr, nullptr, &row});
  }
  return set;
}

void shuffle_views(PathViews& set, std::uint64_t seed) {
  std::vector<std::size_t> order(set.paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::shuffle(order, std::mt19937_64{seed});
  // Position k takes what stood at order[k], moved in place one cycle of the
  // permutation at a time rather than into a second copy; a position filled is marked
  // by order[k] = k.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    const std::string_view first_path = set.paths[start];
    const PathView first_view = set.views[start];
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      set.paths[at] = set.paths[from];
      set.views[at] = set.views[from];
      order[at] = at;
      at = from;
    }
    set.paths[at] = first_path;
    set.views[at] = first_view;
    order[at] = at;
  }
}

std::unordered_set<std::string_view> decide_files(const PathViews& set, PassPlan& plan) {
  // The first side holding the path says whether it is a folder. A vault file where the
  // folder now holds a folder: the vault's file is deleted when it is the one the row
  // knew, the local folder put aside otherwise; what the folder holds waits for the next
  // pass, since nothing can be created below a remote file. The other way round, a local
  // file the row knew, unchanged, where the vault now has a folder, is deleted and the
  // folder comes down at the next pass; an edited one stays.
  std::unordered_set<std::string_view> replaced;
  for (std::size_t i = 0; i < set.paths.size(); ++i) {
    const auto& [r, l, w] = set.views[i];
    bool is_dir = r ? r->isDir : l ? l->is_dir : w->is_dir;
    if (r && r->isDir && l && !l->is_dir && w && !w->is_dir && !local_changed(*w, *l)) {
      replaced.insert(set.paths[i]);
      plan.file_actions.push_back({std::string(set.paths[i]), SyncAction{Kind::DeleteLocal, {}}});
      continue;
    }
    if (is_dir) continue;
    if (r && l && l->is_dir) {
      replaced.insert(set.paths[i]);
      bool known = w && !w->is_dir && !remote_changed(*w, *r);
      plan.file_actions.push_back(
          {std::string(set.paths[i]), SyncAction{known ? Kind::DeleteRemote : Kind::Conflict, {}}});
      continue;
    }
    if (auto kind = decide(r, l, w)) plan.file_actions.push_back({std::string(set.paths[i]), SyncAction{*kind, {}}});
  }
  if (!replaced.empty())
    std::erase_if(plan.file_actions, [&](const FileAction& entry) { return below_any(replaced, entry.path); });
  return replaced;
}

void pair_moves(PassPlan& plan, const LocalScan& local, const RowMap& rows) {
  // Per key: how many old and new paths, and the last of each.
  struct Candidates {
    std::uint32_t olds = 0, news = 0;
    std::size_t old_index = 0, new_index = 0;
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const {
      return std::hash<std::int64_t>{}(k.first) * 1000003u ^ std::hash<std::int64_t>{}(k.second);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, Candidates, KeyHash> by_key;
  // A file gone here whose row knows no local version (saved again while it was sent) may
  // be any of the new files, under any key: with one in the pass, no new file is taken for
  // a rename, or a save made in place while sending could be taken for the older file
  // it was renamed from and never be sent.
  bool unknown_gone = false;
  for (std::size_t i = 0; i < plan.file_actions.size(); ++i) {
    const auto& entry = plan.file_actions[i];
    if (entry.action.kind == Kind::DeleteRemote) {
      const auto* row = find_in(rows, entry.path);
      if (row && row->local_size && row->local_mtime) {
        auto& c = by_key[{*row->local_size, *row->local_mtime}];
        ++c.olds;
        c.old_index = i;
      } else if (row) {
        unknown_gone = true;
      }
    } else if (entry.action.kind == Kind::Upload && !rows.contains(std::string_view(entry.path))) {
      const auto* l = find_in(local, entry.path);
      if (auto size = l ? signed_size(l->size) : std::nullopt) {
        auto& c = by_key[{*size, l->mtime}];
        ++c.news;
        c.new_index = i;
      }
    }
  }
  if (unknown_gone) return;
  std::vector<bool> drop(plan.file_actions.size(), false);
  bool any = false;
  for (const auto& [_, c] : by_key) {
    if (c.olds != 1 || c.news != 1) continue;
    plan.file_actions[c.new_index].action = SyncAction::move(plan.file_actions[c.old_index].path);
    drop[c.old_index] = true;
    any = true;
  }
  if (!any) return;
  std::vector<FileAction> kept;
  kept.reserve(plan.file_actions.size());
  for (std::size_t i = 0; i < plan.file_actions.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(plan.file_actions[i]));
  plan.file_actions = std::move(kept);
}

// A rename here while another computer moved the file's folder: the row's path is gone
// from both sides, the renamed file is new here with the row's local version, and the
// row's vault version is new in the vault under the row's name in another folder. The
// document follows its folder: the copy here gives way to the one coming down (the
// rename is lost, no version), so it never stays under two names. Each of the three
// must be the only one of its key.
void follow_folder_moves(PassPlan& plan, const RemoteListing& remote, const LocalScan& local, const RowMap& rows) {
  struct Found {
    std::uint32_t count = 0;
    std::size_t index = 0;
  };
  using Here = std::pair<std::int64_t, std::int64_t>;                     // size, time
  using There = std::tuple<std::int64_t, std::int64_t, std::string_view>; // size, time, name
  std::map<Here, Found> here;
  std::map<There, Found> there;
  for (std::size_t i = 0; i < plan.file_actions.size(); ++i) {
    const auto& entry = plan.file_actions[i];
    if (rows.contains(std::string_view(entry.path))) continue;
    if (entry.action.kind == Kind::Upload) {
      const auto* l = find_in(local, entry.path);
      if (auto size = l ? signed_size(l->size) : std::nullopt) {
        auto& found = here[{*size, l->mtime}];
        ++found.count;
        found.index = i;
      }
    } else if (entry.action.kind == Kind::Download) {
      const auto* r = find_in(remote, entry.path);
      auto size = r ? signed_size(r->size) : std::nullopt;
      if (size && r->lastModified) {
        auto& found = there[{*size, *r->lastModified, last_name(entry.path)}];
        ++found.count;
        found.index = i;
      }
    }
  }
  if (here.empty() || there.empty()) return;
  std::map<Here, std::pair<std::uint32_t, const std::string*>> gone; // rows gone from both sides
  for (const auto& [path, row] : rows) {
    if (row.is_dir || !row.local_size || !row.local_mtime || !row.remote_size || !row.remote_mtime) continue;
    if (remote.contains(path) || local.contains(path)) continue;
    auto& [count, at] = gone[{*row.local_size, *row.local_mtime}];
    ++count;
    at = &path;
  }
  for (const auto& [key, old] : gone) {
    if (old.first != 1) continue;
    const std::string& path = *old.second;
    const auto& row = rows.find(path)->second;
    auto renamed = here.find(key);
    auto moved = there.find({*row.remote_size, *row.remote_mtime, last_name(path)});
    if (renamed == here.end() || renamed->second.count != 1 || moved == there.end() || moved->second.count != 1)
      continue;
    if (parent_of(plan.file_actions[moved->second.index].path) == parent_of(path)) continue;
    plan.file_actions[renamed->second.index].action = SyncAction{Kind::DeleteLocal, {}};
  }
}

void decide_folders(const PathViews& set, const std::unordered_set<std::string_view>& replaced, PassPlan& plan) {
  // A folder gone from one side is removed from the other only when nothing below it
  // still has to reach that other side; otherwise it is created again there (a MKCOL
  // under a deleted folder, or a deleted folder taking unseen documents with it, would
  // lose data or fail every pass).
  enum class Folder : std::uint8_t { None, Record, CreateLocal, CreateRemote, RemoveLocal, DeleteRemote, Forget };
  const auto& paths = set.paths;
  std::vector<Folder> folder(paths.size(), Folder::None);
  std::unordered_set<std::string_view> needs_remote, needs_local;
  for (const auto& entry : plan.file_actions) {
    switch (entry.action.kind) {
    case Kind::Upload:
    case Kind::Move: mark_ancestors(needs_remote, entry.path); break;
    case Kind::Conflict:
      mark_ancestors(needs_remote, entry.path);
      mark_ancestors(needs_local, entry.path);
      break;
    case Kind::Download: mark_ancestors(needs_local, entry.path); break;
    default: break;
    }
  }
  std::vector<std::size_t> gone_remote, gone_local; // (no, yes, yes) and (yes, no, yes)
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& [r, l, w] = set.views[i];
    if (replaced.contains(paths[i]) || below_any(replaced, paths[i])) continue;
    bool rd = r && r->isDir, ld = l && l->is_dir, wd = w && w->is_dir;
    if (rd && ld)
      folder[i] = wd ? Folder::None : Folder::Record;
    else if (rd)
      wd ? gone_local.push_back(i) : (folder[i] = Folder::CreateLocal, mark_ancestors(needs_local, paths[i]));
    else if (ld)
      wd ? gone_remote.push_back(i) : (folder[i] = Folder::CreateRemote, mark_ancestors(needs_remote, paths[i]));
    else if (wd || (w && !r && !l))
      folder[i] = Folder::Forget;
  }
  auto deepest_first = [&](std::vector<std::size_t>& list) {
    std::ranges::stable_sort(list,
                             [&](std::size_t a, std::size_t b) { return path_depth(paths[a]) > path_depth(paths[b]); });
  };
  deepest_first(gone_remote);
  for (auto i : gone_remote) {
    if (needs_remote.contains(paths[i])) {
      folder[i] = Folder::CreateRemote;
      mark_ancestors(needs_remote, paths[i]);
    } else {
      folder[i] = Folder::RemoveLocal;
    }
  }
  deepest_first(gone_local);
  for (auto i : gone_local) {
    if (needs_local.contains(paths[i])) {
      folder[i] = Folder::CreateLocal;
      mark_ancestors(needs_local, paths[i]);
    } else {
      folder[i] = Folder::DeleteRemote;
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string path(paths[i]);
    switch (folder[i]) {
    case Folder::None: break;
    case Folder::Record: plan.record_folders.push_back(std::move(path)); break;
    case Folder::CreateLocal: plan.create_local.push_back(std::move(path)); break;
    case Folder::CreateRemote: plan.create_remote.push_back(std::move(path)); break;
    case Folder::RemoveLocal: plan.remove_local.push_back(std::move(path)); break;
    case Folder::DeleteRemote: plan.delete_remote.push_back(std::move(path)); break;
    case Folder::Forget: plan.forget_rows.push_back(std::move(path)); break;
    }
  }
}

void order_by_depth(PassPlan& plan) {
  auto by_depth = [](std::vector<std::string>& list, bool ascending) {
    std::vector<std::pair<std::size_t, std::size_t>> keys; // (depth, index)
    keys.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(path_depth(list[i]), i);
    std::ranges::stable_sort(
        keys, [&](const auto& a, const auto& b) { return ascending ? a.first < b.first : a.first > b.first; });
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& [_, i] : keys) out.push_back(std::move(list[i]));
    list = std::move(out);
  };
  by_depth(plan.create_local, true);
  by_depth(plan.create_remote, true);
  by_depth(plan.remove_local, false);
  by_depth(plan.delete_remote, false);
}

void group_by_folder(PassPlan& plan) {
  // Each folder ranked where its first file stands in the shuffled order.
  std::unordered_map<std::string_view, std::size_t> rank;
  rank.reserve(plan.file_actions.size());
  std::vector<std::pair<std::size_t, std::size_t>> keys; // (folder's rank, index)
  keys.reserve(plan.file_actions.size());
  for (std::size_t i = 0; i < plan.file_actions.size(); ++i) {
    auto [at, _] = rank.try_emplace(parent_of(plan.file_actions[i].path), rank.size());
    keys.emplace_back(at->second, i);
  }
  if (rank.size() < 2) return;
  std::ranges::stable_sort(keys, {}, &std::pair<std::size_t, std::size_t>::first);
  std::vector<FileAction> out;
  out.reserve(plan.file_actions.size());
  for (const auto& [_, i] : keys) out.push_back(std::move(plan.file_actions[i]));
  plan.file_actions = std::move(out);
}

PassPlan make_plan(const RemoteListing& remote, const LocalScan& local, const RowMap& rows, std::uint64_t seed) {
  PathViews set = gather_views(remote, local, rows);
  // A new order at every pass: a file whose action fails (and ends the pass) must not
  // stand before the same others at every pass, or they would never be reached.
  shuffle_views(set, seed);
  PassPlan plan;
  auto replaced = decide_files(set, plan);
  pair_moves(plan, local, rows);
  follow_folder_moves(plan, remote, local, rows);
  group_by_folder(plan);
  decide_folders(set, replaced, plan);
  order_by_depth(plan);
  return plan;
}

PassPlan make_plan(const RemoteListing& remote, const LocalScan& local, const RowMap& rows) {
  return make_plan(remote, local, rows, std::random_device{}());
}

std::string action_line(const FileAction& entry) {
  switch (entry.action.kind) {
  case Kind::Download: return "download " + entry.path;
  case Kind::Upload: return "upload " + entry.path;
  case Kind::Conflict: return "conflict " + entry.path;
  case Kind::DeleteLocal: return "delete-local " + entry.path;
  case Kind::DeleteRemote: return "delete-remote " + entry.path;
  case Kind::Move: return "move " + entry.action.from + " -> " + entry.path;
  }
  return {};
}

std::vector<std::string> plan_lines(const PassPlan& plan) {
  // Each list in a canonical order (its own key, then bytes), since the set of paths is
  // walked in no defined order.
  auto sorted = [](std::vector<std::string> list, int depth_order) {
    std::ranges::sort(list, [&](const std::string& a, const std::string& b) {
      auto da = static_cast<long>(path_depth(a)) * depth_order, db = static_cast<long>(path_depth(b)) * depth_order;
      return da != db ? da < db : a < b;
    });
    return list;
  };
  std::vector<std::string> lines;
  for (const auto& p : sorted(plan.record_folders, 0)) lines.push_back("record-folder " + p);
  for (const auto& p : sorted(plan.create_local, 1)) lines.push_back("create-local " + p);
  for (const auto& p : sorted(plan.create_remote, 1)) lines.push_back("create-remote " + p);
  auto actions = plan.file_actions;
  std::ranges::sort(actions, {}, &FileAction::path);
  for (const auto& a : actions) lines.push_back(action_line(a));
  for (const auto& p : sorted(plan.remove_local, -1)) lines.push_back("remove-local " + p);
  for (const auto& p : sorted(plan.delete_remote, -1)) lines.push_back("delete-remote-folder " + p);
  for (const auto& p : sorted(plan.forget_rows, 0)) lines.push_back("forget " + p);
  return lines;
}

} // namespace lodera::sync
