/*
 * Keeps the busy paths in one set under a mutex: a caller sleeps until its key has left the set,
 * and dropping its Hold takes the key out and wakes the waiters.
 */
#include "files/path_locks.hpp"

#include "core/app_handle.hpp"

namespace lodera::files {

PathLocks::Hold PathLocks::hold(const std::filesystem::path& path) {
  // The key is normalised as text only: "a/./b" and "a/b" share one.
  std::string key = path.lexically_normal().string();
  std::unique_lock guard(m_mutex);
  m_released.wait(guard, [&] { return !m_busy.contains(key); });
  m_busy.insert(key);
  return Hold(*this, std::move(key));
}

void PathLocks::release(const std::string& key) {
  {
    std::lock_guard guard(m_mutex);
    m_busy.erase(key);
  }
  // Waiters for different keys share this condition variable, so all must wake to check their own.
  m_released.notify_all();
}

PathLocks& path_locks(AppHandle& app) {
  if (auto* found = app.try_state<PathLocks>()) return *found;
  app.manage(std::make_shared<PathLocks>());
  return app.state<PathLocks>();
}

} // namespace lodera::files
