#pragma once
// The tray icon on the desktop's notification area, with its context menu.

#include <memory>

#include <QMenu>
#include <QSystemTrayIcon>

#include "commands/tray.hpp"

namespace lodera::shell {

class QtTrayHost final : public commands::TrayHost {
public:
  std::expected<void, std::string> install(const commands::TraySpec& spec,
                                           std::function<void(std::string_view)> on_menu,
                                           std::function<void(const commands::TrayIconEvent&)> on_icon) override;

  QSystemTrayIcon* icon() const { return m_icon.get(); }
  QMenu* menu() const { return m_menu.get(); }
  // Taken off the notification area before the process ends.
  void remove();

private:
  std::unique_ptr<QMenu> m_menu;
  std::unique_ptr<QSystemTrayIcon> m_icon;
};

// How Qt's activation reasons read as the icon events the handlers decide on.
std::optional<commands::TrayIconEvent> tray_event_of(QSystemTrayIcon::ActivationReason reason);

} // namespace lodera::shell
