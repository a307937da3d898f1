#pragma once
// Making a space the active one, as one guarded step shared by every road that changes
// the space (connecting, `switch_space`, `disconnect` onto a remaining space): the
// settings and their file, the state database handle, the WebDAV client, the watcher, the
// sync status and the failure-alert memory change together, under the `running` claim.

#include <optional>
#include <string>
#include <string_view>

#include "commands/session.hpp"
#include "config/settings.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "webdav/client.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::commands {

// The refusal of every change that needs `running` while a run or another change holds it.
inline constexpr std::string_view kSyncBusyText = "Une synchronisation est en cours. Réessayez dans un instant.";
AppError sync_busy();

// What becomes of the space that was active: kept at the end of `dormant` (a switch, a
// new connection) or dropped (a disconnection, whose token is already gone).
enum class Previous : bool { Keep, Drop };

// Makes `space` active with `client` (built from the space's own address, user name and
// token), or not connected without one. The previous active space goes to the end of
// `dormant` when it differs and `previous` keeps it; "settings.json" is written here. Refused with `sync_busy`
// while `running` is taken. When the settings cannot be written, the record in memory is
// put back as it was, so settings, database and client always belong to one space, and
// the watcher keeps watching the folder it watched.
Result<SessionInfo> activate_space(AppHandle& app, AppState& state, config::Space space,
                                   std::optional<webdav::DavClient> client, Previous previous = Previous::Keep);

// The access token stored for the space key; `NotConnected` when there is none, the
// store's `Keychain` error when it fails.
Result<std::string> space_token(CredentialStore& store, std::string_view key);

// The command: activates the dormant space `id` (with its stored token when there is one).
Result<SessionInfo> switch_space(AppHandle& app, AppState& state, const std::string& id);

// The command: forgets the active space's token, then activates the first dormant space,
// or, with none left, leaves the program not connected.
Result<SessionInfo> disconnect(AppHandle& app, AppState& state);

} // namespace lodera::commands
