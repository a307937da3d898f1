#pragma once
// Starting and stopping the helper processes of the fixtures (web server, bus, keyring,
// display, notification server): one way to spawn, and one way to stop by pid.
//
//   pid_t pid = spawn_child({"dbus-daemon", "--nofork", ...}, {.stdout_fd = pipe_write});
//   ...
//   stop_child(pid); // TERM, then KILL after the grace period; always reaped

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lodera::testing {

struct ChildOptions {
  // The child's whole environment; the caller's when absent.
  std::optional<std::vector<std::string>> env;
  // Descriptors for the child's stdin/stdout/stderr; /dev/null when < 0.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // More descriptors to hand over: {source, number in the child}.
  std::vector<std::pair<int, int>> extra_fds;
  // The child gets SIGTERM when the spawning thread dies, so a crashed test leaves no
  // daemon behind.
  bool die_with_parent = true;
};

// Starts argv[0] (looked up in PATH); answers its pid, or -1 when it could not start.
pid_t spawn_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Waits at most `timeout` for the child to end; answers its wait status, or nullopt.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

// Sends SIGTERM, waits at most `grace`, then SIGKILL; the child is reaped and pid set to -1.
void stop_child(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

} // namespace lodera::testing
