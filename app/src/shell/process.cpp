#include "shell/process.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <filesystem>

#include <QSocketNotifier>

namespace lodera::shell {

std::string current_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path.string();
}

std::string exec_program(const std::string& path) {
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  ::execv(path.c_str(), argv);
  return system_text(errno);
}

namespace {

// The write end of the quit pipe, read by the handler: a lock-free atomic, which a signal
// handler may read.
std::atomic<int> g_quit_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_quit_signal(int) {
  const int saved = errno;
  const int fd = g_quit_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a quit to come.
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

} // namespace

struct QuitSignals::Former {
  struct sigaction term {};
  struct sigaction hup {};
};

QuitSignals::QuitSignals(std::function<void()> quit) : m_quit(std::move(quit)), m_former(std::make_unique<Former>()) {
  if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
    char bytes[16];
    while (::read(m_pipe[0], bytes, sizeof bytes) > 0) {
    }
    if (m_quit) m_quit();
  });
  g_quit_pipe.store(m_pipe[1]);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &m_former->term);
  ::sigaction(SIGHUP, &action, &m_former->hup);
}

QuitSignals::~QuitSignals() {
  if (!m_notifier) return;
  ::sigaction(SIGTERM, &m_former->term, nullptr);
  ::sigaction(SIGHUP, &m_former->hup, nullptr);
  g_quit_pipe.store(-1);
  m_notifier.reset();
  // The pipe stays open: a handler already past its load of the descriptor on another
  // thread may still write, and a closed number could by then name another file. Both
  // ends close with the process (or at the exec of a restart).
}

} // namespace lodera::shell
