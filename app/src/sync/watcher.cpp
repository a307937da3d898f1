#include "sync/watcher.hpp"

#include <array>

#include "composition/app_state.hpp"
#include "core/app_handle.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "sync/ignore.hpp"

namespace lodera::sync {

namespace {

bool counts(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string_view name = native;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") return false;
  if (json::is_valid_utf8(name)) return !is_ignored_name(name);
  return !is_ignored_name(lossy_utf8(name));
}

} // namespace

void on_watch_event(AppHandle& app, const WatchDelivery& delivery) {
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
    if (counts(path)) {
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
  // The watch is built with no lock held: setting it up walks the whole folder.
  std::string failure;
  auto created = app.watch_backend().create([&app](const WatchDelivery& delivery) { on_watch_event(app, delivery); });
  if (!created) {
    failure = "surveillance du dossier local : " + created.error();
  } else if (auto watching = (*created)->watch(*root); !watching) {
    created->reset();
    failure = "surveillance de " + root->string() + " : " + watching.error();
  } else {
    install_watcher(state, request, std::make_unique<FolderWatcher>(std::move(*created)));
    return;
  }
  log::warn(log::target::watcher, "dossier local non surveillé ({}) — repli sur le sondage", failure);
  install_watcher(state, request, nullptr);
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
