#include "shell/shell_app.hpp"

#include <cstdlib>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include "files/download.hpp"

namespace lodera::shell {

ShellApp::ShellApp(Ports ports)
    : m_ports(std::move(ports)), m_page_clock([] { return std::chrono::steady_clock::now(); }),
      m_page_pacer([this] { return m_page_clock(); },
                   [this](std::chrono::milliseconds delay) { m_page_wake.start(delay); },
                   [this](const std::string& name, std::string payload_json) {
                     if (Bridge* bridge = m_bridge.data()) bridge->deliver_event(name, std::move(payload_json));
                   }),
      m_transfers(std::make_unique<TransferQueue>()), m_runtime(std::make_unique<TaskRuntime>()) {
  m_page_wake.setSingleShot(true);
  m_page_wake.setTimerType(Qt::PreciseTimer);
  QObject::connect(&m_page_wake, &QTimer::timeout, [this] { m_page_pacer.tick(); });
}

// Only reached in tests: a quitting process never unwinds to here. Posts stop first;
// the pools (the last members) then wait for their work before anything it reaches goes.
ShellApp::~ShellApp() {
  close_posts();
  stop_work();
}

void ShellApp::stop_work() {
  m_runtime->shutdown();
  m_transfers->shutdown();
}

void ShellApp::on_gui_thread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !m_gate->open()) return;
  if (QThread::currentThread() == app->thread())
    work();
  else
    // The application object goes only after the gate is closed (see `close_posts`).
    m_gate->post(app, std::move(work));
}

void ShellApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::optional<PageEvent> paged = page_event(event, payload);
  if (!paged) return;
  // Workers emit too, and the bridge lives and dies on the event-loop thread: it is only
  // looked at there, so a page being replaced (or a restart) never races an event.
  on_gui_thread([this, paged = std::move(*paged)]() mutable { m_page_pacer.offer(std::move(paged)); });
}

void ShellApp::spawn(std::function<void()> task) { m_runtime->spawn(std::move(task)); }

void ShellApp::spawn_transfer(std::string turn, std::function<void()> task) {
  m_transfers->submit(std::move(turn), std::move(task));
}

void ShellApp::exit(int code) {
  on_gui_thread([this, code] {
    m_tray.remove();
    // Downloads under way would leave their part files hidden in the user's folders.
    files::discard_live_part_files();
    // No destructors: running tasks, the watcher thread and the pool are abandoned, and
    // everything worth keeping was written when it changed.
    std::_Exit(code);
  });
}

void ShellApp::show_main_window() {
  on_gui_thread([this] {
    if (MainWindow* window = m_window.data()) window->show_restore_focus();
  });
}

void ShellApp::hide_main_window() {
  on_gui_thread([this] {
    if (MainWindow* window = m_window.data()) (void)window->hide();
  });
}

void ShellApp::attach(MainWindow* window, Bridge* bridge) {
  m_window = window;
  m_bridge = bridge;
}

} // namespace lodera::shell
