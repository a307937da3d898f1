/*
 * Brings the application up in a fixed order: settings, state database, shared state, session,
 * tray, watcher and sync loop. `setup_app` reaches the outside through `SetupServices`, whose
 * defaults are built here. A failure to restore the session is only logged, while one in the
 * database or the tray ends the start.
 */
#include "composition/startup.hpp"

#include <memory>

#include "auth/credentials.hpp"
#include "commands/files.hpp"
#include "core/log.hpp"
#include "state/state_db.hpp"
#include "sync/run.hpp"
#include "sync/watcher.hpp"
#include "webdav/client.hpp"

namespace lodera {

// The token reader keeps a reference to `store`, which must outlive the returned services.
SessionServices default_session_services(CredentialStore& store) {
  SessionServices services;
  services.read_token = [&store](std::string_view space_id) { return auth::read_token(store, space_id); };
  services.build_dav_client = [](std::string_view url, std::string username, std::string token) {
    return webdav::build_dav_client(url, std::move(username), std::move(token));
  };
  return services;
}

// Each early return leaves `dav_client` as it was, so the program starts without a connection
// instead of failing.
void restore_session(AppState& state, const SessionServices& services) {
  config::Settings settings = config::settings_snapshot(state.settings);
  // No account is an ordinary state and is not logged; an account without a space is, because the
  // token is looked up by space id.
  if (!settings.username) return;
  if (!settings.spaceId) {
    log::error(log::target::commands, "compte sans espace : jeton introuvable");
    return;
  }
  auto token = services.read_token(*settings.spaceId);
  if (!token) {
    log::error(log::target::commands, "trousseau inaccessible : {}", token.error().message());
    return;
  }
  // The outer result tells whether the store could be read, the inner optional whether it held a
  // token.
  if (!*token) {
    log::info(log::target::commands, "aucun jeton dans le trousseau pour l'espace {}", *settings.spaceId);
    return;
  }
  auto client = services.build_dav_client(settings.webdavUrl, *settings.username, std::move(**token));
  if (!client) {
    log::error(log::target::commands, "client WebDAV non initialisable : {}", client.error().message());
    return;
  }
  *state.dav_client.lock() = std::move(*client);
}

// Leaves `tray` null; `setup_app` refuses to start until the caller has set it.
SetupServices default_setup_services(AppHandle& app) {
  SetupServices services;
  // The process component is the shell's own; the updater's comes with the update flow.
  services.register_components = [] { return std::expected<void, std::string>(); };
  services.open_state_db = [](const std::filesystem::path& file) -> Result<state::StateDb> {
    auto connection = state::open_state_db(file);
    if (!connection) return fail(connection.error());
    return state::StateDb(std::move(*connection));
  };
  services.session = default_session_services(app.credentials());
  services.start_watcher = [](AppHandle& handle) { sync::start_watcher(handle); };
  services.spawn_sync_loop = [](AppHandle& handle) { sync::spawn_sync_loop(handle); };
  return services;
}

std::expected<void, std::string> setup_app(AppHandle& app, const SetupServices& services) {
  if (services.register_components) {
    if (auto registered = services.register_components(); !registered) return registered;
  }
  // Loaded first because the name of the database file comes from the settings.
  config::Settings settings = config::load_settings(app.known_folders());
  auto data_dir = app_config_dir(app.known_folders());
  if (!data_dir) return std::unexpected(data_dir.error());
  auto db = services.open_state_db(*data_dir / config::state_db_name(settings));
  if (!db) return std::unexpected(db.error().message());

  // Part files of downloads that a quit or a crash cut short, off the event loop.
  app.spawn([&app, settings] { commands::sweep_download_folders(app, settings); });
  // The sweep task above captured its own copy, so the settings can be moved away here.
  auto state = std::make_shared<AppState>(std::move(settings), std::nullopt, std::move(*db));
  restore_session(*state, services.session);
  // A state registered before stays; this one is dropped, which is no error.
  app.manage(std::move(state));

  if (!services.tray) return std::unexpected(std::string("aucune zone de notification"));
  if (auto tray = commands::build_tray(app, *services.tray, services.tray_image); !tray) return tray;
  // These two receive only the handle, so they come after the state has been registered with it.
  if (services.start_watcher) services.start_watcher(app);
  if (services.spawn_sync_loop) services.spawn_sync_loop(app);
  return {};
}

void hide_on_close(Window& window, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  // Without this the close would go on and the window would be lost rather than hidden.
  event.prevent_close();
  (void)window.hide();
}

void close_state_db(AppHandle& app) {
  AppState* state = app.try_state<AppState>();
  if (!state) return;
  // Declared outside the block so that the handle is dropped after the `state_db` lock is
  // released.
  state::StateDb released;
  {
    auto held = state->state_db.lock();
    released = std::move(*held);
    *held = state::StateDb();
  }
  // The connection closes here unless a task still holds a clone; the restart's exec
  // closes the files in any case.
}

} // namespace lodera
