#pragma once
// Start-up without the shell: the setup step the shell runs once its event loop is
// ready (`setup_app`), the session restore, and the close handler that hides the
// window instead of closing it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/tray.hpp"
#include "composition/app_state.hpp"
#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace lodera {

// What the session restore needs from the credential store and the WebDAV client.
struct SessionServices {
  std::function<Result<std::optional<std::string>>(std::string_view space_id)> read_token;
  std::function<Result<webdav::DavClient>(std::string_view webdav_url, std::string username, std::string token)>
      build_dav_client;
};

// The real ones, over the given store.
SessionServices default_session_services(CredentialStore& store);

// Reads the active space's token and installs its WebDAV client; only logs on failure.
// Called on an `AppState` no other thread can see yet.
void restore_session(AppState& state, const SessionServices& services);

// Everything the setup step reaches outside the core, so that tests can stand in.
struct SetupServices {
  // The updater and process components, in this order.
  std::function<std::expected<void, std::string>()> register_components;
  std::function<Result<state::StateDb>(const std::filesystem::path& file)> open_state_db;
  SessionServices session;
  commands::TrayHost* tray = nullptr;
  commands::TrayImage tray_image;
  std::function<void(AppHandle&)> start_watcher;
  std::function<void(AppHandle&)> spawn_sync_loop;
};

// The real services; `tray` and `tray_image` come from the shell.
SetupServices default_setup_services(AppHandle& app);

// The setup step. An error is fatal for the start: the application does not run.
std::expected<void, std::string> setup_app(AppHandle& app, const SetupServices& services);

enum class WindowEventKind { CloseRequested, Other };

class WindowEvent {
public:
  explicit WindowEvent(WindowEventKind kind) : m_kind(kind) {}
  WindowEventKind kind() const { return m_kind; }
  void prevent_close() { m_close_prevented = true; }
  bool close_prevented() const { return m_close_prevented; }

private:
  WindowEventKind m_kind;
  bool m_close_prevented = false;
};

class Window {
public:
  virtual ~Window() = default;
  virtual std::expected<void, std::string> hide() = 0;
};

// Drops the application state's database handle before the program starts again.
void close_state_db(AppHandle& app);

// A close request keeps the window (and its page) and hides it; other events pass.
void hide_on_close(Window& window, WindowEvent& event);

} // namespace lodera
