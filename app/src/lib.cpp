#include "lib.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <pthread.h>

#include "appconfig/context.hpp"
#include "auth/credentials.hpp"
#include "commands/dispatcher.hpp"
#include "core/fatal.hpp"
#include "core/log.hpp"
#include "platform/single_instance.hpp"
#include "platform/xdg_folders.hpp"
#include "shell/application.hpp"
#include "state/state_db.hpp"
#include "sync/run.hpp"
#include "sync/watcher.hpp"
#include "webdav/client.hpp"

namespace lodera {

SessionServices default_session_services(CredentialStore& store) {
  SessionServices services;
  services.read_token = [&store](std::string_view space_id) { return auth::read_token(store, space_id); };
  services.build_dav_client = [](std::string_view url, std::string username, std::string token) {
    return webdav::build_dav_client(url, std::move(username), std::move(token));
  };
  return services;
}

void restore_session(AppState& state, const SessionServices& services) {
  config::Settings settings = config::settings_snapshot(state.settings);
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
  config::Settings settings = config::load_settings(app.known_folders());
  auto data_dir = app_config_dir(app.known_folders());
  if (!data_dir) return std::unexpected(data_dir.error());
  auto db = services.open_state_db(*data_dir / state::state_db_name(settings));
  if (!db) return std::unexpected(db.error().message());

  auto state = std::make_shared<AppState>(std::move(settings), std::nullopt, std::move(*db));
  restore_session(*state, services.session);
  // A state registered before stays; this one is dropped, which is no error.
  app.manage(std::move(state));

  if (!services.tray) return std::unexpected(std::string("aucune zone de notification"));
  if (auto tray = commands::build_tray(app, *services.tray, services.tray_image); !tray) return tray;
  if (services.start_watcher) services.start_watcher(app);
  if (services.spawn_sync_loop) services.spawn_sync_loop(app);
  return {};
}

void hide_on_close(Window& window, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  event.prevent_close();
  (void)window.hide();
}

void close_state_db(AppHandle& app) {
  AppState* state = app.try_state<AppState>();
  if (!state) return;
  state::StateDb released;
  {
    auto held = state->state_db.lock();
    released = std::move(*held);
    *held = state::StateDb();
  }
  // The connection closes here unless a task still holds a clone; the restart's exec
  // closes the files in any case.
}

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

struct ContextJob {
  appconfig::AssetTable table;
  std::optional<Result<appconfig::Context>> result;
};

void* context_thread_main(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  job->result.emplace(appconfig::context_thread_entry(job->table));
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
appconfig::Context build_context_on_thread() {
  ContextJob job{appconfig::embedded_asset_table(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "lodera-context");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::string why = job.result ? job.result->error().message() : std::string("aucun résultat");
    std::fprintf(stderr, "échec de la construction du contexte de l'application : %s\n", why.c_str());
    std::exit(101);
  }
  return std::move(**job.result);
}

// One copy per profile. A later copy asks the running one to show its window and ends
// with status 0, before it logs or opens anything; the first keeps the lock for life.
// When the lock cannot even be made (no folder), the start goes on: the setup step then
// fails on that folder with its own message.
std::unique_ptr<platform::SingleInstance> claim_single_instance() {
  platform::XdgKnownFolders folders;
  auto folder = app_config_dir(folders);
  if (!folder) return nullptr;
  auto instance = platform::SingleInstance::claim(*folder);
  if (!instance) {
    std::fprintf(stderr, "verrou de profil indisponible : %s\n", instance.error().c_str());
    return nullptr;
  }
  if ((*instance)->role() == platform::SingleInstance::Role::Other) {
    (*instance)->ask_first_to_show(std::chrono::seconds(10));
    std::exit(0);
  }
  return std::move(*instance);
}

} // namespace

void serve_show_requests(platform::SingleInstance& instance, AppHandle& app) {
  auto listening = instance.listen([&app] { app.show_main_window(); });
  if (!listening) std::fprintf(stderr, "appel d'une autre copie impossible : %s\n", listening.error().c_str());
}

void run_app() {
  // Never released: run_app does not return, and the system drops the lock at exit.
  std::unique_ptr<platform::SingleInstance> instance = claim_single_instance();

  // Filled from the context before the event loop runs the setup step; run_app never returns.
  commands::TrayImage tray_icon;
  shell::Builder builder;
  builder.component(shell::Component::Log)
      .component(shell::Component::Opener)
      .component(shell::Component::Dialog)
      .component(shell::Component::Notification);
  builder
      .setup([&tray_icon](shell::ShellApp& app) -> std::expected<void, std::string> {
        SetupServices services = default_setup_services(app);
        services.tray = &app.tray();
        services.tray_image = tray_icon;
        return setup_app(app, services);
      })
      .on_window_event([](Window& window, WindowEvent& event) { hide_on_close(window, event); })
      .before_restart([](AppHandle& app) { close_state_db(app); })
      .invoke_handler([](AppHandle& app, std::string_view command, std::string_view args,
                         commands::Responder respond) {
        commands::invoke_handler(app, command, args, std::move(respond));
      });

  appconfig::Context context = build_context_on_thread();
  // The window icon is static data, so the tray may keep this view of it.
  if (context.default_window_icon)
    tray_icon = {context.default_window_icon->rgba, context.default_window_icon->width,
                 context.default_window_icon->height};

  auto app = builder.build(std::move(context));
  if (!app) fatal(fmt::format("erreur au lancement de Lodera : {}", app.error()));
  if (instance) serve_show_requests(*instance, (*app)->handle());
  (*app)->start_when_ready();
  (*app)->run();
}

} // namespace lodera
