#pragma once
// An AppHandle without a window, for tests: records events, runs tasks on a real
// TaskRuntime and transfers in a TransferQueue built as the shell builds its own,
// resolves known folders under a temporary root, and uses in-memory fakes for the
// credential store, the opener and the notifier, and the real inotify watch backend.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/task_runtime.hpp"

namespace lodera::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class FakeKnownFolders final : public KnownFolders {
public:
  explicit FakeKnownFolders(std::filesystem::path root) : m_root(std::move(root)) {}
  std::expected<std::filesystem::path, std::string> resolve(KnownFolder folder) const override;
  // Makes every folder unresolvable ("unknown path").
  bool unavailable = false;

private:
  std::filesystem::path m_root;
};

class MemoryCredentialStore final : public CredentialStore {
public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override;
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override;
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override;
  // When set, every operation fails with this text.
  std::optional<std::string> failure;
  std::map<std::pair<std::string, std::string>, std::string> entries;

private:
  std::mutex m_mutex;
};

class RecordingOpener final : public Opener {
public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::optional<std::string> failure;
  std::vector<std::string> opened;
  // Calls so far, failed ones included; safe while a task may be calling.
  std::size_t calls();

private:
  std::mutex m_mutex;
  std::size_t m_calls = 0;
};

class RecordingNotifier final : public Notifier {
public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;
  std::optional<std::string> failure;
  std::vector<std::pair<std::string, std::string>> shown;

private:
  std::mutex m_mutex;
};

class HeadlessApp final : public AppHandle {
public:
  explicit HeadlessApp(std::filesystem::path root);
  ~HeadlessApp() override;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  // Counted, then run on the runtime.
  void spawn(std::function<void()> task) override;
  std::atomic<int> tasks_spawned{0};
  // Sees each event on the emitting thread before it is recorded; set it before any
  // task may emit.
  std::function<void(std::string_view, const nlohmann::ordered_json&)> on_emit;
  // Counted, then queued in a `TransferQueue` built as the shell builds its own.
  void spawn_transfer(std::string turn, std::function<void()> task) override;
  bool sleep_for(std::chrono::milliseconds duration) override { return m_runtime->sleep_for(duration); }
  std::atomic<int> transfers_spawned{0};
  void exit(int code) override;
  void show_main_window() override;
  void hide_main_window() override;
  const KnownFolders& known_folders() override { return folders; }
  CredentialStore& credentials() override { return credential_store; }
  Opener& opener() override { return opener_fake; }
  Notifier& notifier() override { return notifier_fake; }
  WatchBackend& watch_backend() override { return *watch_backend_impl; }

  std::vector<RecordedEvent> events();
  // Waits until `count` events named `name` were emitted; false after the time-out.
  bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout);

  FakeKnownFolders folders;
  MemoryCredentialStore credential_store;
  RecordingOpener opener_fake;
  RecordingNotifier notifier_fake;
  // Real inotify by default; a test may put its own backend here before starting a watch.
  std::unique_ptr<WatchBackend> watch_backend_impl;
  std::optional<int> exit_code;
  bool window_visible = true;

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<RecordedEvent> m_events;
  std::unique_ptr<TaskRuntime> m_runtime;
  std::unique_ptr<TransferQueue> m_transfers;
};

} // namespace lodera::testing
