#pragma once
// The executing half of a pass: carries a plan out in its fixed order (record_folders,
// create_local, create_remote, file_actions, remove_local, delete_remote, forget_rows),
// writing each row as its step succeeds so that a stopped pass resumes from there (the
// rows of downloads and of folders made here once their names are on the disk, by
// batches: sync/settle.hpp).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Moves a vault folder set aside (sync/ignore.hpp) back to `path`, or, when `path` was
// taken meanwhile, beside it under a conflict copy's name free in the folder and in the
// vault (`listing` is what the pass saw there): it is never left out of sight. Answers
// the path it now has, none when it was gone already.
Result<std::optional<std::string>> put_back_aside(SyncContext& context, const RemoteListing& listing,
                                                  const std::string& aside, const std::string& path);

// At the start of a pass: the folders a stopped pass left aside (`asides`, as the walk
// found them) go back in sight, since what that pass saw in them is lost. A failure is
// logged and tried again at the next pass. Answers the paths they now have, which this
// pass leaves alone (it did not list them).
std::vector<std::string> restore_asides(SyncContext& context, const RemoteListing& listing,
                                        const std::vector<std::string>& asides);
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
