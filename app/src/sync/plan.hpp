#pragma once
// The planning half of a pass: from the remote listing, the local scan and the rows, the
// plan of what to do with every path. A pure function: no disk, no network, no
// database, so each decision can be tested from tables and random trees.
//
// Every path is in the remote form, beginning with the zone as `zone_key` gives it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "state/state_db.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::sync {

// One entry of the local scan. A folder has size 0 and mtime 0.
struct LocalEntry {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool is_dir = false;

  bool operator==(const LocalEntry&) const = default;
};

// The decision for one file path.
struct SyncAction {
  enum class Kind { Download, Upload, Conflict, DeleteLocal, DeleteRemote, Move };
  Kind kind = Kind::Download;
  std::string from; // Move only: the old remote path

  static SyncAction download() { return {Kind::Download, {}}; }
  static SyncAction upload() { return {Kind::Upload, {}}; }
  static SyncAction conflict() { return {Kind::Conflict, {}}; }
  static SyncAction delete_local() { return {Kind::DeleteLocal, {}}; }
  static SyncAction delete_remote() { return {Kind::DeleteRemote, {}}; }
  static SyncAction move(std::string from) { return {Kind::Move, std::move(from)}; }

  bool operator==(const SyncAction&) const = default;
};

struct FileAction {
  std::string path;
  SyncAction action;
  bool operator==(const FileAction&) const = default;
};

struct PassPlan {
  std::vector<FileAction> file_actions;
  std::vector<std::string> record_folders;
  std::vector<std::string> create_local;  // depth ascending
  std::vector<std::string> create_remote; // depth ascending
  std::vector<std::string> remove_local;  // depth descending
  std::vector<std::string> delete_remote; // depth descending
  std::vector<std::string> forget_rows;

  bool empty() const;
};

// Maps keyed by path text, looked up by views without building a string.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};
template <class T>
using PathMap = std::unordered_map<std::string, T, PathHash, std::equal_to<>>;

using RemoteListing = PathMap<webdav::DavEntry>;
using LocalScan = PathMap<LocalEntry>;
using RowMap = PathMap<state::EntryRow>;

// The number of "/" in the path; only a sort key.
std::size_t path_depth(std::string_view path);

// The zone as keys begin with it: `normalize_dav_path` of the stored zone, so "/Docs/"
// and "/Docs" pair the same keys and the root zone gives "/a", never "//a".
std::string zone_key(std::string_view zone);
// The key of a name below a folder key ("/" + name, without doubling the root's "/").
std::string child_key(std::string_view parent, std::string_view name);
// The folder of a vault path: the text before its last "/" ("/" for a path just below
// the root of the vault; the zone's key for a path with no "/").
std::string parent_key(std::string_view path, std::string_view zone);
// Whether `path` is the zone itself or lies below it after a "/" ("/DocsX" is outside "/Docs").
bool within_zone(std::string_view zone, std::string_view path);

// Steps 6 to 8: file decisions, moves and folder lists. The set of paths is walked in
// the order `seed` shuffles it to; each list keeps the order its step gives it. Without
// a seed, one is drawn.
PassPlan make_plan(const RemoteListing& remote, const LocalScan& local, const RowMap& rows, std::uint64_t seed);
PassPlan make_plan(const RemoteListing& remote, const LocalScan& local, const RowMap& rows);

// The steps of `make_plan`, in its order.
struct PathView {
  const webdav::DavEntry* r;
  const LocalEntry* l;
  const state::EntryRow* w;
};
struct PathViews {
  std::vector<std::string_view> paths; // every key of the three views once
  std::vector<PathView> views;         // beside each, what each side holds there
};
PathViews gather_views(const RemoteListing& remote, const LocalScan& local, const RowMap& rows);
void shuffle_views(PathViews& set, std::uint64_t seed);
// Step 6: one action per file path; answers the paths where a file and a folder meet,
// below which nothing is decided this pass.
std::unordered_set<std::string_view> decide_files(const PathViews& set, PassPlan& plan);
// Step 7: a remote deletion and an upload of a file with the same size and time, each
// alone under its key, become one move.
void pair_moves(PassPlan& plan, const LocalScan& local, const RowMap& rows);
// The file actions of one folder side by side, the folders in the order their first
// file drew and each folder's files in the order they drew: the writes of a batch then
// touch few folders, and each pass still starts with another folder and, in each
// folder, with another file.
void group_by_folder(PassPlan& plan);
// Step 8: the folder lists.
void decide_folders(const PathViews& set, const std::unordered_set<std::string_view>& replaced, PassPlan& plan);
// Creations shallowest first, removals deepest first.
void order_by_depth(PassPlan& plan);

// One stable line per action, for tests and logs: "download /Z/a", "move /Z/a -> /Z/b".
std::string action_line(const FileAction& action);
// Every element of the plan, one line each, lists in execution order and each list in a
// canonical order (depth as the list sorts it, then bytes), each line prefixed by its list: "record-folder",
// "create-local", "create-remote", the action lines, "remove-local", "delete-remote", "forget".
std::vector<std::string> plan_lines(const PassPlan& plan);

} // namespace lodera::sync
