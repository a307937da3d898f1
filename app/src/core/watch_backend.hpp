#pragma once
// The folder-watch port: what the sync code sees of the platform's change notifications.
// The Linux backend is inotify (platform/inotify_watcher); tests may hand over another.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lodera {

enum class WatchKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct WatchEvent {
  WatchKind kind = WatchKind::Any;
  ModifyKind modify = ModifyKind::Any; // only meaningful for Modify
  std::vector<std::filesystem::path> paths;
};

// A folder's identity: its device and inode as stat(2) gives them. The same path leads
// to another identity once its drive is unmounted or remounted, or once the folder is
// replaced by another.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// Either an event or the backend's description of an error (a queue overflow, a
// folder that could not be watched).
using WatchDelivery = std::expected<WatchEvent, std::string>;
using WatchHandler = std::function<void(const WatchDelivery&)>;

// One platform watcher. Destroying it stops its watch without waiting for the backend's
// thread to end; nothing is delivered after the destructor returns.
class FolderWatch {
public:
  virtual ~FolderWatch() = default;
  // Watches `root` and every folder below it (links below the root never followed),
  // then starts delivering. Answers once the watches are in place, or the platform's
  // text when the root cannot be watched (for instance a folder that does not exist).
  // Call once.
  virtual std::expected<void, std::string> watch(const std::filesystem::path& root) = 0;
  // Folders watched (for tests and benchmarks).
  virtual std::size_t watched_folders() const = 0;
  // The folder the root's own watch is on, as it was when the watch began; none once that
  // watch has gone (the drive unmounted, the folder deleted). Does no I/O: the caller
  // compares it with what the root's path leads to now.
  virtual std::optional<FolderId> watched_root() const = 0;
};

class WatchBackend {
public:
  virtual ~WatchBackend() = default;
  // A new watcher delivering to `handler` from a thread of its own once it watches; the
  // platform's text when it cannot be made (out of watch instances, for instance).
  virtual std::expected<std::unique_ptr<FolderWatch>, std::string> create(WatchHandler handler) = 0;
};

} // namespace lodera
