#pragma once
// Restarting the program in place: the executable's path is read once at start, since an
// update may later replace the file under that name.

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace lodera::shell {

// The running executable's absolute path, or "" when the system does not tell.
std::string current_executable_path();

// Replaces the process image with `path`, started with no arguments and the same
// environment. Returns only when that fails, with the system's reason.
std::string exec_program(const std::string& path);

// While it lives, TERM and HUP (the session ending, a service manager stopping the
// program) run `quit` on the event-loop thread. The handler itself only writes one byte
// to a pipe that the event loop watches; the signals' former handling comes back when
// this goes (its pipe stays open for the life of the process). One at a time.
class QuitSignals {
public:
  explicit QuitSignals(std::function<void()> quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

private:
  std::function<void()> m_quit;
  int m_pipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> m_notifier;
  struct Former;
  std::unique_ptr<Former> m_former;
};

} // namespace lodera::shell
