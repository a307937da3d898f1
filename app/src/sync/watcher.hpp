#pragma once
// The folder watcher: sets `pending` when something the system synchronises changes
// below `syncRoot`, so the background loop runs soon. It never syncs anything itself
// and never clears the flag. What it ignores is in sync/ignore.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/watch_backend.hpp"

namespace lodera {
class AppHandle;
struct AppState;
} // namespace lodera

namespace lodera::sync {

// One running recursive watch of one folder, delivering to `on_watch_event`. Destroying
// it stops the watch without waiting for the watcher's thread to end; nothing is
// delivered after the destructor returns.
class FolderWatcher {
public:
  FolderWatcher(std::unique_ptr<FolderWatch> watcher, std::filesystem::path root)
      : m_watcher(std::move(watcher)), m_root(std::move(root)) {}
  std::size_t watched_folders() const { return m_watcher ? m_watcher->watched_folders() : 0; }
  const std::filesystem::path& root() const { return m_root; }
  std::optional<FolderId> watched_root() const { return m_watcher ? m_watcher->watched_root() : std::nullopt; }
  // Set once the loss of this watch's root has been logged (under the `watcher` lock).
  bool loss_logged = false;

private:
  std::unique_ptr<FolderWatch> m_watcher;
  std::filesystem::path m_root;
};

// Replaces the current watch by one of the current `syncRoot`, or by none when it is
// not set. Every call replaces the watch, also for the same folder; the new watch is in
// place before the old one stops. A failure is logged as a warning and leaves no
// watcher ("dossier local non surveillé ({}) — repli sur le sondage"); the periodic
// runs then catch up. The watcher comes from the handle's watch backend. `AppState` must
// be registered. The watch is built with no lock held and then swapped in, unless a
// later start or stop has already been installed.
void start_watcher(AppHandle& app);

// Watches the root again when the running watch lost it: the root's own watch went (its
// drive unmounted, the folder deleted) or its path now leads to another folder (a drive
// mounted again, a folder put in its place). The loss is logged once ("surveillance de
// {} perdue (dossier démonté, supprimé ou remplacé) — reprise dès qu'il sera de nouveau
// là"); then the new watch replaces the lost one and a run is asked for, since changes
// made meanwhile were not seen. While the folder cannot be watched the lost watcher
// stays in place, quietly, and the next call tries again. The background loop calls it
// at each look. Nothing happens with no watcher, or when the folder setting has moved
// on (its own start replaces the watch).
void rearm_watcher(AppHandle& app);

// Stops and drops the running watcher, leaving none; a start requested earlier and still
// being built is then dropped instead of installed.
void stop_watcher(AppState& state);

// The handler of every watcher of `root`: sets `pending` for a creation, a removal or a
// modification other than metadata-only when one of its paths concerns a name the
// system synchronises: neither its last name nor any folder on its way below the root
// is ignored (so the program's own ".lodera" files, and what lies in its ".lodera"
// folders, wake nothing). Errors, access and unclassified events are dropped silently.
void on_watch_event(AppHandle& app, const std::filesystem::path& root, const WatchDelivery& delivery);

} // namespace lodera::sync
