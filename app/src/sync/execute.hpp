#pragma once
// The executing half of a pass: carries a plan out in its fixed order (record_folders,
// create_local, create_remote, file_actions, remove_local, delete_remote, forget_rows),
// writing each row as its step succeeds so that a stopped pass resumes from there (the
// rows of downloads and of folders made here once their names are on the disk, by
// batches: sync/settle.hpp).

#include <ctime>
#include <string>
#include <string_view>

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

// A name as a disk or a vault that ignores case compares it (Unicode case folding).
std::string fold_case(std::string_view text);

// The device word of a conflict copy: / \ : * ? " < > | become "-", white space is
// trimmed at both ends, and nothing left gives "poste".
std::string clean_device_name(std::string_view device_name);
// The local date and time as "%Y-%m-%d %Hh%M".
std::string conflict_date(std::time_t when);
// "{stem} (conflit {device} {date}){ext}", or "{name} (conflit {device} {date})" when the
// name has no "." after its first character; `number` above 1 adds " ({number})" after
// the parenthesis so a second conflict within the same minute never replaces the first.
// The stem (or a name too long for any stem) is cut so the copy fits in 255 bytes.
std::string conflict_copy_name(std::string_view name, std::string_view device, std::string_view date,
                               unsigned number = 1);

} // namespace lodera::sync
