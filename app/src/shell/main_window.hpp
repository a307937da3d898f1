#pragma once
// The window `main`: a top-level widget holding the web view, sized and placed from the
// configuration. Its close requests go to the program's window-event handler.

#include <functional>

#include <QWidget>

#include "appconfig/context.hpp"
#include "composition/startup.hpp"

class QWebEngineProfile;
class QWebEngineView;

namespace lodera::shell {

class OwnOriginPage;

class MainWindow final : public QWidget, public Window {
  Q_OBJECT
public:
  using EventHandler = std::function<void(Window&, WindowEvent&)>;

  // `tray_available` says whether a tray icon can bring a hidden window back.
  MainWindow(const appconfig::WindowConfig& config, QWebEngineProfile* profile, EventHandler on_event,
             std::function<bool()> tray_available, QWidget* parent = nullptr);

  // Hides the window; without a notification area to come back from, minimises it
  // instead, so the window stays reachable from the task bar.
  std::expected<void, std::string> hide() override;
  // Shows, unminimises and focuses; each step is tried even if the one before failed.
  void show_restore_focus();

  QWebEngineView* view() const { return m_view; }
  OwnOriginPage* page() const { return m_page; }

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  EventHandler m_on_event;
  std::function<bool()> m_tray_available;
  QWebEngineView* m_view = nullptr;
  OwnOriginPage* m_page = nullptr;
};

// Applies size, minimum, maximum, title and centring to a top-level widget.
void apply_window_config(QWidget& window, const appconfig::WindowConfig& config);

} // namespace lodera::shell
