#pragma once
// The observing steps of a pass: the ownership marker, the remote walk, the root check
// and the local scan. They only read, apart from writing a missing marker.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

struct SyncContext;
struct LeftoverFile;

// Step 1. Takes the root's identity for the rest of the pass. A folder whose marker is absent while the rows describe a
// mirror is not the folder the rows were written for (an unmounted drive leaves an empty mount point): the pass stops
// before listing anything instead of deleting every file in the vault. A first pass (no rows) writes the marker; a
// damaged marker is replaced.
Result<void> marker_step(SyncContext& context);

// Step 2. Every file and folder below the zone, one depth-1 listing per folder, each
// folder listed once. Ignored names (judged on the last segment of the path) are dropped
// with everything below them; entries outside the zone are dropped. A zone that does
// not exist is an empty side. A folder that its parent listed but that answers NotFound
// is added to `unlisted`: what lies below it is unknown this pass, not deleted. What a
// pass set aside (sync/aside.hpp) is added to `asides`.
Result<RemoteListing> walk_remote(SyncContext& context, std::vector<std::string>* unlisted = nullptr,
                                  std::vector<std::string>* asides = nullptr);

// Step 3, and before every local write: the root must be an existing folder (a link to
// one counts), and the very folder the marker step found ("Dossier local introuvable"
// otherwise, or the marker text when another folder stands in its place).
Result<void> check_root(SyncContext& context);

// After the scan: the root is still the same folder and, when rows describe a mirror,
// its marker is still there.
Result<void> check_after_scan(SyncContext& context, bool has_rows);

// The root's own error when it vanished or changed (what the pass then met is only a
// consequence of that), else `error`.
AppError root_error_or(SyncContext& context, AppError error);

// Drops every path below the given folders from the three views, so that the plan
// neither deletes nor creates anything there this pass.
void leave_out_below(const std::vector<std::string>& folders, RemoteListing& remote, LocalScan& local, RowMap& rows);
// The same, the paths themselves included.
void leave_out(const std::vector<std::string>& paths, RemoteListing& remote, LocalScan& local, RowMap& rows);

// Step 4. Every file and folder below the root, read with one lstat each: links and
// special files are skipped, and so are names that are not UTF-8 (one warning per
// folder). Keys are remote paths below the zone.
// With `require_marker`, a root listing without the marker ends the pass with its text.
// `expected` (the number of rows, known before the scan) sizes the map once. The engine's
// own files met on the way (sync/part_files.hpp) are added to `leftovers` when given.
Result<LocalScan> scan_local(SyncContext& context, bool require_marker = false, std::size_t expected = 0,
                             std::vector<LeftoverFile>* leftovers = nullptr);

// Step 5. The rows by path. Each row's path moves into its key: the row's own `path`
// is left empty (the planner reads the rows only through their keys).
Result<RowMap> read_rows(SyncContext& context);

} // namespace lodera::sync
