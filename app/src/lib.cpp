#include "lib.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <pthread.h>

#include "appconfig/context.hpp"
#include "commands/dispatcher.hpp"
#include "core/fatal.hpp"
#include "core/text.hpp"
#include "platform/single_instance.hpp"
#include "platform/xdg_folders.hpp"
#include "shell/application.hpp"

namespace lodera {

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
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", system_text(rc)));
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
      .invoke_handler([](AppHandle& app, std::string_view command, std::string_view args, commands::Responder respond) {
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
