#pragma once
// Restarting the program in place: the executable's path is read once at start, since an
// update may later replace the file under that name.

#include <string>

namespace lodera::shell {

// The running executable's absolute path, or "" when the system does not tell.
std::string current_executable_path();

// Replaces the process image with `path`, started with no arguments and the same
// environment. Returns only when that fails, with the system's reason.
std::string exec_program(const std::string& path);

} // namespace lodera::shell
