#pragma once
// Building and running the shell: components, the setup step, the window-event handler
// and the command dispatcher are installed on a builder; `build` takes the context,
// starts the components and the Qt application; `start` creates the window `main` and
// runs the setup step once the event loop is ready.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QWebChannel>
#include <QWebEngineProfile>

#include "appconfig/context.hpp"
#include "shell/bridge.hpp"
#include "shell/components.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_window.hpp"
#include "shell/process.hpp"
#include "shell/resources.hpp"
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
  // Answers "plugin:dialog|open"; Qt's file dialog unless replaced.
  Builder& dialogs(std::unique_ptr<DialogProvider> provider);
  // Runs after the event loop and Qt have ended and before the program starts again:
  // closes what the program holds open (the state database).
  Builder& before_restart(std::function<void(AppHandle&)> step);

  // Starts the registered components in order and the Qt application (unless one exists).
  std::expected<std::unique_ptr<Application>, std::string> build(appconfig::Context context);

private:
  std::vector<Component> m_components;
  SetupStep m_setup;
  MainWindow::EventHandler m_window_event;
  InvokeHandler m_invoke;
  std::function<bool()> m_tray_available;
  std::unique_ptr<DialogProvider> m_dialogs;
  std::function<void(AppHandle&)> m_before_restart;
};

class Application {
public:
  ~Application();
  // Queues the start for when the event loop is ready: the window `main`, then the setup
  // step. A failure of either is fatal.
  void start_when_ready();
  // The same, at once; answers the first failure instead of ending the process.
  std::expected<void, std::string> start_now();
  // Hands the thread to the event loop for good. When the page asked for a restart, the
  // loop ends, Qt and the database are closed and the executable recorded at start
  // replaces the process.
  [[noreturn]] void run();

  // Asks the event loop to end for a restart; a failure text when the program cannot
  // start again (its executable is unknown).
  std::expected<void, std::string> request_restart();
  bool restart_requested() const { return m_restart_requested; }
  // What a restart does before the new program replaces this one: posts fenced, part
  // files of downloads under way removed, then the window, the tray and Qt closed, then
  // the `before_restart` step.
  void tear_down_for_restart();

  ShellApp& handle() { return *m_app; }
  const appconfig::Context& context() const { return m_context; }
  MainWindow* main_window() const { return m_window; }
  Bridge* bridge() const { return m_bridge; }
  ResourceTable& resources() { return m_resources; }

private:
  friend class Builder;
  Application() = default;
  std::expected<void, std::string> create_main_window();
  [[noreturn]] void restart();
  void watch_quit_signals();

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
  std::unique_ptr<DialogProvider> m_dialogs;
  QtDialogProvider* m_qt_dialogs = nullptr; // m_dialogs when it is Qt's
  ResourceTable m_resources;
  std::unique_ptr<ShellComponents> m_components;
  std::function<void(AppHandle&)> m_before_restart;
  std::unique_ptr<QuitSignals> m_quit_signals;
  std::string m_executable; // recorded at start
  // What a restart runs: the executable, or for an AppImage the image it came from (its
  // mount holds the old release after an update, and goes with this process).
  std::string m_restart_program;
  bool m_restart_requested = false;
  // The access rules are only read; one lock all the same, held for the check alone.
  std::mutex m_access_mutex;

  QWebEngineProfile* m_profile = nullptr;
  AssetSchemeHandler* m_scheme = nullptr;
  Bridge* m_bridge = nullptr;
  MainWindow* m_window = nullptr;
};

} // namespace lodera::shell
