/*
 * Writes the user's choices into the settings through `config::update_settings`, each as a lambda
 * that edits the stored settings in place. When the new value no longer fits the rows of the state
 * table, the lambda first goes through `claim_and_clear` and returns its error before touching a
 * setting. The claim itself lives in the calling function, outside the lambda, so it also covers
 * the work that follows the write. Zone overrides and notifications leave the rows alone and
 * therefore need no claim.
 */
#include "commands/sync_config.hpp"

#include "composition/app_state.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "commands/activation.hpp"
#include "commands/tray.hpp"
#include "config/settings_writer.hpp"
#include "state/state_db.hpp"
#include "sync/owner.hpp"
#include "sync/run.hpp"
#include "sync/watcher.hpp"
#include "webdav/client.hpp"

namespace lodera::commands {

namespace {

// A path ending in a separator iterates with an empty last part, which is dropped here: "vault/"
// and "vault" both give one component. The comparison is by text only, so links and ".." are not
// resolved.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Under the `settings` lock, for a change of binding: claims `running` (held by the
// caller until the change is written) and empties the rows of the former binding.
Result<void> claim_and_clear(AppState& state, std::optional<RunningClaim>& claim) {
  // Fails at once, without waiting, when a run or another change of binding holds the flag; no row
  // has been touched by then.
  auto taken = RunningClaim::try_claim(state.running);
  if (!taken) return fail(sync_busy());
  // Built in place because `RunningClaim` can be moved into a new object but not assigned.
  claim.emplace(std::move(*taken));
  if (auto cleared = state::clear_entries(state::state_db_handle(state)); !cleared) {
    // Gives `running` back here, so a failed emptying does not block runs while the caller
    // unwinds.
    claim.reset();
    return cleared;
  }
  return {};
}

// Makes addresses comparable: "dav//" and "dav" are the same text afterwards. Text made only of
// slashes becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

} // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// Binds the mirror to `path`. With `adopt` the acceptance check is skipped, the rows are emptied
// and the marker found in the folder is removed.
Result<SessionInfo> set_sync_root(AppHandle& app, AppState& state, const std::filesystem::path& path, bool adopt) {
  if (!adopt) {
    if (auto accepted = sync::check_folder_choice(state, path); !accepted) return fail(accepted.error());
  }
  // A folder without its marker (or about to lose it) is taken afresh even when it is the
  // stored one: its rows would make every pass refuse it, the very state re-choosing is
  // the way out of.
  std::error_code marker_error;
  (void)std::filesystem::symlink_status(path / sync::kOwnerMarkerName, marker_error);
  // Only a definite "not there" counts. Another error, such as a refused permission, leaves this
  // false, and since links are not followed a dangling link counts as a marker.
  const bool unmarked = marker_error == std::errc::no_such_file_or_directory;
  std::optional<RunningClaim> claim;
  auto stored = config::update_settings(state, app.known_folders(), [&](config::Settings& settings) -> Result<void> {
    // Choosing the stored folder again, even spelled with a trailing separator, keeps its rows and
    // takes no claim as long as the marker is there and `adopt` is off.
    if (!settings.syncRoot || !same_folder(*settings.syncRoot, path) || adopt || unmarked) {
      if (auto cleared = claim_and_clear(state, claim); !cleared) return cleared;
    }
    settings.syncRoot = path;
    return {};
  });
  if (!stored) return fail(stored.error());
  // Runs with the claim still held, since `adopt` always takes it above, so no pass that needs
  // `running` can start between the new setting and the removal of the marker.
  if (adopt) {
    std::filesystem::path marker = path / sync::kOwnerMarkerName;
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(AppError::other(fmt::format("suppression de {} : {}", marker.string(), ec.message())));
  }
  // Released before the resync is spawned, because a sync run needs the same flag.
  claim.reset();
  SessionInfo session = session_snapshot(state);
  sync::start_watcher(app);
  sync::spawn_resync(app);
  return session;
}

Result<SessionInfo> set_sync_zone(AppHandle& app, AppState& state, const std::string& path) {
  std::optional<RunningClaim> claim;
  auto stored = config::update_settings(state, app.known_folders(), [&](config::Settings& settings) -> Result<void> {
    // Compared as exact text, unlike the folder: "/A" and "/A/" count as two zones and empty the
    // rows.
    if (!settings.syncZone || *settings.syncZone != path) {
      if (auto cleared = claim_and_clear(state, claim); !cleared) return cleared;
    }
    settings.syncZone = path;
    return {};
  });
  // Both outcomes of the update are behind us, so one release serves the error return and the
  // resync alike.
  claim.reset();
  if (!stored) return fail(stored.error());
  SessionInfo session = session_snapshot(state);
  sync::spawn_resync(app);
  return session;
}

// Sets one of three states: forced writable, forced read-only, or no override when `writable` is
// empty. Erasing from both lists first keeps a path in at most one of them, and only once.
Result<void> set_zone_writable(AppHandle& app, AppState& state, const std::string& path, std::optional<bool> writable) {
  return config::update_settings(state, app.known_folders(), [&](config::Settings& settings) -> Result<void> {
    std::erase(settings.forcedWritable, path);
    std::erase(settings.forcedReadonly, path);
    if (writable) (*writable ? settings.forcedWritable : settings.forcedReadonly).push_back(path);
    return {};
  });
}

Result<SessionInfo> set_notifications(AppHandle& app, AppState& state, bool enabled) {
  auto stored = config::update_settings(state, app.known_folders(), [&](config::Settings& settings) -> Result<void> {
    settings.notifications = enabled;
    return {};
  });
  if (!stored) return fail(stored.error());
  return session_snapshot(state);
}

// Only a changed WebDAV address empties the rows; a new `app_url` alone is stored without a claim.
Result<SessionInfo> set_hosts(AppHandle& app, AppState& state, std::string_view webdav_url, std::string_view app_url) {
  const std::string new_webdav = without_trailing_slashes(webdav_url);
  const std::string new_app = without_trailing_slashes(app_url);
  std::optional<RunningClaim> claim;
  auto stored = config::update_settings(state, app.known_folders(), [&](config::Settings& settings) -> Result<void> {
    // The rows are emptied before the new address is stored, so the address is never
    // stored beside rows of the former server.
    if (new_webdav != settings.webdavUrl) {
      if (auto cleared = claim_and_clear(state, claim); !cleared) return cleared;
    }
    settings.webdavUrl = new_webdav;
    settings.appUrl = new_app;
    return {};
  });
  if (!stored) return fail(stored.error());

  // Read back after the update, so the client below is built from the address as stored.
  const config::Settings settings = config::settings_snapshot(state.settings);
  if (settings.username && settings.spaceId) {
    auto token = auth::read_token(app.credentials(), *settings.spaceId);
    if (!token) return fail(token.error());
    if (*token) {
      auto client = webdav::build_dav_client(settings.webdavUrl, *settings.username, std::move(**token));
      if (!client) return fail(client.error());
      std::optional<webdav::DavClient> replacement = std::move(*client);
      // The lock lasts for this statement only. The former client moves into `replacement` and is
      // destroyed after the lock is gone.
      std::swap(*state.dav_client.lock(), replacement);
    }
  }
  // Held until here when the address changed, so no run starts with the new address and the former
  // client.
  claim.reset();
  SessionInfo session = session_snapshot(state);
  sync::spawn_resync(app);
  return session;
}

Result<void> reveal_sync_root(AppHandle& app, AppState& state) { return open_vault_folder(app, state); }

sync::SyncStatus get_sync_status(AppState& state) { return sync::sync_status_snapshot(state); }

} // namespace lodera::commands
