#pragma once
// The shell's application handle: the task run time, the Linux ports, the window `main`,
// the bridge for events, and the tray host. Built by `Builder`, alive until the process
// ends (quitting ends the process without tearing any of it down).

#include <memory>

#include <QPointer>
#include <QTimer>

#include "core/app_handle.hpp"
#include "core/task_runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/main_window.hpp"
#include "shell/page_events.hpp"
#include "shell/post_gate.hpp"
#include "shell/tray_qt.hpp"

namespace lodera::shell {

struct Ports {
  std::unique_ptr<KnownFolders> folders;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<WatchBackend> watch_backend;
};

class ShellApp final : public AppHandle {
public:
  explicit ShellApp(Ports ports);
  ~ShellApp() override;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void spawn(std::function<void()> task) override;
  void spawn_transfer(std::string turn, std::function<void()> task) override;
  bool sleep_for(std::chrono::milliseconds duration) override { return m_runtime->sleep_for(duration); }
  // Ends the process with `code` from the event-loop thread; detached work is abandoned.
  void exit(int code) override;
  void show_main_window() override;
  void hide_main_window() override;

  const KnownFolders& known_folders() override { return *m_ports.folders; }
  CredentialStore& credentials() override { return *m_ports.credentials; }
  Opener& opener() override { return *m_ports.opener; }
  Notifier& notifier() override { return *m_ports.notifier; }
  WatchBackend& watch_backend() override { return *m_ports.watch_backend; }

  void attach(MainWindow* window, Bridge* bridge);
  // Fences every post of the tasks to the event loop: called before the window and the Qt
  // objects go (a restart, a teardown). Work still running goes on but posts nothing.
  void close_posts() { m_gate->close(); }
  // Waits for the tasks, then the transfers, and stops both pools (a teardown).
  void stop_work();
  MainWindow* main_window() const { return m_window.data(); }
  Bridge* bridge() const { return m_bridge.data(); }
  QtTrayHost& tray() { return m_tray; }
  // The clock that paces the events sent to the page (the steady clock unless replaced);
  // set on the event-loop thread.
  void set_page_clock(PageEventPacer::Clock clock) { m_page_clock = std::move(clock); }

private:
  // Runs `work` on the event-loop thread: at once when already there, else queued.
  void on_gui_thread(std::function<void()> work);

  Ports m_ports;
  std::shared_ptr<PostGate> m_gate = PostGate::make();
  QPointer<MainWindow> m_window;
  QPointer<Bridge> m_bridge;
  QtTrayHost m_tray;
  // Used on the event-loop thread only, like the bridge it feeds.
  PageEventPacer::Clock m_page_clock;
  QTimer m_page_wake;
  PageEventPacer m_page_pacer;
  // Last, so destroyed first: every member a task reaches outlives the pools that run
  // the tasks. The tasks go before the transfers, which they may still be queueing.
  std::unique_ptr<TransferQueue> m_transfers;
  std::unique_ptr<TaskRuntime> m_runtime;
};

// A notifier for when the desktop offers none; every notification fails with a text.
class NoNotifier final : public Notifier {
public:
  std::expected<void, std::string> show(std::string_view, std::string_view) override {
    return std::unexpected(std::string("notifications indisponibles"));
  }
};

} // namespace lodera::shell
