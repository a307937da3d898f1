#pragma once
// The one way settings change: on the record under the `settings` lock, then written to
// "settings.json" outside it. Writes go through one writer in the order their copies were
// taken, so an older copy never lands after a newer one.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "config/settings.hpp"
#include "core/error.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::config {

class SettingsWriter {
public:
  // Numbers a copy; call it under the `settings` lock, with the copy, so numbers follow
  // the order of the changes.
  std::uint64_t stamp() { return m_next.fetch_add(1) + 1; }

  // Writes the copy unless one stamped later has already been written: that one holds
  // this change too. Never call it while waiting for the `settings` lock.
  Result<void> write(const KnownFolders& folders, const Settings& copy, std::uint64_t stamp);

private:
  std::atomic<std::uint64_t> m_next{0};
  std::mutex m_mutex;
  std::uint64_t m_written = 0;
};

// A change of the record; it answers an error only when it changed nothing.
using SettingsChange = std::function<Result<void>(Settings&)>;

// Applies `change` under the `settings` lock, then, with the lock released, writes the
// record as it stood right after the change. A failed change writes nothing; a failed
// write leaves the change in memory and answers the writer's `Other` error.
Result<void> update_settings(AppState& state, const KnownFolders& folders, const SettingsChange& change);

// Writes the record that the caller is holding under the `settings` lock, for the one
// change that must reach the file before anything else sees it (a space activation).
Result<void> save_settings_locked(AppState& state, const KnownFolders& folders, const Settings& held);

} // namespace lodera::config
