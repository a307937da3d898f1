#pragma once
// The executing half of a pass: carries a plan out in its fixed order (record_folders,
// create_local, create_remote, file_actions, remove_local, delete_remote, forget_rows),
// writing each row as its step succeeds so that a stopped pass resumes from there (the
// rows of downloads and of folders made here once their names are on the disk, by
// batches: sync/settle.hpp).

#include "core/error.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

struct SyncContext;
struct PassSummary;

// What the executor needs of the observations: the remote entries (Download and
// Conflict take theirs from it) and the scan (a local file is only destroyed when it is
// still what the scan saw).
struct Observed {
  const RemoteListing& remote;
  const LocalScan& local;
};

Result<PassSummary> execute_plan(SyncContext& context, const PassPlan& plan, const Observed& observed);

} // namespace lodera::sync
