/*
 * Moves the program from one space to another, or to none. switch_space and disconnect pick the
 * target and build its client from a copy of the settings, then hand both to activate_space, which
 * claims `running`, opens the new database, installs the settings and only then swaps the handles
 * and restarts the watcher. The steps that can refuse come before the swaps, so a refusal leaves
 * the former space in place. Each lock covers its own step alone; the claim is what holds the
 * steps together.
 */
#include "commands/activation.hpp"

#include "composition/app_state.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "config/settings_writer.hpp"
#include "core/log.hpp"
#include "state/state_db.hpp"
#include "sync/run.hpp"
#include "sync/watcher.hpp"

namespace lodera::commands {

namespace {

// The settings fields that belong to a space; deviceName and notifications belong to
// the computer and stay.
void write_space(config::Settings& settings, config::Space&& space) {
  // A field added to config::Space has to be carried over here too, or the former space's value
  // would stay in force after a switch.
  settings.spaceId = std::move(space.id);
  settings.spaceKind = space.kind;
  settings.org = std::move(space.org);
  settings.orgId = std::move(space.orgId);
  settings.username = std::move(space.username);
  settings.webdavUrl = std::move(space.webdavUrl);
  settings.appUrl = std::move(space.appUrl);
  settings.syncRoot = std::move(space.syncRoot);
  settings.syncZone = std::move(space.syncZone);
  settings.forcedWritable = std::move(space.forcedWritable);
  settings.forcedReadonly = std::move(space.forcedReadonly);
  settings.spaceDb = std::move(space.db);
}

// Steps under the `settings` lock: the previous space to `dormant`, the new one out of
// it and into the fields, then the file. A failed write puts the record back.
Result<void> install_settings(AppHandle& app, AppState& state, config::Space&& space, Previous keep) {
  // Held from the copy to the end of the write, so no other holder of the lock sees fields the
  // file lacks, and the rollback cannot erase someone else's change.
  auto held = state.settings.lock();
  config::Settings before = *held;
  auto previous = config::active_space_record(*held);
  std::string id = space.id;
  // With A active and dormant [B, C], activating B gives [B, C, A] here and [C, A] after the
  // erase; with Drop it ends as [C]. Activating A again adds nothing, so a space is never both
  // active and dormant.
  if (keep == Previous::Keep && previous && previous->id != id) held->dormant.push_back(std::move(*previous));
  std::erase_if(held->dormant, [&id](const config::Space& dormant) { return dormant.id == id; });
  write_space(*held, std::move(space));
  auto saved = config::save_settings_locked(state, app.known_folders(), *held);
  if (!saved) *held = std::move(before);
  return saved;
}

} // namespace

AppError sync_busy() { return AppError::other(std::string(kSyncBusyText)); }

Result<SessionInfo> activate_space(AppHandle& app, AppState& state, config::Space space,
                                   std::optional<webdav::DavClient> client, Previous previous) {
  auto claim = RunningClaim::try_claim(state.running);
  if (!claim) return fail(sync_busy());

  auto data_dir = app_config_dir(app.known_folders());
  if (!data_dir) return fail(AppError::other(fmt::format("dossier de données introuvable : {}", data_dir.error())));
  // Opened before `settings` is taken, so that lock is never held across the opening.
  auto connection = state::open_state_db(*data_dir / space.db);
  if (!connection) return fail(connection.error());
  state::StateDb db(std::move(*connection));

  if (auto installed = install_settings(app, state, std::move(space), previous); !installed)
    return fail(installed.error());
  // Only now: a failure above leaves the former space whole, its folder still watched.
  sync::stop_watcher(state);
  {
    // The swap leaves the former handle in `db`, which is destroyed when the function returns,
    // after this lock is released.
    auto held = state.state_db.lock();
    std::swap(*held, db);
  }
  {
    // An empty client is swapped in like any other: the space is then active but not connected,
    // and the former space's client is not left behind.
    auto held = state.dav_client.lock();
    std::swap(*held, client);
  }
  // These values described the former space. They are reset while the claim is still held, so the
  // next run to take it starts from blank ones.
  state.pending.exchange(false);
  *state.status.lock() = sync::SyncStatus{};
  *state.alerts.lock() = sync::AlertState{};
  // Given up before the resync is spawned, because a run needs `running` for itself.
  claim->release();

  SessionInfo session = session_snapshot(state);
  sync::start_watcher(app);
  sync::spawn_resync(app);
  return session;
}

// Two different absences: a store that fails gives an outer error, while a store without this key
// succeeds with an empty optional, turned here into not_connected.
Result<std::string> space_token(CredentialStore& store, std::string_view key) {
  auto token = auth::read_token(store, key);
  if (!token) return fail(token.error());
  if (!*token) return fail(AppError::not_connected());
  return std::move(**token);
}

Result<SessionInfo> switch_space(AppHandle& app, AppState& state, const std::string& id) {
  config::Settings settings = config::settings_snapshot(state.settings);
  // Answered before any claim, so asking for the space already active succeeds even during a run.
  if (settings.spaceId && *settings.spaceId == id) return session_snapshot(state);
  auto found = std::ranges::find_if(settings.dormant, [&id](const config::Space& space) { return space.id == id; });
  if (found == settings.dormant.end()) return fail(AppError::not_found());
  config::Space space = *found;

  std::optional<webdav::DavClient> client;
  // Neither a missing token nor a client that cannot be built stops the switch: `client` stays
  // empty and the space is activated without a connection.
  if (auto token = space_token(app.credentials(), id)) {
    if (auto built = webdav::build_dav_client(space.webdavUrl, space.username, std::move(*token)))
      client = std::move(*built);
  } else {
    log::warn(log::target::commands, "espace {} sans jeton dans le trousseau", id);
  }
  return activate_space(app, state, std::move(space), std::move(client));
}

Result<SessionInfo> disconnect(AppHandle& app, AppState& state) {
  config::Settings settings = config::settings_snapshot(state.settings);
  if (settings.spaceId) {
    auto entry = auth::credential_entry(app.credentials(), *settings.spaceId);
    if (!entry) return fail(auth::keychain_error(entry.error()));
    // An entry that is already gone counts as removed, so disconnecting works for a space that had
    // no token. Other failures return here, before the settings are touched.
    if (auto removed = entry->remove(); !removed && !removed.error().no_entry)
      return fail(auth::keychain_error(removed.error()));
  }

  // Read again, since no settings lock was held during the credential store call and the dormant
  // list may have changed.
  settings = config::settings_snapshot(state.settings);
  if (!settings.dormant.empty()) {
    // install_settings appends at the end, so the front is the space that has been dormant
    // longest.
    config::Space next = settings.dormant.front();
    std::optional<webdav::DavClient> client;
    if (auto token = space_token(app.credentials(), next.id)) {
      if (auto built = webdav::build_dav_client(next.webdavUrl, next.username, std::move(*token)))
        client = std::move(*built);
    }
    return activate_space(app, state, std::move(next), std::move(client), Previous::Drop);
  }

  auto cleared = config::update_settings(state, app.known_folders(), [](config::Settings& held) -> Result<void> {
    held.username.reset();
    held.org.reset();
    held.spaceId.reset();
    held.spaceKind.reset();
    held.orgId.reset();
    return {};
  });
  // A failed update returns while the client and the watcher are still in place, matching the
  // settings that were not changed.
  if (!cleared) return fail(cleared.error());
  state.dav_client.lock()->reset();
  // No event: the next run publishes the disabled status itself.
  *state.status.lock() = sync::SyncStatus{};
  sync::stop_watcher(state);
  return session_snapshot(state);
}

} // namespace lodera::commands
