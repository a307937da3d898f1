#pragma once
// The observing steps of a pass: the ownership marker, the remote walk, the root check
// and the local scan. They only read, apart from writing a missing marker.

#include <filesystem>

#include "core/error.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

struct SyncContext;

// Step 1. A folder whose marker is absent while the rows describe a mirror is not the
// folder the rows were written for (an unmounted drive leaves an empty mount point):
// the pass stops before listing anything instead of deleting every file in the vault.
// A first pass (no rows) writes the marker; a damaged marker is replaced.
Result<void> marker_step(SyncContext& context);

// Step 2. Every file and folder below the zone, one depth-1 listing per folder, each
// folder listed once. Ignored names (judged on the last segment of the path) are dropped
// with everything below them; entries outside the zone are dropped. A zone that does
// not exist is an empty side.
Result<RemoteListing> walk_remote(SyncContext& context);

// Step 3. The root must be an existing folder (a link to one counts).
Result<void> check_root(SyncContext& context);

// Step 4. Every file and folder below the root, read with one lstat each: links and
// special files are skipped, and so are names that are not UTF-8 (one warning per
// folder). Keys are remote paths below the zone.
Result<LocalScan> scan_local(SyncContext& context);

// Step 5. The rows by path.
Result<RowMap> read_rows(SyncContext& context);

} // namespace lodera::sync
