#pragma once
// Connecting an account: a user name and an access token, typed by the user or handed
// back by the browser pairing, become an active, connected space. The token is proved
// against the WebDAV store before anything is stored.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "auth/pairing.hpp"
#include "commands/session.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::commands {

// The key of a new space: the fingerprint of "{appUrl}|{username}|{org id, else token}".
std::string space_key(std::string_view app_url, std::string_view username, std::string_view org_id_or_token);

// Proves the token (PROPFIND of "/"), asks the service which space it opens, finds the
// space among the known ones or makes a new key, stores the token under that key, then
// activates the space.
Result<SessionInfo> connect_space(AppHandle& app, AppState& state, const std::string& webdav_url,
                                  const std::string& app_url, const std::string& username, const std::string& token,
                                  const std::optional<std::string>& org);

// The command with a typed e-mail address and token.
Result<SessionInfo> connect_with_token(AppHandle& app, AppState& state, std::string_view username,
                                       std::string_view token);

// The command that pairs through the system browser; the program always waits
// `auth::pairing_wait()`, PAIRING_TIMEOUT (tests pass a shorter wait).
Result<SessionInfo> connect_with_browser(AppHandle& app, AppState& state,
                                         std::chrono::milliseconds timeout = auth::pairing_wait());

} // namespace lodera::commands
