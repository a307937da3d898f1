/*
 * Describes the tray icon, hands it to the `TrayHost` and acts on the events that come back. The
 * ids set in `tray_spec` are the strings `on_tray_menu_event` compares, so an id has to change in
 * both places.
 */
#include "commands/tray.hpp"

#include "composition/app_state.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace lodera::commands {

TraySpec tray_spec(TrayImage image) {
  TraySpec spec;
  spec.id = "main";
  spec.image = image;
  spec.tooltip = "Lodera";
  spec.menu = {
      {"open", "Ouvrir Lodera"},
      {"folder", "Ouvrir le dossier du coffre"},
      {"", "", true},
      {"quit", "Quitter"},
  };
  // The left click is kept for showing the window, see `on_tray_icon_event`.
  spec.menu_on_left_click = false;
  return spec;
}

std::expected<void, std::string> build_tray(AppHandle& app, TrayHost& host, TrayImage image) {
  // A valid image holds exactly 16 * 16 * 4 = 1024 bytes.
  if (image.width != 16 || image.height != 16 || image.rgba.size() != 16u * 16u * 4u)
    return std::unexpected(std::string("icône de la fenêtre absente ou invalide"));
  // Both callbacks keep a reference to `app`, which must outlive the host's use of them.
  return host.install(
      tray_spec(image), [&app](std::string_view id) { on_tray_menu_event(app, id); },
      [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); });
}

// An unknown id, such as the empty one of the separator, does nothing.
void on_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "folder") {
    // Starting the file manager may take a moment: never on the event-loop thread.
    app.spawn([&app] {
      auto* state = app.try_state<AppState>();
      if (!state) return;
      if (auto opened = open_vault_folder(app, *state); !opened)
        log::warn(log::target::tray, "dossier local non ouvert : {}", opened.error().message());
    });
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

// One click gives a press and a release; acting on the release alone shows the window once.
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayMouseButton::Left &&
      event.state == TrayButtonState::Up)
    show_main_window(app);
}

void show_main_window(AppHandle& app) { app.show_main_window(); }

Result<void> open_vault_folder(AppHandle& app, AppState& state) {
  // Works on a copy, so the `settings` lock is free while the opener runs.
  config::Settings settings = config::settings_snapshot(state.settings);
  if (!settings.syncRoot) return fail(AppError::other("Aucun dossier local choisi."));
  if (auto opened = app.opener().open_path(*settings.syncRoot); !opened)
    return fail(AppError::other(fmt::format("ouverture du dossier : {}", opened.error())));
  return {};
}

} // namespace lodera::commands
