#pragma once
// The tray icon and its menu: what they hold and what their handlers do. The platform
// part (the icon itself) sits behind `TrayHost`, which the shell implements.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/error.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::commands {

struct TrayMenuItem {
  std::string id; // empty for the separator
  std::string text;
  bool separator = false;
  bool enabled = true;
};

// 8-bit RGBA, rows top to bottom.
struct TrayImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TraySpec {
  std::string id;
  TrayImage image;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};

enum class TrayMouseButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayMouseButton button = TrayMouseButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

// Shows one tray icon for the life of the process and routes its events to the handlers
// on the event-loop thread.
class TrayHost {
public:
  virtual ~TrayHost() = default;
  // Builds the icon and its menu from `spec`; a failure text when either cannot be built.
  virtual std::expected<void, std::string> install(const TraySpec& spec,
                                                   std::function<void(std::string_view item_id)> on_menu,
                                                   std::function<void(const TrayIconEvent&)> on_icon) = 0;
};

// The icon "main" with its tooltip and its menu of three entries and one separator.
TraySpec tray_spec(TrayImage image);

// Builds the menu and the icon and registers it with the host; the error text of the
// first part that failed. An icon that is not 16x16 RGBA is refused.
std::expected<void, std::string> build_tray(AppHandle& app, TrayHost& host, TrayImage image);

void on_tray_menu_event(AppHandle& app, std::string_view item_id);
void on_tray_icon_event(AppHandle& app, const TrayIconEvent& event);
void show_main_window(AppHandle& app);

// Opens the synchronised folder with the system's default handler.
Result<void> open_vault_folder(AppHandle& app, AppState& state);

} // namespace lodera::commands
