#pragma once
// Names and places of the single-file commands: the file name of a remote path, the
// upload name of a local path, and the mirrored copy of a remote path inside the
// synchronised folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace lodera::files {

// The text after the last "/"; the whole path without one; empty when it ends in "/".
std::string_view remote_file_name(std::string_view remote_path);

// The last component of a local path as Linux reads it: "/" separates, repeated and
// trailing separators and "." components are skipped. None for "", ".", a root, or a
// last component "..".
std::optional<std::string> upload_name(std::string_view local_path);

// "folder" without its trailing "/", a "/", the name.
std::string upload_remote_path(std::string_view folder, std::string_view name);

// Whether the text holds a NUL byte. Such a name cannot reach the file system intact
// (the system would cut it there and act on another file), so it is refused.
bool has_nul(std::string_view text);
// The text with each NUL shown as "\0", for an error message.
std::string show_nul(std::string_view text);

// The mirrored copy of a remote path: `syncRoot` joined with what follows `syncZone`,
// when the path is the zone or lies below it (the zone's text followed by "/"), no part
// of the rest is "." or "..", and a regular file (not a folder, not a link) lies there.
std::optional<std::filesystem::path> local_copy_of(const config::Settings& settings, std::string_view remote_path);

} // namespace lodera::files
