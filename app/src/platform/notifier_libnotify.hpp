#pragma once
// Desktop notifications through libnotify (freedesktop notifications over D-Bus).

#include <mutex>
#include <string>

#include "core/ports.hpp"

namespace lodera::platform {

// The body as sent: escaped for servers that read markup, so that "<", ">" and "&" in a
// file name are shown as written instead of changing the notification.
std::string notification_body(std::string_view body, bool server_reads_markup);

class LibnotifyNotifier final : public Notifier {
public:
  explicit LibnotifyNotifier(std::string app_name = "Lodera");
  ~LibnotifyNotifier() override;

  // A title and a plain-text body; nothing else is set. When the notification server
  // reads markup in bodies, the body is escaped so that a file name is shown as written.
  // Answers the server's or the bus's description when the notification is refused.
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

private:
  std::mutex m_mutex;
  std::string m_app_name;
};

} // namespace lodera::platform
