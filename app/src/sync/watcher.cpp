#include "sync/watcher.hpp"

#include <array>

#include "config/strict_json.hpp"
#include "core/app_handle.hpp"
#include "composition/app_state.hpp"
#include "core/log.hpp"

namespace lodera::sync {

namespace {

bool equals_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 5> kLitterNames = {".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db",
                                                           "desktop.ini"};
constexpr std::array<std::string_view, 3> kLitterPrefixes = {"._", "~$", ".~lock."};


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

bool is_ignored_name(std::string_view name) {
  if (name.starts_with(".lodera")) return true;
  if (name.ends_with(".lodera-part")) return true;
  for (auto litter : kLitterNames)
    if (equals_ascii_fold(name, litter)) return true;
  for (auto prefix : kLitterPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

void on_watch_event(AppHandle& app, const WatchDelivery& delivery) {
  if (!delivery) return;
  const auto& event = *delivery;
  switch (event.kind) {
  case WatchKind::Any:
  case WatchKind::Access:
  case WatchKind::Other:
    return;
  case WatchKind::Modify:
    if (event.modify == ModifyKind::Metadata) return;
    break;
  case WatchKind::Create:
  case WatchKind::Remove:
    break;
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
