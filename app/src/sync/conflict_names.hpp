#pragma once
// The names conflict copies take: "{stem} (conflit {device} {date}){ext}", a name free
// both in the folder and in the vault, so that a copy never replaces another version.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

struct SyncContext;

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

// A conflict copy's name for the vault path `path` free both in the folder (beside
// `target`, its local path) and in the vault (`listing` is what the pass saw there, the
// vault is asked for the rest): its vault path and its local path. A failure to look is
// `Other` "mise à l'écart de {} : {}" (the target, the system's text).
Result<std::pair<std::string, std::filesystem::path>> free_copy_name(SyncContext& context,
                                                                    const RemoteListing& listing,
                                                                    std::string_view path,
                                                                    const std::filesystem::path& target);

} // namespace lodera::sync
