#pragma once
// A private desktop session for tests of desktop services: its own D-Bus session bus
// (no service activation), and on demand an X server (Xvfb) and a notification server
// (dunst) that records each notification it shows. Every process it starts is stopped
// by pid when the session ends. Set up before anything in the process touches the bus.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace lodera::testing {

struct ShownNotification {
  std::string summary;
  std::string body;
};

class DesktopSession {
public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The bus is up and DBUS_SESSION_BUS_ADDRESS points at it.
  bool bus_ready() const { return !m_bus_address.empty(); }
  const std::string& bus_address() const { return m_bus_address; }

  // Starts Xvfb and dunst, and waits (bounded) until dunst owns the notification name.
  bool start_notification_server(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What the server was asked to show, in order.
  std::vector<ShownNotification> shown();
  // Waits until at least `count` notifications were shown.
  bool wait_for_shown(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
  pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1);
  void stop(pid_t pid);

  TempDir m_dir;
  std::string m_bus_address;
  std::string m_display;
  std::vector<pid_t> m_children;
};

} // namespace lodera::testing
