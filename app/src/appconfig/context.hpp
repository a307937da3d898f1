#pragma once
// The program's own compiled-in configuration and the `Context` the shell is built from.
// Nothing here is read from disk or from the user's settings; everything is fixed when
// the program is built (addresses and the update key come from CMake options).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "appconfig/assets.hpp"
#include "appconfig/grants.hpp"
#include "core/error.hpp"

namespace lodera::appconfig {

// The page's origin on the shell's own scheme.
inline constexpr std::string_view kPageScheme = "lodera";
inline constexpr std::string_view kPageOrigin = "lodera://localhost";

// The window as the shell creates it. Absent optionals are settings not given.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url; // a page of our own content, e.g. "index.html"
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true, focusable = true;
  bool transparent = false, maximized = false;
  bool visible = true, decorations = true;
  bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool use_https_scheme = false; // the page's origin is plain http-like, not https
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
};

struct SecurityConfig {
  std::optional<std::string> csp;                // the configured policy text
  std::optional<std::string> dev_csp;            // absent
  bool shell_may_modify_csp = true;              // hashes and nonces are added to HTML answers
  bool extra_headers = false;                    // no configured security headers
  bool asset_protocol_enabled = false;           // local-file protocol off
  std::vector<std::string> asset_protocol_scope; // empty
  std::string pattern = "brownfield";            // the page talks to the shell directly
  bool freeze_prototype = false;
  std::vector<std::string> capabilities; // empty: grants come resolved with the build
};

struct AppSection {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool has_tray_icon = false; // the one tray icon is built by the setup step
  bool macos_private_api = false;
  bool global_bridge_object = false;
  bool gtk_application_id = false;
};

struct BuildSection {
  std::string dev_url; // validated as an http(s) URL when the context is built
  std::string frontend_dist = "../dist";
};

struct BundleSection {
  std::vector<std::string> icons; // packaging icons, relative to app/
};

struct AppConfig {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  nlohmann::ordered_json plugins; // component name -> settings; one entry, "updater"

  // The window with this label, or nullptr.
  const WindowConfig* window(std::string_view label) const;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]" with no leading zeros; nothing otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name; // the package name, "lodera-desktop"
};

// 8-bit RGBA, rows top to bottom; `rgba` references static data (never copied).
struct Image {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Context {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  std::optional<Image> default_window_icon;                // 16x16
  std::optional<std::vector<std::uint8_t>> app_image_file; // absent
  std::optional<Image> tray_icon;                          // absent
  PackageInfo package;
  std::string pattern = "brownfield";
  AccessRules access;
  std::optional<std::vector<std::string>> component_bridge_scripts; // absent
};

// The eight directives of the configured policy, joined by "; " (no "script-src": the
// shell adds it with the page script's hash on every HTML answer).
std::string content_security_policy();

// The configuration record: product "Lodera", version "0.2.0", identifier
// "com.lodera.desktop", window `main` (centred, 1180x760, min 940x600, title "Lodera"),
// the policy above, the five packaging icons, and "updater" {_comment, endpoints, pubkey}.
AppConfig app_config();

// The package information: "Lodera", 0.2.0, authors, description, "lodera-desktop".
Result<PackageInfo> package_info();

// The 16x16 application icon as static RGBA data (1,024 bytes).
Image default_window_icon();

// Builds the whole context in one pass from fixed data; takes the table over. Fails
// (`Other`) only when a fixed text (development URL, version) does not parse.
Result<Context> build_app_context(AssetTable assets);

// Body of the 8 MiB-stack context thread: `build_app_context`, result unchanged.
Result<Context> context_thread_entry(AssetTable assets);

} // namespace lodera::appconfig
