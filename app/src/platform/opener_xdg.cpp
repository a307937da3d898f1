/*
 * Hands a path or an address to a handler program started as a child process, and turns an early
 * exit of that child into a result. Both entry points first make sure the target cannot be read as
 * an option, then share one routine that spawns, polls for a short settle time, and leaves a child
 * still running to a detached thread.
 */
#include "platform/opener_xdg.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lodera::platform {

XdgOpener::XdgOpener(std::string program, std::chrono::milliseconds settle)
    : m_program(std::move(program)), m_settle(settle) {}

std::vector<std::string> opener_argv(const std::string& program, const std::string& target) {
  return {program, target};
}

std::expected<void, std::string> XdgOpener::open_path(const std::filesystem::path& path) {
  std::string target = path.string();
  if (target.empty()) return std::unexpected(std::string("chemin vide"));
  // xdg-open reads a leading "-" as an option ("--help"), whatever follows.
  if (target.front() == '-') target = "./" + target;
  return run(target);
}

std::expected<void, std::string> XdgOpener::open_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return std::unexpected(fmt::format("adresse refusée : {}", url));
  // Read as unsigned so that UTF-8 bytes pass: 0xC3 as a signed char would be -61, below 0x20, and
  // an accented address would be refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("adresse refusée : caractère de contrôle"));
  }
  return run(std::string(url));
}

std::expected<void, std::string> XdgOpener::run(const std::string& target) {
  std::vector<std::string> args = opener_argv(m_program, target);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay alive and unchanged until the
  // spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, m_program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so `rc` is translated here and not errno.
  if (rc != 0) return std::unexpected(fmt::format("{} : {}", m_program, system_text(rc)));

  // xdg-open reports a missing file or handler at once; a handler that keeps running
  // means the opening is under way, and the child is then reaped off this thread.
  auto deadline = std::chrono::steady_clock::now() + m_settle;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return std::unexpected(fmt::format("{} : programme introuvable", m_program));
      if (WIFEXITED(status))
        return std::unexpected(fmt::format("{} a échoué (code {})", m_program, WEXITSTATUS(status)));
      return std::unexpected(fmt::format("{} interrompu", m_program));
    }
    // A result of 0 means the child still runs. A failure other than EINTR means its status cannot
    // be had, and the opening is taken as started.
    if (done < 0 && errno != EINTR) return {};
    // Tested after waitpid, so even a settle time of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this wait the finished child would stay a zombie. Only the pid is captured, so the
  // thread does not depend on the opener's lifetime.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

} // namespace lodera::platform
