#pragma once
// What the core sees of the application shell: typed state registration and lookup,
// events to the page, detached tasks, the window and the platform ports.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/fatal.hpp"
#include "core/ports.hpp"
#include "core/watch_backend.hpp"

namespace lodera {

class AppHandle {
public:
  virtual ~AppHandle() = default;

  // Registers a value for lookup by type. A second registration of the same type is
  // refused (false) and the offered value is dropped.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard guard(m_registry_mutex);
    return m_registry.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value; fatal before registration. Valid until the process ends.
  template <class T>
  T& state() {
    T* found = try_state<T>();
    if (!found) fatal("state not managed for the requested type");
    return *found;
  }

  template <class T>
  T* try_state() {
    std::lock_guard guard(m_registry_mutex);
    auto it = m_registry.find(std::type_index(typeid(T)));
    return it == m_registry.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Sends an event with its JSON payload to the page. Never call with a lock held.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Starts detached work on the task run time.
  virtual void spawn(std::function<void()> task) = 0;
  // Long transfers (downloads, uploads, previews) wait in a `TransferQueue`, one at a
  // time per `turn` (the local file written; empty: none). A handle without one runs
  // them as ordinary tasks.
  virtual void spawn_transfer(std::string turn, std::function<void()> task) {
    (void)turn;
    spawn(std::move(task));
  }
  // Waits in a task; false (at once) when the application's tasks are being torn down,
  // so that a task that lives as long as the program can end with it.
  virtual bool sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  // Asks the event loop to end the process with this code.
  virtual void exit(int code) = 0;

  // The window `main`: show also unminimises and focuses it.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;

  virtual const KnownFolders& known_folders() = 0;
  virtual CredentialStore& credentials() = 0;
  virtual Opener& opener() = 0;
  virtual Notifier& notifier() = 0;
  virtual WatchBackend& watch_backend() = 0;

private:
  std::mutex m_registry_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_registry;
};

} // namespace lodera
