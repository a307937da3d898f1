#pragma once
// A download that never leaves a partial file under the final name: the body goes to a
// part file of the command's own, is flushed to the disk, and only then renamed into
// place. A failure removes that part file and leaves any old file in place.
//
// The part file's name is the command's alone: it begins with ".lodera" and ends with
// ".lodera-part", so the sync never sends it, and no part file of the sync can ever bear
// it (the sync downloads no name beginning with ".lodera"). It is created with O_EXCL
// under a random name, so a file already there (the sync's own download in progress, or
// a user's "x.lodera-part") is never written through nor removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "webdav/client.hpp"

namespace lodera::files {

inline constexpr std::string_view kCommandPartPrefix = ".lodera-dl-";

// A fresh part file name for a download into `folder`, different on every call.
std::filesystem::path command_part_path(const std::filesystem::path& folder);

// How long a command part file must stand unchanged before a sweep takes it for a
// leftover. A live download writes at least once a minute or fails (no byte for 60 s),
// so ten minutes is a dead one's part file, even when it belongs to another copy of this
// program (another profile) downloading into the same folder.
inline constexpr std::chrono::minutes kStalePartAge{10};

// Removes this program's part files in `folder` (".lodera-dl-", 16 hex digits,
// ".lodera-part": a regular file of this user) that no download of this process is
// writing and that have not changed for `kStalePartAge`. Any other name stays.
void sweep_stale_part_files(const std::filesystem::path& folder);

// Removes the part files of this process's downloads under way: the program is quitting,
// and they would stay hidden in the user's folder for good. Not async-signal-safe.
void discard_live_part_files();

struct DownloadRules {
  // None: a file at the destination is replaced (unless it is not writable by the user,
  // which fails). Given: a destination that exists is replaced only when `may_replace`
  // says so when the file is placed; otherwise the file goes beside it under the first
  // free name among copy_name(1), copy_name(2), …
  std::function<std::string(unsigned number)> copy_name;
  std::function<bool(const std::filesystem::path& existing)> may_replace;
  // A body running past this many bytes stops the download as a body that breaks off.
  std::optional<std::uint64_t> max_bytes;
};

struct Downloaded {
  std::filesystem::path path; // where the file was written
  std::uint64_t bytes = 0;
};

// GET first: a refused request touches nothing local. Then the missing folders above the
// destination are created (`Other` "création de {} : {}"), the part file written and
// renamed (`Other` "écriture de {} : {}" naming the destination, also when the
// destination is a folder or a file the user may not write). A body that breaks off is
// `Network`. A new file gets mode 0644 (less the umask); a replaced file keeps its read
// and write bits. Never an execute bit.
Result<Downloaded> download_file_to(const webdav::DavClient& client, std::string_view remote_path,
                                    const std::filesystem::path& destination, const DownloadRules& rules = {});

} // namespace lodera::files
