#pragma once
// The commands that configure and observe the synchronisation. Those that change what
// the mirror is bound to (the folder, the zone, the WebDAV address) claim `running` and
// empty the state table before the change is stored, because the rows describe the
// former binding; then they start one resync.

#include <filesystem>
#include <optional>
#include <string>

#include "commands/session.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "sync/events.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::commands {

// Same folder when their components are equal, empty ones (a trailing separator) aside.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

Result<SessionInfo> set_sync_root(AppHandle& app, AppState& state, const std::filesystem::path& path, bool adopt);
Result<SessionInfo> set_sync_zone(AppHandle& app, AppState& state, const std::string& path);
Result<void> set_zone_writable(AppHandle& app, AppState& state, const std::string& path, std::optional<bool> writable);
Result<SessionInfo> set_notifications(AppHandle& app, AppState& state, bool enabled);
Result<SessionInfo> set_hosts(AppHandle& app, AppState& state, std::string_view webdav_url, std::string_view app_url);
Result<void> reveal_sync_root(AppHandle& app, AppState& state);
sync::SyncStatus get_sync_status(AppState& state);

} // namespace lodera::commands
