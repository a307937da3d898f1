#pragma once
// The one shared, mutable application state. Each part has its own lock; the two flags
// stand outside any lock. Copy out what you need and release; never hold a part across
// I/O, a wait or an event, and take at most two at once, `settings` first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "config/settings.hpp"
#include "config/settings_writer.hpp"
#include "core/guarded.hpp"
#include "core/task_runtime.hpp"
#include "state/state_db.hpp"
#include "sync/alerts.hpp"
#include "sync/events.hpp"
#include "sync/watcher.hpp"
#include "webdav/client.hpp"

namespace lodera {

struct AppState {
  AppState(config::Settings settings_value, std::optional<webdav::DavClient> client, state::StateDb db)
      : settings(std::move(settings_value)), dav_client(std::move(client)), state_db(std::move(db)) {}

  Guarded<config::Settings> settings;
  Guarded<std::optional<webdav::DavClient>> dav_client;
  Guarded<state::StateDb> state_db;
  Guarded<sync::SyncStatus> status;
  Guarded<std::unique_ptr<sync::FolderWatcher>> watcher;
  Guarded<sync::AlertState> alerts;

  // Orders the writes of "settings.json" (config::update_settings).
  config::SettingsWriter settings_writer;
  // Orders watcher replacements built outside the `watcher` lock: a request is numbered
  // under the `settings` lock when it reads the folder, and the slot keeps the number
  // of what it holds (read and written only under the `watcher` lock).
  std::atomic<std::uint64_t> watch_requests{0};
  std::uint64_t watch_installed = 0;

  // A sync run, a space activation or a change of folder, zone or address is under way.
  std::atomic<bool> running{false};
  // The watcher saw a change that no run has taken up yet.
  std::atomic<bool> pending{false};

  // The process's resident bytes when the last pass ended, before anything was given
  // back: a pass much larger than that gives its memory back (sync/run.cpp).
  std::atomic<long> pass_resident{0};

  // Swaps in true; answers whether a change was already waiting.
  bool mark_pending() { return pending.exchange(true); }
  // Swaps in false; answers whether a change waited.
  bool take_pending() { return pending.exchange(false); }

  // The one thread every reconciliation pass runs on, started by the first. A pass
  // holds several hundred bytes per file until it ends; on the pool's threads each
  // pass could land on another thread, and each of those kept a copy in its own
  // allocator arena. One long-lived thread keeps reusing one arena. A file command
  // places a download into the folder there too, between two passes, so that no pass
  // changes the folder or its rows meanwhile (commands/mirror_download.hpp).
  TaskRuntime& pass_thread() {
    std::call_once(m_pass_thread_started, [this] { m_pass_thread = TaskRuntime::fixed(1); });
    return *m_pass_thread;
  }

  // The thread a pass reads its own side on while it lists the vault; long-lived for
  // the same reason.
  TaskRuntime& beside_thread() {
    std::call_once(m_beside_thread_started, [this] { m_beside_thread = TaskRuntime::fixed(1); });
    return *m_beside_thread;
  }

private:
  std::once_flag m_pass_thread_started;
  std::unique_ptr<TaskRuntime> m_pass_thread;
  std::once_flag m_beside_thread_started;
  std::unique_ptr<TaskRuntime> m_beside_thread;
};

// The claim of `running`: taken by compare-and-swap, released by its holder on every path.
class RunningClaim {
public:
  static std::optional<RunningClaim> try_claim(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return RunningClaim(flag);
  }
  RunningClaim(RunningClaim&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) {}
  RunningClaim& operator=(RunningClaim&&) = delete;
  RunningClaim(const RunningClaim&) = delete;
  ~RunningClaim() { release(); }
  // Releases before the end of the scope (for example before a final status is published).
  void release() {
    if (m_flag) std::exchange(m_flag, nullptr)->exchange(false);
  }

private:
  explicit RunningClaim(std::atomic<bool>& flag) : m_flag(&flag) {}
  std::atomic<bool>* m_flag;
};

} // namespace lodera
