/*
 * Puts settings changes on disk in the order they were made. The writer's mutex may be taken while
 * the `settings` lock is held, as save_settings_locked does, so the reverse order could deadlock.
 */
#include "config/settings_writer.hpp"

#include "composition/app_state.hpp"

namespace lodera::config {

Result<void> SettingsWriter::write(const KnownFolders& folders, const Settings& copy, std::uint64_t stamp) {
  std::lock_guard guard(m_mutex);
  // If copy 2 is written before copy 1 arrives, 1 <= 2 answers success without touching the file.
  if (stamp <= m_written) return {};
  auto saved = save_settings(folders, copy);
  // A failed save leaves the mark alone, so a waiting older copy can still be written.
  if (saved) m_written = stamp;
  return saved;
}

Result<void> update_settings(AppState& state, const KnownFolders& folders, const SettingsChange& change) {
  Settings copy;
  std::uint64_t stamp = 0;
  {
    auto held = state.settings.lock();
    if (auto changed = change(*held); !changed) return changed;
    copy = *held;
    stamp = state.settings_writer.stamp();
  }
  return state.settings_writer.write(folders, copy, stamp);
}

Result<void> save_settings_locked(AppState& state, const KnownFolders& folders, const Settings& held) {
  return state.settings_writer.write(folders, held, state.settings_writer.stamp());
}

} // namespace lodera::config
