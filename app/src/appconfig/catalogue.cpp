/*
 * Holds the fixed command lists of 17 groups and expands them into the permission catalogue. Each
 * row of kManifests ties a key to its commands, its rule for the default set and any extra
 * permissions; build_manifest turns one row into owned strings and maps, and
 * build_permission_catalogue does so for all rows. The tables are compile-time data, and two
 * static assertions check their total and their key order, so an edit that breaks either one fails
 * the build. Names are not checked against each other: a default member that matches no permission
 * is stored as written.
 */
#include "appconfig/catalogue.hpp"

#include <array>

namespace lodera::appconfig {
namespace {

using Names = std::string_view;

// --- Application services ---

constexpr Names kAutostart[] = {"enable", "disable", "is_enabled"};

// The core group has no commands of its own. Its default set names the default sets of nine other
// manifests by key, and these references are stored as text without being resolved here.
constexpr Names kCoreDefault[] = {
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default",
};

// Commands are written with underscores, while the default lists name permissions, with a prefix
// and hyphens: "bundle_type" here is "allow-bundle-type" below. Each command added to a list
// raises the asserted permission total by two.
constexpr Names kApp[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "shell_version",
    "supports_multiple_windows",
    "version",
};
// Needed because the group's default covers only part of its commands. Left out are, among others,
// app_hide, set_app_theme and remove_data_store, which still get their permission pairs but must
// be granted by name.
constexpr Names kAppDefault[] = {
    "allow-version",         "allow-name",
    "allow-shell-version",   "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows",
};

constexpr Names kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr Names kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
// This group's default set takes in every command, so the order here is also the order of its
// members, and a command added here is granted by default.
constexpr Names kMenu[] = {
    "new",
    "append",
    "prepend",
    "insert",
    "remove",
    "remove_at",
    "items",
    "get",
    "popup",
    "create_default",
    "set_as_app_menu",
    "set_as_window_menu",
    "text",
    "set_text",
    "is_enabled",
    "set_enabled",
    "set_accelerator",
    "set_as_windows_menu_for_nsapp",
    "set_as_help_menu_for_nsapp",
    "is_checked",
    "set_checked",
    "set_icon",
};
constexpr Names kPath[] = {"resolve_directory", "resolve", "normalize", "join",
                           "dirname",           "extname", "basename",  "is_absolute"};
constexpr Names kResources[] = {"close"};
constexpr Names kTray[] = {
    "new",
    "get_by_id",
    "remove_by_id",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir_path",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_show_menu_on_left_click",
};

// --- Web views and windows ---

constexpr Names kWebview[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
// Creating, closing, moving or resizing a web view is not in the default; a command added to
// kWebview stays out until it is listed here too.
constexpr Names kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                                     "allow-internal-toggle-devtools"};

constexpr Names kWindow[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// Mostly queries about windows and monitors. Commands that change a window, such as set_title or
// close, are absent, with internal_toggle_maximize as the exception.
constexpr Names kWindowDefault[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};

// --- Components ---

constexpr Names kDialog[] = {"message", "save", "open"};
// The extra permissions hold spans, which do not own their elements, so this single name needs an
// array with static lifetime to point to.
constexpr Names kMessage[] = {"message"};
// `ask` and `confirm` are other words for `message`; there is no command of those names.
constexpr ExtraPermission kDialogExtras[] = {
    {"allow-ask", kMessage, {}, {}},
    {"allow-confirm", kMessage, {}, {}},
    {"deny-ask", {}, kMessage, {}},
    {"deny-confirm", {}, kMessage, {}},
};

constexpr Names kLog[] = {"log"};

constexpr Names kNotification[] = {
    "is_permission_granted",
    "request_permission",
    "notify",
    "register_action_types",
    "register_listener",
    "cancel",
    "get_pending",
    "remove_active",
    "get_active",
    "check_permissions",
    "show",
    "batch",
    "list_channels",
    "delete_channel",
    "create_channel",
    "permission_state",
};

constexpr Names kOpener[] = {"open_path", "open_url", "reveal_item_in_dir"};
// `open_path` stays out of the default set.
constexpr Names kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
constexpr Names kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// Names no command at all and contributes only scope values: the four patterns become objects such
// as {"url": "mailto:*"}. Extras do not enter a default set by themselves, which is why
// kOpenerDefault lists this one.
constexpr ExtraPermission kOpenerExtras[] = {{"allow-default-urls", {}, {}, kDefaultUrls}};

constexpr Names kProcess[] = {"exit", "restart"};
constexpr Names kUpdater[] = {"check", "download", "install", "download_and_install"};

// Columns are key, commands, whether the default is all commands, default members and extras. When
// the flag is true the default members are ignored; when it is false they are the whole default
// set. If the array size is raised without adding a row, the spare element has an empty key and
// the order check below fails.
constexpr std::array<ManifestTable, 17> kManifests{{
    {"autostart", kAutostart, true, {}, {}},
    {"core", {}, false, kCoreDefault, {}},
    {"core:app", kApp, false, kAppDefault, {}},
    {"core:event", kEvent, true, {}, {}},
    {"core:image", kImage, true, {}, {}},
    {"core:menu", kMenu, true, {}, {}},
    {"core:path", kPath, true, {}, {}},
    {"core:resources", kResources, true, {}, {}},
    {"core:tray", kTray, true, {}, {}},
    {"core:webview", kWebview, false, kWebviewDefault, {}},
    {"core:window", kWindow, false, kWindowDefault, {}},
    {"dialog", kDialog, true, {}, kDialogExtras},
    {"log", kLog, true, {}, {}},
    {"notification", kNotification, true, {}, {}},
    {"opener", kOpener, false, kOpenerDefault, kOpenerExtras},
    {"process", kProcess, true, {}, {}},
    {"updater", kUpdater, true, {}, {}},
}};

// Each command counts twice, for its allow and deny permission, and each extra once. The dialog
// group gives 2 * 3 + 4 = 10.
constexpr std::size_t permission_count() {
  std::size_t count = 0;
  for (const ManifestTable& m : kManifests) count += 2 * m.commands.size() + m.extras.size();
  return count;
}
// The tables list 195 commands and 5 extras, so 390 + 5 = 395. Adding or removing an entry means
// changing this number as well.
static_assert(permission_count() == 395, "the catalogue holds 395 permissions");

// The strict comparison rejects duplicate keys as well as misplaced ones. A key sorts before any
// longer key it begins, so "core" precedes "core:app".
constexpr bool keys_in_byte_order() {
  for (std::size_t i = 1; i < kManifests.size(); ++i)
    if (!(kManifests[i - 1].key < kManifests[i].key)) return false;
  return true;
}
static_assert(keys_in_byte_order(), "manifests are kept in key order");

std::vector<std::string> texts(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

// Expands one row. For "is_enabled" it makes "allow-is-enabled" and "deny-is-enabled", each
// holding the command in its original underscore form, so that only identifiers are hyphenated.
PermissionManifest build_manifest(const ManifestTable& table) {
  PermissionManifest manifest;
  PermissionSet default_set{"default", "", {}};
  for (std::string_view command : table.commands) {
    const std::string form = identifier_form(command);
    Permission allow;
    allow.identifier = "allow-" + form;
    allow.commands_allowed = {std::string(command)};
    Permission deny;
    deny.identifier = "deny-" + form;
    deny.commands_denied = {std::string(command)};
    // Must come before the permission is moved into the map below, which would leave the
    // identifier unspecified.
    if (table.default_is_all_commands) default_set.members.push_back(allow.identifier);
    // The map key is copied from the identifier before the permission itself is moved, as a pair
    // builds its first member first. emplace keeps an existing entry, so a repeated identifier
    // would be dropped silently.
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  if (!table.default_is_all_commands) default_set.members = texts(table.default_members);
  for (const ExtraPermission& extra : table.extras) {
    Permission permission;
    permission.identifier = std::string(extra.identifier);
    permission.commands_allowed = texts(extra.allowed);
    permission.commands_denied = texts(extra.denied);
    // The scope stays disengaged when there are no URLs, which keeps "no scope given" distinct
    // from an empty list.
    if (!extra.scope_urls.empty()) {
      permission.scope_allowed.emplace();
      for (std::string_view url : extra.scope_urls)
        permission.scope_allowed->push_back(ScopeValue{{"url", std::string(url)}});
    }
    manifest.permissions.emplace(permission.identifier, std::move(permission));
  }
  // Set for every manifest, even if its member list were empty, so the optional is engaged
  // throughout the built catalogue.
  manifest.default_set = std::move(default_set);
  return manifest;
}

} // namespace

// The span refers to static data and stays valid for the whole run.
std::span<const ManifestTable> manifest_tables() { return kManifests; }

// Replaces each underscore and leaves other characters alone. Entries in the default lists have to
// match this form to name a generated permission.
std::string identifier_form(std::string_view command) {
  std::string form(command);
  for (char& c : form)
    if (c == '_') c = '-';
  return form;
}

// Builds a new, independent catalogue on each call; its strings are copies and do not refer back
// to the tables.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const ManifestTable& table : kManifests) catalogue.emplace(std::string(table.key), build_manifest(table));
  return catalogue;
}

// The map's transparent comparison lets the view be looked up without making a string. The pointer
// leads into the given catalogue, so it must not outlive that catalogue or the entry.
const PermissionManifest* find_manifest(const PermissionCatalogue& catalogue, std::string_view key) {
  auto it = catalogue.find(key);
  return it == catalogue.end() ? nullptr : &it->second;
}

} // namespace lodera::appconfig
