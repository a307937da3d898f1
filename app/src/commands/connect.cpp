/*
 * Turns a user name and a token into an active space. Two entry points gather the pair, one from
 * typed text and one through a browser round trip, and both hand it to `connect_space` with the
 * hosts of a settings snapshot. The order there matters: the probe, the service's description, the
 * choice of the key, the credential store, then the activation. A refused token therefore leaves
 * nothing behind, and a space is activated only once its token is stored.
 */
#include "commands/connect.hpp"

#include "composition/app_state.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "cloud/client.hpp"
#include "commands/activation.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/owner.hpp"
#include "webdav/client.hpp"

namespace lodera::commands {

namespace {

// An unknown kind is logged and left unset; it does not stop the connection.
std::optional<config::SpaceKind> space_kind_of(const std::string& text) {
  if (text == "family") return config::SpaceKind::Family;
  if (text == "business") return config::SpaceKind::Business;
  log::info(log::target::commands, "nature d'espace inconnue : {}", text);
  return std::nullopt;
}

// What the service says of the space the token opens; none on any failure.
std::optional<cloud::SpaceInfo> ask_space(const std::string& app_url, const std::string& token) {
  auto client = cloud::build_cloud_client(app_url, token);
  if (!client) return std::nullopt;
  auto info = cloud::post_action<cloud::SpaceInfo>(*client, cloud::action_body("space"));
  if (!info) return std::nullopt;
  return std::move(*info);
}

} // namespace

// With an org id the key survives a change of token; with the token in its place, another token
// gives another key. URL "A", user "ana" and id "7" are hashed as "A|ana|7".
std::string space_key(std::string_view app_url, std::string_view username, std::string_view org_id_or_token) {
  return sync::fingerprint(fmt::format("{}|{}|{}", app_url, username, org_id_or_token));
}

Result<SessionInfo> connect_space(AppHandle& app, AppState& state, const std::string& webdav_url,
                                  const std::string& app_url, const std::string& username, const std::string& token,
                                  const std::optional<std::string>& org) {
  const config::Settings known = config::settings_snapshot(state.settings);
  auto client = webdav::build_dav_client(webdav_url, username, token);
  if (!client) return fail(client.error());
  // The only proof that the user name and token are accepted; nothing is stored before.
  if (auto probed = webdav::dav_probe(*client); !probed) return fail(probed.error());

  // No answer is not an error: the space then connects without kind or org id, under the name
  // passed in `org`.
  std::optional<cloud::SpaceInfo> info = ask_space(app_url, token);
  std::optional<std::string> org_id;
  std::optional<config::SpaceKind> kind;
  std::optional<std::string> org_name = org;
  if (info) {
    org_id = info->id;
    kind = space_kind_of(info->kind);
    if (info->name) org_name = info->name;
  }

  std::vector<config::Space> spaces = config::collect_spaces(known);
  auto found = std::ranges::find_if(spaces, [&](const config::Space& space) {
    // Without an org id on both sides nothing matches. The WebDAV address is not compared, so a
    // known space may come back with a new one.
    return org_id && space.orgId && space.username == username && space.appUrl == app_url && *space.orgId == *org_id;
  });

  config::Space space;
  if (found != spaces.end()) {
    // Keeps the known record's id and database name, so its sync state is found again. `spaces` is
    // a local copy, so it can be moved from.
    space = std::move(*found);
  } else {
    // The database name follows the key: id "1a2b" gives "state-1a2b.db".
    space.id = space_key(app_url, username, org_id ? *org_id : token);
    space.db = fmt::format("state-{}.db", space.id);
  }
  space.kind = kind;
  space.org = std::move(org_name);
  space.orgId = std::move(org_id);
  space.username = username;
  space.webdavUrl = webdav_url;
  space.appUrl = app_url;

  // The entry is named by the space's id, so this comes after the id is settled. A failure here
  // returns before activation.
  auto entry = auth::credential_entry(app.credentials(), space.id);
  if (!entry) return fail(auth::keychain_error(entry.error()));
  if (auto written = entry->write(token); !written) return fail(auth::keychain_error(written.error()));

  return activate_space(app, state, std::move(space), std::move(*client));
}

Result<SessionInfo> connect_with_token(AppHandle& app, AppState& state, std::string_view username,
                                       std::string_view token) {
  std::string user(trim_white_space(username));
  std::string secret(trim_white_space(token));
  // Tested after trimming, so input of white space alone is refused before any request.
  if (user.empty() || secret.empty()) return fail(AppError::other("Renseignez votre e-mail et votre jeton."));
  const config::Settings settings = config::settings_snapshot(state.settings);
  auto connected = connect_space(app, state, settings.webdavUrl, settings.appUrl, user, secret, std::nullopt);
  // `connect_space` reads the token by reference, so the wipe waits for its return.
  auth::wipe(secret);
  return connected;
}

Result<SessionInfo> connect_with_browser(AppHandle& app, AppState& state, std::chrono::milliseconds timeout) {
  const config::Settings settings = config::settings_snapshot(state.settings);
  // Started before the address is built, because the address carries its port.
  auto listener = auth::PairingListener::start();
  if (!listener) return fail(AppError::other(fmt::format("écoute locale impossible : {}", listener.error())));
  // The same value goes into the address and to the wait, which needs it to judge the callback.
  auto expected_state = auth::draw_state_token();
  if (!expected_state) return fail(expected_state.error());
  std::string address =
      auth::invitation_url(settings.appUrl, (*listener)->port(), *expected_state, settings.deviceName);
  if (auto opened = app.opener().open_url(address); !opened)
    return fail(AppError::other(fmt::format("ouverture du navigateur : {}", opened.error())));

  Result<auth::BrowserCallback> callback = fail(AppError::other("appairage interrompu"));
  try {
    callback = auth::wait_for_browser_callback(std::move(*listener), *expected_state, timeout);
  } catch (const std::exception& e) {
    return fail(AppError::other(fmt::format("appairage interrompu : {}", e.what())));
  }
  if (!callback) return fail(callback.error());
  auto connected = connect_space(app, state, settings.webdavUrl, settings.appUrl, callback->username, callback->token,
                                 callback->org);
  auth::wipe(callback->token);
  return connected;
}

} // namespace lodera::commands
