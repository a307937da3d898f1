#pragma once
// Whole writes on a file descriptor.

#include <string_view>

namespace lodera {

// Writes every byte, retrying short writes and interruptions. On failure answers false
// and leaves the system's error number in `error`.
bool write_all(int fd, std::string_view bytes, int& error);

} // namespace lodera
