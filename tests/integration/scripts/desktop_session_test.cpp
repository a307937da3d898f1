// scripts/desktop-session stopped by a signal (a closed terminal, a process manager,
// Ctrl-C forwarded by scripts/run) stops what runs inside it: the command and the
// session's bus, not only the script itself.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace lodera::testing {
namespace {

bool on_path(const std::string& program) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Whether the process has ended (gone, or a zombie waiting for its parent).
bool ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Waits for an event, at most `limit`; the event's own outcome is asserted by the caller.
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(DesktopSession, ASignalStopsTheCommandAndTheSessionsBus) {
  if (!on_path("dbus-run-session") || !on_path("setsid")) GTEST_SKIP() << "dbus-run-session or setsid is missing";
  const std::string script = std::string(LODERA_SOURCE_DIR) + "/scripts/desktop-session";
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    TempDir dir;
    const auto record = dir.path() / "pids";
    // The command writes its own pid, then the children of the bus runner (the bus and
    // itself), then waits for ever.
    const std::string command = "cat /proc/$PPID/task/*/children > '" + record.string() + ".tmp'; echo $$ >> '" +
                                record.string() + ".tmp'; mv '" + record.string() + ".tmp' '" + record.string() +
                                "'; exec sleep 100000";
    // An ignored signal stays ignored across exec and could not be caught by the script:
    // the child starts with the default handling whatever this process was given.
    struct sigaction was {};
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(sig, &by_default, &was);
    pid_t session = spawn_child({"bash", script, "--", "sh", "-c", command});
    ::sigaction(sig, &was, nullptr);
    ASSERT_GT(session, 0);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(record); })) << "the command did not start";
    std::vector<pid_t> inside;
    std::istringstream pids(read_file(record));
    for (pid_t pid = 0; pids >> pid;) inside.push_back(pid);
    ASSERT_GE(inside.size(), 2u) << read_file(record);

    ASSERT_EQ(::kill(session, sig), 0);
    auto status = wait_child(session, std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << "the session script did not end on signal " << sig;
    if (!status) stop_child(session);
    for (pid_t pid : inside) {
      EXPECT_TRUE(wait_for([&] { return ended(pid); })) << "process " << pid << " outlived signal " << sig;
      if (!ended(pid)) ::kill(pid, SIGKILL);
    }
  }
}

} // namespace
} // namespace lodera::testing
