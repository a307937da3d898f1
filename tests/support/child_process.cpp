/*
 * Spawns helper programs and ends them again by pid. spawn_child() prepares the argument and
 * environment arrays, forks, puts the requested descriptors in place in the child and executes the
 * program. wait_child() polls for the end of a child, and stop_child() builds on it to decide
 * whether SIGTERM was enough.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace lodera::testing {

namespace {

// `pointers` refers into the strings of `storage` and ends with the null that exec expects, so
// `storage` must not change once this is built.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit CStrings(std::vector<std::string> values) : storage(std::move(values)) {
    for (auto& value : storage) pointers.push_back(value.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

// In the child, between fork and exec: async-signal-safe calls only.
void hand_over(int source, int target) {
  // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal, so the
  // flag has to be cleared by hand.
  if (source == target) {
    int flags = ::fcntl(source, F_GETFD);
    if (flags >= 0) ::fcntl(source, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(source, target);
  }
}

} // namespace

pid_t spawn_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return -1;
  // Everything the child needs is built before fork: the test process has threads.
  CStrings args(argv);
  std::optional<CStrings> envp;
  if (options.env) envp.emplace(*options.env);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return -1;
  const pid_t parent = ::getpid();
  // A program that can't be executed still yields a pid here; the failure shows later as exit
  // status 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // A parent that died before prctl took effect would never trigger the signal, so the child
      // checks for that and leaves.
      if (::getppid() != parent) ::_exit(127);
    }
    hand_over(options.stdin_fd >= 0 ? options.stdin_fd : devnull, 0);
    hand_over(options.stdout_fd >= 0 ? options.stdout_fd : devnull, 1);
    hand_over(options.stderr_fd >= 0 ? options.stderr_fd : devnull, 2);
    for (const auto& [source, target] : options.extra_fds) hand_over(source, target);
    ::execvpe(args.get()[0], args.get(), envp ? envp->get() : environ);
    ::_exit(127);
  }
  ::close(devnull);
  return pid < 0 ? -1 : pid;
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // Reached for instance when the child was already reaped. WIFEXITED is false for -1, so
    // callers don't take it for a normal exit.
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_child(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_child(pid, grace)) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

} // namespace lodera::testing
