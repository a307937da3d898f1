#pragma once
// File descriptors: one owner that closes them, and whole writes.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lodera {

// Owns a descriptor and closes it on every path; -1 holds nothing. Move-only.
class OwnedFd {
public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : m_fd(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it, for a caller that closes it itself and
  // wants close's answer.
  int release() { return std::exchange(m_fd, -1); }
  // Closes what is held (ignoring close's answer) and holds `fd` instead.
  void reset(int fd = -1);

private:
  int m_fd = -1;
};

// Writes every byte, retrying short writes and interruptions. On failure answers false
// and leaves the system's error number in `error`.
bool write_all(int fd, std::string_view bytes, int& error);

// Sends every byte on a socket, retrying short sends and interruptions; a peer that went
// away is a false answer, never a SIGPIPE.
bool send_all(int fd, std::string_view bytes);

// The whole content of a regular file (a link to one is fine), or none when the path is
// anything else, cannot be read, or holds more than `limit` bytes. Opened without
// blocking: a FIFO there would hang the caller, and a device such as /dev/zero never ends.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t limit = std::numeric_limits<std::size_t>::max());

} // namespace lodera
