/*
 * Builds the top-level window around the web view and lets the program decide what closing it
 * does. A close request goes synchronously to the handler, which receives this window as a
 * `Window` and can refuse the close and call `hide` instead. `show_restore_focus` is the way back,
 * whether `hide` hid the window or minimised it.
 */
#include "shell/main_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineView>

#include "shell/scheme_handler.hpp"

namespace lodera::shell {

void apply_window_config(QWidget& window, const appconfig::WindowConfig& config) {
  window.setWindowTitle(QString::fromStdString(config.title));
  if (config.min_width || config.min_height)
    window.setMinimumSize(static_cast<int>(config.min_width.value_or(0)),
                          static_cast<int>(config.min_height.value_or(0)));
  if (config.max_width || config.max_height)
    window.setMaximumSize(static_cast<int>(config.max_width.value_or(QWIDGETSIZE_MAX)),
                          static_cast<int>(config.max_height.value_or(QWIDGETSIZE_MAX)));
  // Comes after the limits, since Qt clamps the size to them, and before `setFixedSize`, which
  // freezes the result: a width of 800 with a minimum of 900 gives a fixed 900.
  window.resize(static_cast<int>(config.width), static_cast<int>(config.height));
  if (!config.resizable) window.setFixedSize(window.size());
  if (config.center) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      QRect frame(QPoint(0, 0), window.size());
      // In a free area of 1920 by 1040 at the origin, an 800 by 600 window lands at (560, 220).
      frame.moveCenter(area.center());
      window.move(frame.topLeft());
    }
  } else if (config.x && config.y) {
    window.move(static_cast<int>(*config.x), static_cast<int>(*config.y));
  }
}

MainWindow::MainWindow(const appconfig::WindowConfig& config, QWebEngineProfile* profile, EventHandler on_event,
                       std::function<bool()> tray_available, QWidget* parent)
    : QWidget(parent), m_on_event(std::move(on_event)), m_tray_available(std::move(tray_available)) {
  setObjectName(QString::fromStdString(config.label));
  m_view = new QWebEngineView(this);
  m_page = new OwnOriginPage(profile, m_view);
  m_view->setPage(m_page);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  apply_window_config(*this, config);
}

std::expected<void, std::string> MainWindow::hide() {
  if (m_tray_available && !m_tray_available()) {
    showMinimized();
    return {};
  }
  // Qualified, since a plain `hide()` here would call this method again without end.
  QWidget::hide();
  if (isVisible()) return std::unexpected(std::string("la fenêtre est restée visible"));
  return {};
}

// Only the minimised flag is cleared, so a maximised window comes back maximised.
void MainWindow::show_restore_focus() {
  // Unminimise before showing: on a hidden window the state change applies at once.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Lives on the stack, so the handler must decide before it returns.
  WindowEvent window_event(WindowEventKind::CloseRequested);
  if (m_on_event) m_on_event(*this, window_event);
  if (window_event.close_prevented())
    event->ignore();
  else
    event->accept();
}

} // namespace lodera::shell
