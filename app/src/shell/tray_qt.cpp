/*
 * Puts an icon with a context menu on the notification area and turns Qt's signals into the two
 * callbacks given at install. Menu choices go out by item id, icon activations through the reason
 * mapping, which drops the reasons it does not list. Install builds the menu and the icon in
 * locals and stores them last, so a failed attempt leaves the host empty.
 */
#include "shell/tray_qt.hpp"

#include <QImage>
#include <QPixmap>

namespace lodera::shell {

std::optional<commands::TrayIconEvent> tray_event_of(QSystemTrayIcon::ActivationReason reason) {
  using commands::TrayIconEvent;
  switch (reason) {
  case QSystemTrayIcon::Trigger: // a left click, reported once the button is released
    return TrayIconEvent{TrayIconEvent::Kind::Click, commands::TrayMouseButton::Left, commands::TrayButtonState::Up};
  case QSystemTrayIcon::DoubleClick:
    return TrayIconEvent{TrayIconEvent::Kind::DoubleClick, commands::TrayMouseButton::Left,
                         commands::TrayButtonState::Up};
  case QSystemTrayIcon::MiddleClick:
    return TrayIconEvent{TrayIconEvent::Kind::Click, commands::TrayMouseButton::Middle, commands::TrayButtonState::Up};
  case QSystemTrayIcon::Context:
    return TrayIconEvent{TrayIconEvent::Kind::Click, commands::TrayMouseButton::Right, commands::TrayButtonState::Up};
  default: return std::nullopt;
  }
}

std::expected<void, std::string> QtTrayHost::install(const commands::TraySpec& spec,
                                                     std::function<void(std::string_view)> on_menu,
                                                     std::function<void(const commands::TrayIconEvent&)> on_icon) {
  // `remove` only hides the icon and leaves m_icon set, so an install after it still fails here.
  if (m_icon) return std::unexpected(std::string("icône de notification déjà installée"));
  auto menu = std::make_unique<QMenu>();
  for (const auto& item : spec.menu) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(item.text));
    action->setObjectName(QString::fromStdString(item.id));
    action->setEnabled(item.enabled);
    // The id and the callback are captured by copy, since `spec` is only borrowed for this call.
    QObject::connect(action, &QAction::triggered, action, [on_menu, id = item.id] { on_menu(id); });
  }

  // Rows are packed at four bytes a pixel: a width of 32 gives 128 bytes a row. The image only
  // borrows the spec's bytes, so the pixmap below is made from a deep copy.
  QImage image(spec.image.rgba.data(), static_cast<int>(spec.image.width), static_cast<int>(spec.image.height),
               static_cast<qsizetype>(spec.image.width) * 4, QImage::Format_RGBA8888);
  if (image.isNull()) return std::unexpected(std::string("image de l'icône de notification invalide"));

  auto icon = std::make_unique<QSystemTrayIcon>();
  icon->setObjectName(QString::fromStdString(spec.id));
  icon->setIcon(QIcon(QPixmap::fromImage(image.copy())));
  icon->setToolTip(QString::fromStdString(spec.tooltip));
  // The context menu opens on a right click only; a left click arrives as Trigger.
  icon->setContextMenu(menu.get());
  QObject::connect(icon.get(), &QSystemTrayIcon::activated, icon.get(),
                   [on_icon](QSystemTrayIcon::ActivationReason reason) {
                     if (auto event = tray_event_of(reason)) on_icon(*event);
                   });
  icon->show();
  // setContextMenu takes no ownership. m_menu is declared before m_icon, so the icon is destroyed
  // before the menu it points to.
  m_menu = std::move(menu);
  m_icon = std::move(icon);
  return {};
}

void QtTrayHost::remove() {
  if (m_icon) m_icon->hide();
}

} // namespace lodera::shell
