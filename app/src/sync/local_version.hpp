#pragma once
// Sizes as rows and listings hold them, and the scan's view of a local file: a regular
// file of some size and whole-second time (a time before 1970 as 0). A file still is the
// version the scan saw while both are the same.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "core/local_fs.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

// A size as a row holds it (signed): none when it does not fit.
inline std::optional<std::int64_t> signed_size(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(size);
}
inline std::optional<std::int64_t> signed_size(const std::optional<std::uint64_t>& size) {
  return size ? signed_size(*size) : std::nullopt;
}

// A row's size as a file or a listing has it: none when absent or negative.
inline std::optional<std::uint64_t> unsigned_size(const std::optional<std::int64_t>& size) {
  if (!size || *size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*size);
}

// The scan's entry for a regular file.
inline LocalEntry scanned_file(const FileInfo& info) {
  return LocalEntry{info.size, std::max<std::int64_t>(info.mtime, 0), false};
}

// Whether `now` still is the file the scan saw as `seen`.
inline bool still_as_seen(const FileInfo& now, const LocalEntry& seen) {
  return !seen.is_dir && now.kind == FileKind::File && scanned_file(now) == seen;
}

// Whether `path` still holds what the scan saw there (`seen`; none: nothing).
inline bool unchanged_since_scan(LocalFs& local, const std::filesystem::path& path,
                                 const std::optional<LocalEntry>& seen) {
  auto now = local.lstat(path);
  if (!now) return !seen && now.error() == std::errc::no_such_file_or_directory;
  return seen && still_as_seen(*now, *seen);
}

} // namespace lodera::sync
