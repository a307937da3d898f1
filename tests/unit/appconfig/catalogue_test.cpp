// The permission catalogue and the resolution of references through it, as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "appconfig/catalogue.hpp"
#include "appconfig/grants.hpp"

namespace lodera::appconfig {
namespace {

// Built on the first call and shared by the tests of this program. References into it stay valid
// until exit, which is why the helpers and tests below can hold on to manifests without copying
// them.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue built = build_permission_catalogue();
  return built;
}

// Looks up a manifest and records a failure when the key is unknown. It then returns a shared
// empty manifest, so the caller can go on without a null check. The ASSERT macros cannot be used
// here, because they return without a value.
const PermissionManifest& manifest(std::string_view key) {
  const PermissionManifest* found = find_manifest(catalogue(), key);
  EXPECT_NE(found, nullptr) << key;
  static const PermissionManifest none;
  return found ? *found : none;
}

// Returns a copy in stored order. A manifest without a default set gives an empty list, the same
// as an empty set would; the count test separately requires that the set exists.
std::vector<std::string> default_members(std::string_view key) {
  const PermissionManifest& m = manifest(key);
  return m.default_set ? m.default_set->members : std::vector<std::string>{};
}

// The commands a list of references allows, as "plugin:" keys with their record counts.
std::map<std::string, std::size_t> allowed_by(std::vector<std::string_view> references) {
  // The list is a by-value parameter, so the strings views it holds remain in place while the
  // capability refers to it.
  Capability capability{"test", {}, {}, true, references};
  auto resolved = resolve_capability(catalogue(), capability);
  // Reports a reference that does not resolve together with its error text, then lets the function
  // return an empty map. A comparison in the caller therefore usually fails as well, and this
  // message names the cause.
  EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().message());
  std::map<std::string, std::size_t> keys;
  if (resolved)
    for (const auto& [key, records] : resolved->grants) keys[key] = records.size();
  return keys;
}

// Pins the size of each manifest. Usually there are two permissions per command, one to allow and
// one to deny. Two rows differ: dialog has 3 commands and 6 + 4 = 10 permissions because of four
// aliases, and opener has 6 + 1 = 7 because of one permission that carries only a scope. A new
// command changes its row and the total at the end.
TEST(Catalogue, SeventeenManifestsInKeyOrderWithTheirCounts) {
  struct Row {
    std::string key;
    std::size_t commands, permissions, defaults;
  };
  // commands / permissions / members of the default set
  const std::vector<Row> rows{
      {"autostart", 3, 6, 3},
      {"core", 0, 0, 9},
      {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4},
      {"core:window", 78, 156, 28},
      {"dialog", 3, 10, 3},
      {"log", 1, 2, 1},
      {"notification", 16, 32, 16},
      {"opener", 3, 7, 3},
      {"process", 2, 4, 2},
      {"updater", 4, 8, 4},
  };
  // Stops the test on a difference, because the loop advances an iterator over the catalogue in
  // step with the rows and would otherwise run past its end.
  ASSERT_EQ(catalogue().size(), rows.size());
  std::size_t total = 0;
  auto it = catalogue().begin();
  for (const Row& row : rows) {
    // Also stops the test: once one key is out of step, every later row would be compared with the
    // wrong manifest. "core" comes before "core:app" because a prefix sorts before the longer
    // string.
    ASSERT_EQ(it->first, row.key) << "iteration order";
    const PermissionManifest& m = it->second;
    // Allowed and denied commands go into one set, so the pair for a command counts once. In
    // core:resources the two permissions both name "close", which gives one command.
    std::set<std::string> commands;
    for (const auto& [id, p] : m.permissions) {
      commands.insert(p.commands_allowed.begin(), p.commands_allowed.end());
      commands.insert(p.commands_denied.begin(), p.commands_denied.end());
    }
    EXPECT_EQ(commands.size(), row.commands) << row.key;
    EXPECT_EQ(m.permissions.size(), row.permissions) << row.key;
    ASSERT_TRUE(m.default_set) << row.key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->members.size(), row.defaults) << row.key;
    EXPECT_TRUE(m.sets.empty()) << row.key;
    EXPECT_FALSE(m.global_scope_schema) << row.key;
    total += m.permissions.size();
    ++it;
  }
  // The sum of the permissions column. Update it together with the rows.
  EXPECT_EQ(total, 395u);
}

TEST(Catalogue, EveryCommandHasItsAllowAndDenyPairAndOnlyTheFiveExceptionsStandApart) {
  // Four of these are further names for the dialog command "message", and the last grants no
  // command at all. They break the rule that an identifier is derived from its one command, so the
  // loop records them and the checks after it cover their contents.
  const std::set<std::pair<std::string, std::string>> exceptions{{"dialog", "allow-ask"},
                                                                 {"dialog", "allow-confirm"},
                                                                 {"dialog", "deny-ask"},
                                                                 {"dialog", "deny-confirm"},
                                                                 {"opener", "allow-default-urls"}};
  std::set<std::pair<std::string, std::string>> seen_exceptions;
  for (const auto& [key, m] : catalogue()) {
    // Starts anew for each manifest, because the order of allow and deny is a property of a single
    // permission map.
    bool deny_seen = false;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // Identifiers use hyphens where commands use underscores: the command "is_enabled" belongs
      // to "allow-is-enabled".
      EXPECT_EQ(id.find('_'), std::string::npos) << key << " " << id;
      EXPECT_FALSE(p.description || p.platforms || p.version) << id;
      EXPECT_FALSE(p.scope_denied) << id;
      // Map order puts every "allow-" before every "deny-".
      if (id.starts_with("deny-")) deny_seen = true;
      if (id.starts_with("allow-")) EXPECT_FALSE(deny_seen) << key << " " << id;
      // Skips the pairing checks below, but the checks above have already been applied to the
      // exceptions too.
      if (exceptions.contains({key, id})) {
        seen_exceptions.insert({key, id});
        continue;
      }
      EXPECT_FALSE(p.scope_allowed) << id;
      const bool allow = id.starts_with("allow-");
      const auto& named = allow ? p.commands_allowed : p.commands_denied;
      // Must stop the test on failure, since the following lines read the first element.
      ASSERT_EQ(named.size(), 1u) << key << " " << id;
      EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty()) << id;
      // Derives the identifier again from the command and compares, so a permission that names the
      // wrong command is caught even when both names exist in the manifest.
      EXPECT_EQ(id, std::string(allow ? "allow-" : "deny-") + identifier_form(named[0]));
      // Seeks the opposite permission for the same command. As both halves of a pair pass through
      // this loop, a missing allow or a missing deny is noticed from the other side.
      const std::string twin = std::string(allow ? "deny-" : "allow-") + identifier_form(named[0]);
      EXPECT_TRUE(m.permissions.contains(twin)) << key << " " << twin;
    }
  }
  // Without this comparison, an exception that disappeared from the catalogue would go unnoticed,
  // as the loop visits only what is there.
  EXPECT_EQ(seen_exceptions, exceptions);

  const auto& dialog = manifest("dialog").permissions;
  // "allow-message" follows the general rule and was checked in the loop; it is repeated here to
  // show that all three identifiers lead to one command.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.at(id).commands_allowed, std::vector<std::string>{"message"}) << id;
    EXPECT_TRUE(dialog.at(id).commands_denied.empty()) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm"}) {
    EXPECT_EQ(dialog.at(id).commands_denied, std::vector<std::string>{"message"}) << id;
    EXPECT_TRUE(dialog.at(id).commands_allowed.empty()) << id;
  }
  // Collects the identifiers in iteration order, so the comparison covers both the complete list
  // and its sorting.
  std::vector<std::string> dialog_ids;
  for (const auto& [id, p] : dialog) dialog_ids.push_back(id);
  EXPECT_EQ(dialog_ids,
            (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open", "allow-save",
                                      "deny-ask", "deny-confirm", "deny-message", "deny-open", "deny-save"}));

  // Carries a scope but names no command. This is why opener counts three commands for seven
  // permissions, and why its default set has three members but grants only two commands.
  const Permission& urls = manifest("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allowed);
  // Compares the serialised text, so the order of the four URL patterns counts as well as their
  // content.
  EXPECT_EQ(nlohmann::json(*urls.scope_allowed).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
}

TEST(Catalogue, DefaultSetsKeepTheirStoredOrder) {
  // Covers all seventeen manifests. Members are compared as vectors because their order is not
  // alphabetical: autostart lists enable before disable. Most members are identifiers within their
  // own manifest, while those of "core" are full references to the default sets of other
  // manifests.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"autostart", {"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
        "allow-basename", "allow-is-absolute"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"allow-exit", "allow-restart"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"notification",
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
        "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
        "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
        "allow-create-channel", "allow-permission-state"}},
      {"core:image", {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:resources", {"allow-close"}},
      {"core:tray",
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
        "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
        "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:window", {"allow-get-all-windows",    "allow-scale-factor",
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
                       "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"log", {"allow-log"}},
  };
  for (const auto& [key, members] : cases) EXPECT_EQ(default_members(key), members) << key;
}

// With the default sets above, these lists name every command of the catalogue.
TEST(Catalogue, CommandsOutsideTheDefaultSets) {
  // Lists only the manifests whose default set leaves commands out. For a manifest that is not
  // listed, the test expects nothing to be left out, so a new command that is missing from a
  // default set fails here until it is entered.
  const std::vector<std::pair<std::string, std::set<std::string>>> cases{
      {"core:app",
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"core:window",
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize",
        "unminimize",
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
        "set_visible_on_all_workspaces"}},
      {"opener", {"open_path"}},
  };
  std::size_t outside_total = 0;
  for (const auto& [key, _] : catalogue()) {
    // "core" has no permissions of its own; its default set grants commands that belong to other
    // manifests, so there is nothing to subtract from.
    if (key == "core") continue;
    // Starts with every command the manifest can allow and then removes what its default set
    // grants. The remainder is what an application has to request by name.
    std::set<std::string> outside;
    for (const auto& [id, p] : manifest(key).permissions)
      outside.insert(p.commands_allowed.begin(), p.commands_allowed.end());
    const std::string reference = key + ":default";
    // Grant keys look like "plugin:app|version", while the set holds bare command names, so the
    // part up to and including the bar is cut off before erasing.
    for (const auto& [granted, count] : allowed_by({reference})) outside.erase(granted.substr(granted.find('|') + 1));
    auto expected = std::find_if(cases.begin(), cases.end(), [&](const auto& c) { return c.first == key; });
    // Falls back to an empty set when the manifest has no entry in the table.
    EXPECT_EQ(outside, expected == cases.end() ? std::set<std::string>{} : expected->second) << key;
    outside_total += outside.size();
  }
  // The sum is 7 for core:app, 14 for core:webview, 50 for core:window and 1 for opener.
  EXPECT_EQ(outside_total, 72u);
}

TEST(Catalogue, WhatTheDefaultSetsAllow) {
  // The manifest key loses its "core:" prefix in the grant keys: commands of "core:app" appear as
  // "plugin:app|...".
  const auto app = allowed_by({"core:app:default"});
  for (const char* hidden : {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
                             "remove_data_store", "set_app_theme", "set_dock_visibility"})
    EXPECT_FALSE(app.contains(std::string("plugin:app|") + hidden)) << hidden;
  EXPECT_TRUE(app.contains("plugin:app|register_listener"));
  EXPECT_TRUE(app.contains("plugin:app|remove_listener"));

  EXPECT_EQ(allowed_by({"core:menu:default"}).size(), 22u);
  EXPECT_EQ(allowed_by({"core:tray:default"}).size(), 12u);
  EXPECT_EQ(allowed_by({"notification:default"}).size(), 16u);
  EXPECT_EQ(allowed_by({"core:resources:default"}),
            (std::map<std::string, std::size_t>{{"plugin:resources|close", 1}}));
  EXPECT_EQ(allowed_by({"core:webview:default"}),
            (std::map<std::string, std::size_t>{{"plugin:webview|get_all_webviews", 1},
                                                {"plugin:webview|internal_toggle_devtools", 1},
                                                {"plugin:webview|webview_position", 1},
                                                {"plugin:webview|webview_size", 1}}));
  // Reading the window state is granted while changing it is not: "title" is present and
  // "set_title" is absent. "internal_toggle_maximize" is granted although "toggle_maximize" is
  // refused, so the two must not be confused when the lists are edited.
  const auto window = allowed_by({"core:window:default"});
  EXPECT_EQ(window.size(), 28u);
  for (const char* refused : {"set_title", "set_theme", "toggle_maximize", "maximize", "unmaximize", "close", "create",
                              "destroy", "show", "hide", "set_position", "set_size"})
    EXPECT_FALSE(window.contains(std::string("plugin:window|") + refused)) << refused;
  for (const char* allowed : {"title", "theme", "internal_toggle_maximize"})
    EXPECT_TRUE(window.contains(std::string("plugin:window|") + allowed)) << allowed;

  const auto core = allowed_by({"core:default"});
  // The nine sizes add up as 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92, for app, event, image,
  // menu, path, resources, tray, webview and window. The total shows that members which are
  // themselves references to sets get expanded.
  EXPECT_EQ(core.size(), 92u) << "the nine default sets of the core groups";
  EXPECT_TRUE(core.contains("plugin:window|title") && core.contains("plugin:webview|webview_size"));

  EXPECT_EQ(
      allowed_by({"opener:default"}),
      (std::map<std::string, std::size_t>{{"plugin:opener|open_url", 1}, {"plugin:opener|reveal_item_in_dir", 1}}))
      << "open_path stays out";
  EXPECT_EQ(allowed_by({"process:default"}),
            (std::map<std::string, std::size_t>{{"plugin:process|exit", 1}, {"plugin:process|restart", 1}}));
  // A single permission grants its one command and does not bring in the rest of the default set.
  EXPECT_EQ(allowed_by({"process:allow-restart"}), (std::map<std::string, std::size_t>{{"plugin:process|restart", 1}}));
  // ask, confirm and message name the one command; each occurrence adds a record.
  EXPECT_EQ(allowed_by({"dialog:allow-ask", "dialog:allow-confirm"}),
            (std::map<std::string, std::size_t>{{"plugin:dialog|message", 2}}));
}

TEST(Catalogue, ReferencesSplitAtTheLastColonAndMustNameSomething) {
  // The same identifier in several manifests: only the key tells them apart.
  EXPECT_EQ(allowed_by({"core:tray:allow-new"}), (std::map<std::string, std::size_t>{{"plugin:tray|new", 1}}));
  // With the split at the last colon, "core:image:allow-new" gives the key "core:image" and the
  // identifier "allow-new". A split at the first colon would look for "image:allow-new" in "core".
  EXPECT_EQ(allowed_by({"core:image:allow-new"}), (std::map<std::string, std::size_t>{{"plugin:image|new", 1}}));
  EXPECT_EQ(allowed_by({"autostart:allow-is-enabled"}),
            (std::map<std::string, std::size_t>{{"plugin:autostart|is_enabled", 1}}));
  EXPECT_EQ(allowed_by({"core:resources:allow-close"}),
            (std::map<std::string, std::size_t>{{"plugin:resources|close", 1}}));

  // Each string fails in its own way: a manifest without that permission, a misspelt identifier,
  // an unknown manifest, a key with no identifier, an empty reference, and a command spelling with
  // an underscore where the identifier has a hyphen.
  for (std::string_view bad :
       {"core:allow-close", "dialog:allow-openx", "nothing:default", "dialog", "", "core:window:allow-set_title"}) {
    // A named array rather than a temporary, so the list still exists when the capability is
    // resolved on the next lines.
    const std::string_view refs[] = {bad};
    Capability capability{"test", {}, {}, true, refs};
    EXPECT_FALSE(resolve_capability(catalogue(), capability)) << bad;
  }

  // A deny permission fills the denials, never the grants.
  const std::string_view refs[] = {"process:deny-exit"};
  auto resolved = resolve_capability(catalogue(), Capability{"test", {}, {}, true, refs});
  // Stops the test if resolution failed, because the checks below dereference the result. A
  // reference that only denies is still valid and must resolve.
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->grants.empty());
  ASSERT_EQ(resolved->denials.size(), 1u);
  // Denials use the same "plugin:" key form as grants, which lets the two be matched against the
  // same command.
  EXPECT_EQ(resolved->denials[0].first, "plugin:process|exit");
}

} // namespace
} // namespace lodera::appconfig
