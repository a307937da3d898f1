#pragma once
// Building and running the shell: components, the setup step, the window-event handler
// and the command dispatcher are installed on a builder; `build` takes the context,
// starts the components and the Qt application; `start` creates the window `main` and
// runs the setup step once the event loop is ready.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QWebChannel>
#include <QWebEngineProfile>

#include "appconfig/context.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/shell_app.hpp"

namespace lodera::shell {

enum class Component { Log, Opener, Dialog, Notification };

using SetupStep = std::function<std::expected<void, std::string>(ShellApp&)>;

class Application;

class Builder {
public:
  Builder& component(Component component);
  Builder& setup(SetupStep step);
  Builder& on_window_event(MainWindow::EventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Whether the desktop shows tray icons now; the system's answer unless replaced.
  Builder& tray_availability(std::function<bool()> available);

  // Starts the registered components in order and the Qt application (unless one exists).
  std::expected<std::unique_ptr<Application>, std::string> build(appconfig::Context context);

private:
  std::vector<Component> m_components;
  SetupStep m_setup;
  MainWindow::EventHandler m_window_event;
  InvokeHandler m_invoke;
  std::function<bool()> m_tray_available;
};

class Application {
public:
  ~Application();
  // Queues the start for when the event loop is ready: the window `main`, then the setup
  // step. A failure of either is fatal.
  void start_when_ready();
  // The same, at once; answers the first failure instead of ending the process.
  std::expected<void, std::string> start_now();
  // Hands the thread to the event loop for good.
  [[noreturn]] void run();

  ShellApp& handle() { return *m_app; }
  const appconfig::Context& context() const { return m_context; }
  MainWindow* main_window() const { return m_window; }
  Bridge* bridge() const { return m_bridge; }

private:
  friend class Builder;
  Application() = default;
  std::expected<void, std::string> create_main_window();

  // Qt keeps references to argc and argv for its whole life.
  int m_argc = 1;
  char m_arg0[8] = "lodera";
  char* m_argv[2] = {m_arg0, nullptr};
  std::unique_ptr<QApplication> m_qt;

  appconfig::Context m_context;
  std::unique_ptr<ShellApp> m_app;
  SetupStep m_setup;
  MainWindow::EventHandler m_window_event;
  InvokeHandler m_invoke;
  std::function<bool()> m_tray_available;

  QWebEngineProfile* m_profile = nullptr;
  AssetSchemeHandler* m_scheme = nullptr;
  QWebChannel* m_channel = nullptr;
  Bridge* m_bridge = nullptr;
  MainWindow* m_window = nullptr;
};

} // namespace lodera::shell
