#include "platform/inotify_watcher.hpp"
#include "core/fd_io.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace lodera::platform {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};
constexpr std::chrono::milliseconds kGather{20};

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The system's limit on inotify watches per user, as the kernel reports it.
std::string watch_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string value;
  if (!(in >> value)) return "inconnue";
  return value;
}

} // namespace

struct InotifyWatcher::Shared {
  OwnedFd inotify_fd;
  OwnedFd wake_fd;
  WatchHandler handler;
  AddWatchCall add_watch;
  std::string root;
  // The root's own watch and the folder it is on (set before the thread starts); the
  // flag goes up when the kernel drops that watch.
  int root_wd = -1;
  FolderId root_id;
  std::atomic<bool> root_gone{false};
  // Folders left unwatched because the system's watch limit was reached; the first
  // time it happens is logged.
  std::atomic<bool> limit_logged{false};

  // Held for each delivery, and by the destructor to set `stopped`: once the destructor
  // has returned, no delivery can begin.
  std::mutex deliver_mutex;
  bool stopped = false;

  // Folder of each watch, and the watch of each folder (ordered, for subtree removal).
  mutable std::mutex map_mutex;
  std::unordered_map<int, std::string> folder_of;
  std::map<std::string, int> watch_of;

  // Adds a watch on `folder` and every folder below it. Links are followed only for the
  // root. With `report` set, every entry found is added to `found` as a creation (they
  // appeared before their folder's watch was in place). Answers the errno of the first
  // folder's watch, 0 on success; the root's failure ends the walk at once.
  int add_tree(const std::string& folder, bool is_root, std::vector<WatchEvent>* found);
  // Logs, the first time only, that `count` folders are left without a watch because the
  // system's limit is reached.
  void note_limit_reached(std::size_t count);
  void forget(int wd);
  void forget_tree(const std::string& folder);
  void run();
  // Waits before reading again after a failure; false when the watcher stopped meanwhile.
  bool pause_after_error(std::chrono::milliseconds& pause);
  void translate(const inotify_event& event, std::vector<WatchDelivery>& out);
  bool deliver(const WatchDelivery& delivery);
};

int InotifyWatcher::Shared::add_tree(const std::string& top, bool is_root, std::vector<WatchEvent>* found) {
  std::vector<std::string> stack{top};
  bool first = true;
  int top_error = 0;
  std::size_t over_limit = 0;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    const bool follow = first && is_root;
    const bool was_first = std::exchange(first, false);
    std::uint32_t mask = kMask | (follow ? 0 : IN_DONT_FOLLOW);
    int wd = add_watch(inotify_fd.get(), folder.c_str(), mask);
    if (wd < 0) {
      const int error = errno;
      if (follow) return error;
      if (was_first) top_error = error;
      // Vanished or not a folder any more: its parent's events still come.
      if (error != ENOSPC) continue;
      // Out of watches: the folders below go unwatched too, and are counted.
      ++over_limit;
    } else {
      std::lock_guard guard(map_mutex);
      auto previous = folder_of.find(wd);
      if (previous != folder_of.end() && previous->second != folder) watch_of.erase(previous->second);
      folder_of[wd] = folder;
      watch_of[folder] = wd;
    }
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int dir_fd = ::open(folder.c_str(), flags);
    if (dir_fd < 0) continue;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
      ::close(dir_fd);
      continue;
    }
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        is_dir = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      std::string child = join(folder, name);
      if (found) found->push_back(WatchEvent{WatchKind::Create, ModifyKind::Any, {child}});
      if (is_dir) stack.push_back(std::move(child));
    }
    ::closedir(dir);
  }
  if (over_limit > 0) note_limit_reached(over_limit);
  return top_error;
}

void InotifyWatcher::Shared::note_limit_reached(std::size_t count) {
  if (limit_logged.exchange(true)) return;
  std::string folders =
      count == 1 ? std::string("1 dossier non surveillé") : fmt::format("{} dossiers non surveillés", count);
  log::warn(log::target::watcher,
            "{} sous {} : limite de surveillances du système atteinte (fs.inotify.max_user_watches = {}) — "
            "leurs changements attendront le passage périodique",
            folders, root, watch_limit());
}

void InotifyWatcher::Shared::forget(int wd) {
  std::lock_guard guard(map_mutex);
  auto it = folder_of.find(wd);
  if (it == folder_of.end()) return;
  auto back = watch_of.find(it->second);
  if (back != watch_of.end() && back->second == wd) watch_of.erase(back);
  folder_of.erase(it);
}

void InotifyWatcher::Shared::forget_tree(const std::string& folder) {
  std::vector<int> gone;
  {
    std::lock_guard guard(map_mutex);
    std::string below = folder + "/";
    auto it = watch_of.lower_bound(folder);
    while (it != watch_of.end() && (it->first == folder || it->first.starts_with(below))) {
      gone.push_back(it->second);
      folder_of.erase(it->second);
      it = watch_of.erase(it);
    }
  }
  for (int wd : gone) ::inotify_rm_watch(inotify_fd.get(), wd);
}

void InotifyWatcher::Shared::translate(const inotify_event& event, std::vector<WatchDelivery>& out) {
  if (event.mask & IN_Q_OVERFLOW) {
    // Events were lost, maybe folder creations too: watch whatever is there now.
    add_tree(root, true, nullptr);
    out.push_back(std::unexpected(std::string("inotify event queue overflow")));
    return;
  }
  if (event.mask & (IN_IGNORED | IN_UNMOUNT)) {
    // The root's own watch gone (its drive unmounted, the folder deleted): whoever
    // watches asks `watched_root` and starts a new watch.
    if (event.wd == root_wd) root_gone = true;
    if (event.mask & IN_IGNORED) forget(event.wd);
    return;
  }
  std::string folder;
  {
    std::lock_guard guard(map_mutex);
    auto it = folder_of.find(event.wd);
    if (it == folder_of.end()) return;
    folder = it->second;
  }
  bool named = event.len > 0 && event.name[0] != '\0';
  if (!named) {
    // Events on a watched folder itself also reach its parent under the folder's name;
    // only the root has no parent watching it.
    if (folder != root) return;
    if (event.mask & IN_DELETE_SELF)
      out.push_back(WatchEvent{WatchKind::Remove, ModifyKind::Any, {folder}});
    else if (event.mask & IN_MOVE_SELF)
      out.push_back(WatchEvent{WatchKind::Modify, ModifyKind::Name, {folder}});
    else if (event.mask & (IN_MODIFY | IN_ATTRIB))
      out.push_back(WatchEvent{WatchKind::Modify, ModifyKind::Any, {folder}});
    return;
  }
  std::string path = join(folder, event.name);
  bool is_dir = event.mask & IN_ISDIR;
  if (event.mask & IN_CREATE) {
    out.push_back(WatchEvent{WatchKind::Create, ModifyKind::Any, {path}});
    if (is_dir) {
      std::vector<WatchEvent> found;
      add_tree(path, false, &found);
      for (auto& e : found) out.push_back(std::move(e));
    }
  } else if (event.mask & IN_MOVED_TO) {
    out.push_back(WatchEvent{WatchKind::Modify, ModifyKind::Name, {path}});
    if (is_dir) add_tree(path, false, nullptr);
  } else if (event.mask & IN_MOVED_FROM) {
    out.push_back(WatchEvent{WatchKind::Modify, ModifyKind::Name, {path}});
    // The folder now lives elsewhere (or under a new name that IN_MOVED_TO watches
    // afresh): its old watches would report with stale paths.
    if (is_dir) forget_tree(path);
  } else if (event.mask & IN_DELETE) {
    out.push_back(WatchEvent{WatchKind::Remove, ModifyKind::Any, {path}});
  } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
    out.push_back(WatchEvent{WatchKind::Modify, ModifyKind::Any, {path}});
  }
}

bool InotifyWatcher::Shared::deliver(const WatchDelivery& delivery) {
  std::lock_guard guard(deliver_mutex);
  if (stopped) return false;
  handler(delivery);
  return true;
}

bool InotifyWatcher::Shared::pause_after_error(std::chrono::milliseconds& pause) {
  // The watches stay in place: after the pause the thread reads on. The pause grows
  // while the failure lasts so that a lasting one does not spin.
  const auto until = std::chrono::steady_clock::now() + pause;
  pause = std::min(pause * 2, kLongestPause);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard guard(deliver_mutex);
      if (stopped) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void InotifyWatcher::Shared::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  std::vector<WatchDelivery> deliveries;
  std::chrono::milliseconds pause = kFirstPause;
  // A failing poll or read is reported and the watch goes on: ending the thread would
  // leave a watcher in place that never sees a change again.
  auto failed = [&](int error) { return deliver(std::unexpected(system_text(error))) && pause_after_error(pause); };
  for (;;) {
    pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (!failed(errno)) return;
      continue;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      if (!failed(EIO)) return;
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    // Events come in bursts (a download makes, writes and renames each file): read them
    // a moment later, together, rather than wake for each one, which the writer pays too.
    if (::poll(&fds[1], 1, static_cast<int>(kGather.count())) > 0) return;
    ssize_t length = ::read(inotify_fd.get(), buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (!failed(errno)) return;
      continue;
    }
    pause = kFirstPause;
    deliveries.clear();
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      translate(*event, deliveries);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    for (const auto& delivery : deliveries)
      if (!deliver(delivery)) return;
  }
}

std::expected<std::unique_ptr<InotifyWatcher>, std::string> InotifyWatcher::create(WatchHandler handler,
                                                                                   AddWatchCall add_watch) {
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->add_watch = add_watch ? std::move(add_watch) : AddWatchCall(::inotify_add_watch);
  shared->inotify_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!shared->inotify_fd.valid()) return std::unexpected(system_text(errno));
  shared->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared->wake_fd.valid()) return std::unexpected(system_text(errno));
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(shared)));
}

std::expected<void, std::string> InotifyWatcher::watch(const std::filesystem::path& root) {
  if (m_thread.joinable()) return std::unexpected(std::string("already watching"));
  std::string folder = root.native();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  m_shared->root = folder;
  if (int error = m_shared->add_tree(folder, true, nullptr); error != 0) return std::unexpected(system_text(error));
  {
    // The root's watch is the first one made; the folder it is on is the one the path
    // leads to now (a replacement within this instant shows at the caller's next look).
    std::lock_guard guard(m_shared->map_mutex);
    auto it = m_shared->watch_of.find(folder);
    if (it != m_shared->watch_of.end()) m_shared->root_wd = it->second;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) m_shared->root_id = FolderId{info.st_dev, info.st_ino};
  try {
    m_thread = std::thread([shared = m_shared] { shared->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::optional<FolderId> InotifyWatcher::watched_root() const {
  if (m_shared->root_gone) return std::nullopt;
  return m_shared->root_id;
}

std::size_t InotifyWatcher::watched_folders() const {
  std::lock_guard guard(m_shared->map_mutex);
  return m_shared->folder_of.size();
}

InotifyWatcher::~InotifyWatcher() {
  {
    std::lock_guard guard(m_shared->deliver_mutex);
    m_shared->stopped = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(m_shared->wake_fd.get(), &one, sizeof one);
  // The thread keeps its own reference to the shared part and ends by itself.
  if (m_thread.joinable()) m_thread.detach();
}

std::expected<std::unique_ptr<FolderWatch>, std::string> InotifyBackend::create(WatchHandler handler) {
  auto created = InotifyWatcher::create(std::move(handler));
  if (!created) return std::unexpected(created.error());
  return std::unique_ptr<FolderWatch>(std::move(*created));
}

} // namespace lodera::platform
