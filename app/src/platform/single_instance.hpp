#pragma once
// One running copy of the program per profile.
//
// The first copy holds an exclusive lock on "lodera.lock" in the profile's application
// folder for its whole life (the system drops it when the process ends, however it
// ends) and listens on the Unix socket "lodera.sock" beside it. A later copy finds the
// lock taken, asks the first one through the socket to show its window, and ends. Two
// copies would sync one folder with one database at the same time.
//
// The socket answers only processes of the same user, and takes one request: "show".

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/fd_io.hpp"

namespace lodera::platform {

class SingleInstance {
public:
  enum class Role { First, Other };

  // Takes the lock in `folder` (created when missing). `Other` when another copy holds
  // it; the system's text when the folder or the lock file cannot be made.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(const std::filesystem::path& folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return m_role; }

  // First copy: listens for requests of later copies on a thread of its own; `show` runs
  // on that thread for each one. Any socket left by a copy that ended is replaced.
  std::expected<void, std::string> listen(std::function<void()> show);

  // Other copy: asks the first to show its window. The first may still be starting, so
  // this tries again until `patience` is spent; false when no answer came.
  bool ask_first_to_show(std::chrono::milliseconds patience) const;

  struct Listener;

private:
  SingleInstance(Role role, std::filesystem::path folder, OwnedFd lock_fd, OwnedFd folder_fd)
      : m_role(role), m_folder(std::move(folder)), m_lock_fd(std::move(lock_fd)), m_folder_fd(std::move(folder_fd)) {}
  // The socket's address: its path, or a path through the folder's descriptor when the
  // folder's own path is too long for an address.
  std::string socket_address() const;

  Role m_role;
  std::filesystem::path m_folder;
  OwnedFd m_lock_fd;
  OwnedFd m_folder_fd; // to reach the socket by a short name when the folder's is long
  std::shared_ptr<Listener> m_listener;
};

} // namespace lodera::platform
