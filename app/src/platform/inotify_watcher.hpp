#pragma once
// A recursive folder watcher over inotify, with a thread of its own.
//
// Every folder below the watched one gets its own watch, also folders created or moved
// in later (their contents found at that moment are reported as creations). Links below
// the root are never followed. Changes are reported with full paths:
//   addition -> Create, removal -> Remove, change of content or attributes (a changed
//   modification time shows as an attribute change) -> Modify/Any, each name of a
//   rename or a move in or out -> Modify/Name.
// A queue overflow is delivered as an error, after the tree is walked again so that
// folders created meanwhile are watched. A failing poll or read is delivered as an error
// too, and the watch goes on after a short pause.
// When the system's watch limit leaves folders below the root unwatched, the first time
// is logged with their number and the limit's name and value. When the kernel drops the
// root's own watch (the drive unmounted, the folder deleted), `watched_root` answers
// none from then on.
//
// Destroying the watcher tells its thread to stop and wakes it without waiting for it
// to end; no delivery starts after the destructor returns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/watch_backend.hpp"

namespace lodera::platform {

// The call that adds one watch, inotify_add_watch(2) unless a test hands over another
// (one that runs out of watches, for instance); answers the watch or -1 with errno set.
using AddWatchCall = std::function<int(int fd, const char* path, std::uint32_t mask)>;

class InotifyWatcher final : public FolderWatch {
public:
  // The inotify instance and the wake-up channel; fails with the system's text.
  static std::expected<std::unique_ptr<InotifyWatcher>, std::string> create(WatchHandler handler,
                                                                            AddWatchCall add_watch = {});
  ~InotifyWatcher() override;
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `root` and every folder below it, then starts delivering. Answers once the
  // watches are in place, or the system's text when the root cannot be watched (a
  // subfolder that vanishes meanwhile is skipped). Call once.
  std::expected<void, std::string> watch(const std::filesystem::path& root) override;

  // Number of folders watched (for tests and benchmarks).
  std::size_t watched_folders() const override;
  std::optional<FolderId> watched_root() const override;

  struct Shared;

private:
  explicit InotifyWatcher(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

// The watch backend over inotify: one InotifyWatcher per watch.
class InotifyBackend final : public WatchBackend {
public:
  std::expected<std::unique_ptr<FolderWatch>, std::string> create(WatchHandler handler) override;
};

} // namespace lodera::platform
