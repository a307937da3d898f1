/*
 * Gives a test its own message bus and, on request, a display with a notification server whose
 * output can be read back. The constructor starts the bus and exports its address, which programs
 * started later inherit through the environment. start_notification_server() then brings up Xvfb
 * and dunst, and has dunst run a small script that appends each notification to a file. shown()
 * parses that file and wait_for_shown() polls it. The pids collected in m_children are what the
 * destructor stops.
 */
#include "desktop_session.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace lodera::testing {

namespace {

using namespace std::chrono_literals;

// Reads one line from fd within the time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so the deadline is looked at again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading byte by byte leaves whatever follows the newline in the pipe. At end of file or
    // time-out the caller gets what has come so far, possibly an empty string.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Waits without a time limit, so the command has to end by itself.
bool command_succeeds(const std::vector<std::string>& argv) {
  pid_t pid = spawn_child(argv, {.die_with_parent = false});
  if (pid < 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

pid_t DesktopSession::spawn(const std::vector<std::string>& argv, int stdout_fd) {
  pid_t pid = spawn_child(argv, {.stdout_fd = stdout_fd, .die_with_parent = false});
  if (pid > 0) m_children.push_back(pid);
  return pid;
}

// `pid` is a copy, so the entry in m_children keeps its number after the child is gone.
void DesktopSession::stop(pid_t pid) { stop_child(pid, std::chrono::seconds(2)); }

DesktopSession::DesktopSession() {
  // A bus with no service files: nothing is started on demand, so "no server" is real.
  auto config = m_dir.path() / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << m_dir.path().string()
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=1"}, fds[1]);
  ::close(fds[1]);
  // The parent's write end is closed by now, so a bus that dies early ends the read at once
  // instead of using up the 5 seconds.
  if (pid > 0) m_bus_address = read_line(fds[0], 5s);
  ::close(fds[0]);
  if (!m_bus_address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus_address.c_str(), 1);
}

DesktopSession::~DesktopSession() {
  // In reverse order of start, dunst goes before the X server and the bus it depends on.
  for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) stop(*it);
}

bool DesktopSession::start_notification_server(std::chrono::milliseconds timeout) {
  if (!bus_ready()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Xvfb picks a free display and writes its number on fd 3.
  pid_t pid = spawn_child({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"},
                          {.extra_fds = {{fds[1], 3}}, .die_with_parent = false});
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  // spawn() can only pass a stdout, so Xvfb is started directly and has to be registered here.
  // Doing so before the display is read means it is stopped even if no number arrives.
  m_children.push_back(pid);
  std::string display = read_line(fds[0], timeout);
  ::close(fds[0]);
  if (display.empty()) return false;
  // Xvfb writes the bare number: "1" becomes ":1".
  m_display = ":" + display;

  auto script = m_dir.path() / "record.sh";
  auto log = m_dir.path() / "shown.txt";
  // dunst passes the summary as $2 and the body as $3. The control characters 037 and 036 end the
  // two fields, so texts with line breaks stay in one record; shown() splits on the same two.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\037%s\\036' \"$2\" \"$3\" >> '" << log.string() << "'\n";
  ::chmod(script.c_str(), 0755);
  auto dunstrc = m_dir.path() / "dunstrc";
  std::ofstream(dunstrc) << "[global]\n    monitor = 0\n\n[record]\n    summary = \"*\"\n    script = "
                         << script.string() << "\n";
  ::setenv("DISPLAY", m_display.c_str(), 1);
  if (spawn({"dunst", "-config", dunstrc.string()}) <= 0) return false;

  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A started dunst may not be on the bus yet, so the session asks until somebody answers under
  // the notification name.
  while (std::chrono::steady_clock::now() < deadline) {
    if (command_succeeds({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.Notifications",
                          "/org/freedesktop/Notifications", "org.freedesktop.Notifications.GetServerInformation"}))
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<ShownNotification> DesktopSession::shown() {
  std::ifstream in(m_dir.path() / "shown.txt", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<ShownNotification> out;
  std::string record;
  std::istringstream records(all.str());
  // "Hi\037there\036" becomes the summary "Hi" and the body "there". Before the first notification
  // the file doesn't exist and the result is empty.
  while (std::getline(records, record, '\036')) {
    auto split = record.find('\037');
    if (split == std::string::npos) continue;
    out.push_back({record.substr(0, split), record.substr(split + 1)});
  }
  return out;
}

bool DesktopSession::wait_for_shown(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (shown().size() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a notification recorded during the final sleep; with a zero time-out it is
  // the only one.
  return shown().size() >= count;
}

} // namespace lodera::testing
