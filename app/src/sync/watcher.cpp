#include "sync/watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "composition/app_state.hpp"
#include "core/app_handle.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "sync/ignore.hpp"

namespace lodera::sync {

namespace {

bool ignored(std::string_view name) {
  if (json::is_valid_utf8(name)) return is_ignored_name(name);
  return is_ignored_name(lossy_utf8(name));
}

// Whether a change at `path` concerns something the system synchronises: none of its
// names below `root` is ignored, since a pass neither sends an ignored name nor looks
// inside an ignored folder (the program's own ".lodera" files and folders among them).
// A path that is not below the root is judged by its last name alone.
bool counts(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string_view base = root.native();
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  std::string_view name = path.native();
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  std::string_view below;
  if (!base.empty() && name.size() > base.size() && name.starts_with(base) &&
      (base.back() == '/' || name[base.size()] == '/'))
    below = name.substr(base.size());
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") return false;
  for (std::size_t at = 0; at < below.size();) {
    const std::size_t end = std::min(below.find('/', at), below.size());
    if (end > at && ignored(below.substr(at, end - at))) return false;
    at = end + 1;
  }
  return !ignored(name);
}

} // namespace

void on_watch_event(AppHandle& app, const std::filesystem::path& root, const WatchDelivery& delivery) {
  if (!delivery) return;
  const auto& event = *delivery;
  switch (event.kind) {
  case WatchKind::Any:
  case WatchKind::Access:
  case WatchKind::Other: return;
  case WatchKind::Modify:
    if (event.modify == ModifyKind::Metadata) return;
    break;
  case WatchKind::Create:
  case WatchKind::Remove: break;
  }
  for (const auto& path : event.paths) {
    if (counts(root, path)) {
      app.state<AppState>().mark_pending();
      return;
    }
  }
}

namespace {

// Puts `replacement` in the slot unless a later request got there first; the watcher
// that leaves the slot (or the refused one) is destroyed after the lock is released.
void install_watcher(AppState& state, std::uint64_t request, std::unique_ptr<FolderWatcher> replacement) {
  {
    auto held = state.watcher.lock();
    if (request > state.watch_installed) {
      state.watch_installed = request;
      std::swap(*held, replacement);
    }
  }
  replacement.reset();
}

// A running watch of `root`, or the failure text. Built with no lock held: setting it up
// walks the whole folder.
std::expected<std::unique_ptr<FolderWatcher>, std::string> build_watcher(AppHandle& app,
                                                                         const std::filesystem::path& root) {
  auto created =
      app.watch_backend().create([&app, root](const WatchDelivery& delivery) { on_watch_event(app, root, delivery); });
  if (!created) return std::unexpected("surveillance du dossier local : " + created.error());
  if (auto watching = (*created)->watch(root); !watching) {
    created->reset();
    return std::unexpected("surveillance de " + root.string() + " : " + watching.error());
  }
  return std::make_unique<FolderWatcher>(std::move(*created), root);
}

// Whether `root` still leads to the folder that `watched` names.
bool still_there(const std::filesystem::path& root, const std::optional<FolderId>& watched) {
  if (!watched) return false;
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return false;
  return FolderId{info.st_dev, info.st_ino} == *watched;
}

} // namespace

void start_watcher(AppHandle& app) {
  AppState& state = app.state<AppState>();
  std::optional<std::filesystem::path> root;
  std::uint64_t request = 0;
  {
    auto settings = state.settings.lock();
    root = settings->syncRoot;
    request = state.watch_requests.fetch_add(1) + 1;
  }
  if (!root) {
    install_watcher(state, request, nullptr);
    return;
  }
  auto built = build_watcher(app, *root);
  if (built) {
    install_watcher(state, request, std::move(*built));
    return;
  }
  log::warn(log::target::watcher, "dossier local non surveillé ({}) — repli sur le sondage", built.error());
  install_watcher(state, request, nullptr);
}

void rearm_watcher(AppHandle& app) {
  AppState& state = app.state<AppState>();
  // What the slot holds is known by the number of the request that put it there.
  std::uint64_t slot = 0;
  std::filesystem::path root;
  std::optional<FolderId> watched;
  bool logged = false;
  {
    auto held = state.watcher.lock();
    if (!*held) return;
    slot = state.watch_installed;
    root = (*held)->root();
    watched = (*held)->watched_root();
    logged = (*held)->loss_logged;
  }
  if (still_there(root, watched)) return;
  if (!logged) {
    log::warn(log::target::watcher,
              "surveillance de {} perdue (dossier démonté, supprimé ou remplacé) — reprise dès qu'il sera de "
              "nouveau là",
              root.string());
    auto held = state.watcher.lock();
    if (*held && state.watch_installed == slot) (*held)->loss_logged = true;
  }
  std::uint64_t request = 0;
  {
    auto settings = state.settings.lock();
    if (settings->syncRoot != root) return;
    request = state.watch_requests.fetch_add(1) + 1;
  }
  auto built = build_watcher(app, root);
  if (!built) return;
  // Installed only over the lost watch: a start or a stop since then has the last word.
  std::unique_ptr<FolderWatcher> leaving = std::move(*built);
  bool installed = false;
  {
    auto held = state.watcher.lock();
    if (state.watch_installed == slot) {
      state.watch_installed = request;
      std::swap(*held, leaving);
      installed = true;
    }
  }
  leaving.reset();
  // Changes made while the folder was not watched were not seen.
  if (installed) state.mark_pending();
}

void stop_watcher(AppState& state) {
  std::uint64_t request = 0;
  {
    auto settings = state.settings.lock();
    request = state.watch_requests.fetch_add(1) + 1;
  }
  install_watcher(state, request, nullptr);
}

} // namespace lodera::sync
