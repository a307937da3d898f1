/*
 * Pins the built-in configuration, the application context and the access rules to written-out
 * values, so a change to one of them has to be repeated here on purpose. The configuration tests
 * read app_config() and the policy text directly; the context and grant tests build a context from
 * the embedded assets and look at its parts. The service hosts in the expected policy come from
 * build macros and so follow the build. The icon test also reads files below LODERA_SOURCE_DIR, so
 * it needs the source tree when it runs. The tests share no changing state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "appconfig/context.hpp"

namespace lodera::appconfig {
namespace {

// Gives an empty string for text that is not Base64, so callers notice through their checks on
// size or prefix. The output buffer is as long as the text, which is enough because 4 characters
// make at most 3 bytes.
std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts padding as zero bytes, so one byte is dropped for each "=". "TQ=="
  // first gives 3 bytes and ends as the single byte "M".
  while (text.ends_with('=')) {
    text.remove_suffix(1);
    out.pop_back();
  }
  return out;
}

TEST(AppConfig, IdentityAndTheOneWindow) {
  const AppConfig config = app_config();
  EXPECT_EQ(config.product_name, "Lodera");
  EXPECT_EQ(config.version, "0.2.0");
  EXPECT_EQ(config.identifier, "com.lodera.desktop");
  EXPECT_FALSE(config.schema);
  EXPECT_FALSE(config.main_binary_name);
  ASSERT_EQ(config.app.windows.size(), 1u);
  const WindowConfig* main = config.window("main");
  // The checks below read through this pointer, so the test has to stop here if the window is
  // missing.
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->create);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_TRUE(main->center);
  EXPECT_EQ(main->width, 1180);
  EXPECT_EQ(main->height, 760);
  EXPECT_EQ(main->min_width, 940);
  EXPECT_EQ(main->min_height, 600);
  // No upper limit is configured: the window has a smallest size but may grow freely.
  EXPECT_FALSE(main->max_width);
  EXPECT_FALSE(main->max_height);
  EXPECT_EQ(main->title, *config.product_name);
  // The flags are checked as one expression, so a failure here does not tell which of them is
  // wrong.
  EXPECT_TRUE(main->resizable && main->visible && main->decorations && main->closable && main->focus);
  EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent || main->always_on_top || main->skip_taskbar);
  EXPECT_FALSE(main->use_https_scheme);
  EXPECT_FALSE(config.app.has_tray_icon);
  EXPECT_FALSE(config.app.global_bridge_object);
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
}

// A host source of the policy: scheme and host only, without port, path or closing "/".
std::string host_only(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto host_end = url.find_first_of(":/", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

TEST(AppConfig, PolicyIsTheEightDirectivesExactlyWithoutScriptSrc) {
  const std::string policy = content_security_policy();
  // The policy in the configuration must be the same text the function returns, so the checks
  // below hold for both.
  EXPECT_EQ(app_config().app.security.csp, policy);
  // The shell's two origins are ours; the three service hosts are build values.
  const std::string ipc = "http://ipc.lodera.localhost";
  const std::string asset = "http://asset.lodera.localhost";
  const std::string files = host_only(LODERA_FILE_HOST);
  const std::string app = host_only(LODERA_DEFAULT_APP_URL);
  const std::string drive = host_only(LODERA_DRIVE_HOST);
  // The order counts, since the joined text is compared as a whole. With no script-src among them,
  // scripts fall under default-src and may come from 'self' alone.
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "img-src 'self' data: asset: " + asset + " " + files,
      "media-src 'self' " + files,
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self' data:",
      "connect-src ipc: " + ipc + " asset: " + asset + " " + app + " " + drive,
      "frame-src 'self' asset: " + asset,
      "object-src asset: " + asset,
  };
  std::string expected;
  // The separator goes before every directive but the first, so the text has no "; " at its end.
  for (const auto& directive : directives) expected += (expected.empty() ? "" : "; ") + directive;
  EXPECT_EQ(policy, expected);
  // The comparison above would accept any scheme, because both sides come from the same build
  // values; this is what makes a host without https fail.
  EXPECT_TRUE(files.starts_with("https://") && app.starts_with("https://") && drive.starts_with("https://"))
      << files << " " << app << " " << drive;
}

TEST(AppConfig, UpdaterSettings) {
  const AppConfig config = app_config();
  const auto& updater = config.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  // The whole list of keys is compared, so an added setting fails as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"_comment", "endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
  // With no "{" in it the endpoint holds no placeholder to fill in: the address is the same for
  // every version and platform.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);

  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  // The key is wrapped twice. The setting is the Base64 of a small text file, and the second line
  // of that file is in turn the Base64 of the key itself.
  const std::string file = base64_decode(pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // Takes everything after the first line, not just the second line, so a further line in the file
  // would spoil the decoding or the size checked below.
  std::string key_line = file.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with('\n'));
  key_line.pop_back();
  const std::string key = base64_decode(key_line);
  // 2 + 8 + 32 bytes, which is 56 characters of Base64 without padding.
  EXPECT_EQ(key.size(), 42u); // "Ed", key id, Ed25519 public key
  EXPECT_TRUE(key.starts_with("Ed"));
}

TEST(AppConfig, SemanticVersions) {
  // Accepted versions must come back from to_string() unchanged, with their pre-release and build
  // parts. The refused ones each break one rule: a part too few or too many, a leading zero in a
  // number (also in a numeric pre-release), an empty pre-release, letters for numbers, or no text
  // at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"0.2.0", "0.2.0"},         {"1.20.3-rc.1+b.7", "1.20.3-rc.1+b.7"},
      {"1.2", std::nullopt},      {"01.2.3", std::nullopt},
      {"1.2.3-01", std::nullopt}, {"1.2.3-", std::nullopt},
      {"a.b.c", std::nullopt},    {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_semver(text);
    // A refused text becomes an empty optional, so one comparison covers both kinds of case.
    EXPECT_EQ(parsed ? std::optional(parsed->to_string()) : std::nullopt, expected) << text;
  }
}

TEST(Context, BuiltFromFixedDataWithTheIconTheAssetsAndTheOpenerScope) {
  // Kept in a variable because the end of the test compares the context's assets with this table
  // by address.
  const AssetTable table = embedded_asset_table();
  auto built = build_app_context(table);
  ASSERT_TRUE(built) << built.error().message();
  const Context& context = *built;

  EXPECT_EQ(context.package.name, "Lodera");
  EXPECT_EQ(context.package.version, (SemVer{0, 2, 0, "", ""}));
  EXPECT_EQ(context.package.authors, "Brenhold");
  EXPECT_EQ(context.package.description, "Lodera — your household's document vault, on your desktop");
  // Counts bytes, not characters: the dash takes three bytes in UTF-8, so 57 characters make 59.
  EXPECT_EQ(context.package.description.size(), 59u);
  EXPECT_EQ(context.package.crate_name, "lodera-desktop");
  EXPECT_EQ(context.pattern, "brownfield");

  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 16u);
  EXPECT_EQ(context.default_window_icon->height, 16u);
  // 16 × 16 pixels with 4 bytes each.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 1024u);
  // A reference to static data, not a copy.
  EXPECT_EQ(context.default_window_icon->rgba.data(), default_window_icon().rgba.data());
  EXPECT_FALSE(context.tray_icon);
  EXPECT_FALSE(context.app_image_file);
  EXPECT_FALSE(context.component_bridge_scripts);

  ASSERT_EQ(context.access.global_scopes.size(), 1u);
  const Scope* opener = context.access.global_scope("opener");
  ASSERT_NE(opener, nullptr);
  // Compared as JSON text, so the order of the entries counts as well as their content.
  EXPECT_EQ(nlohmann::json(opener->allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener->deny.empty());
  EXPECT_TRUE(context.access.command_denials.empty());
  EXPECT_FALSE(context.access.app_manifest_present);

  // The provider serves from the very table it was given.
  ASSERT_NE(context.assets, nullptr);
  const auto files = context.assets->list_files();
  // Stops on a different count, since the loop below uses one index for both lists.
  ASSERT_EQ(files.size(), table.files.size());
  // Equal addresses show that the stored bytes were not copied, and that the files are listed in
  // the table's order.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].second.data(), table.files[i].stored.data());
}

TEST(Context, TheContextThreadHandsBackTheSameResult) {
  // Empty until the thread fills it. It is read after join(), so the two threads do not use it at
  // the same time.
  std::optional<Result<Context>> result;
  std::thread thread([&] { result.emplace(context_thread_entry(embedded_asset_table())); });
  thread.join();
  // Checks two things: that the thread stored a result, and that this result is a context and not
  // an error.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->config.identifier, "com.lodera.desktop");
}

// The granted keys as the grants of the main window list them, by component, command
// names in key order; a name given twice has two records.
const std::vector<std::pair<std::string, std::vector<std::string>>>& expected_grants() {
  // A name that has two records must stand twice in a row, because the test counts repeats by
  // looking at the previous key alone.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> groups{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
        "supports_multiple_windows", "version"}},
      {"dialog", {"message", "message", "open", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"log", {"log"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_path", "open_url", "open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                  "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                  "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                  "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                  "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                  "scale_factor",       "scene_identifier",   "theme",           "title"}},
  };
  return groups;
}

TEST(Grants, ResolvedFromTheCatalogueTheyAreTheListedKeysAndRecords) {
  auto built = build_app_context(embedded_asset_table());
  ASSERT_TRUE(built) << built.error().message();
  const AccessRules& rules = built->access;
  // Every grant is compared with this one record, so a grant that differs in any compared field,
  // such as one for another window, fails with its key.
  const PermissionGrant record{std::nullopt, {"main"}, {}, true, {}};

  // Key -> number of records, as listed.
  std::vector<std::pair<std::string, std::size_t>> expected;
  for (const auto& [component, commands] : expected_grants()) {
    for (const std::string& command : commands) {
      std::string key = "plugin:" + component + "|" + command;
      // Repeated names are folded into a count: "message" twice under "dialog" becomes one key
      // with 2. This happens before the sort, while the repeats are still side by side.
      if (!expected.empty() && expected.back().first == key)
        expected.back().second += 1;
      else
        expected.emplace_back(std::move(key), 1);
    }
  }
  // Lets the groups above be written in any order. The actual list is deliberately left unsorted,
  // so the comparison also checks the order in which the rules hold their keys.
  std::sort(expected.begin(), expected.end());

  std::vector<std::pair<std::string, std::size_t>> actual;
  std::size_t records = 0;
  for (const auto& [key, grants] : rules.command_grants) {
    actual.emplace_back(key, grants.size());
    records += grants.size();
    for (const PermissionGrant& g : grants) EXPECT_EQ(g, record) << key;
  }
  EXPECT_EQ(actual, expected) << "in byte order of the keys";
  EXPECT_EQ(actual.size(), 120u);
  // Three more than the keys: "message" and "open" of dialog and "open_url" of opener have two
  // records each.
  EXPECT_EQ(records, 123u);
  EXPECT_TRUE(rules.command_denials.empty());
  EXPECT_FALSE(rules.app_manifest_present);
  EXPECT_EQ(rules.catalogue.size(), 17u);
}

TEST(Grants, AccessResolutionForCalls) {
  auto built = build_app_context(embedded_asset_table());
  ASSERT_TRUE(built);
  const AccessRules& rules = built->access;
  const CallOrigin local{true, ""};
  const CallOrigin remote{false, "https://example.org/"};
  struct Case {
    std::string key;
    std::string window;
    CallOrigin origin;
    bool allowed;
    bool unchecked;
  };
  // Besides plain grants and refusals, the list holds near misses: "openx" and an empty command
  // show that a name must match in full, and a granted key is refused from another window or a
  // remote origin. "get_session", which has no "plugin:" prefix, is allowed for a local caller
  // without a grant and marked unchecked, but refused for a remote one.
  const std::vector<Case> cases{
      {"plugin:event|listen", "main", local, true, false},
      {"plugin:event|unlisten", "main", local, true, false},
      {"plugin:path|resolve_directory", "main", local, true, false},
      {"plugin:dialog|open", "main", local, true, false},
      {"plugin:app|version", "main", local, true, false},
      {"plugin:updater|check", "main", local, true, false},
      {"plugin:updater|download_and_install", "main", local, true, false},
      {"plugin:updater|install", "main", local, true, false},
      {"plugin:process|restart", "main", local, true, false},
      {"plugin:resources|close", "main", local, true, false},
      {"plugin:app|shell_version", "main", local, true, false},
      {"plugin:window|title", "main", local, true, false},
      {"plugin:window|set_title", "main", local, false, false},
      {"plugin:window|close", "main", local, false, false},
      {"plugin:webview|create_webview_window", "main", local, false, false},
      {"plugin:process|exit", "main", local, false, false},
      {"plugin:dialog|confirm", "main", local, false, false},
      {"plugin:autostart|enable", "main", local, false, false},
      {"plugin:app|app_hide", "main", local, false, false},
      {"plugin:dialog|openx", "main", local, false, false},
      {"plugin:dialog|", "main", local, false, false},
      {"plugin:event|listen", "other", local, false, false},
      {"plugin:event|listen", "main", remote, false, false},
      {"get_session", "main", local, true, true},
      {"get_session", "main", remote, false, false},
  };
  for (const Case& c : cases) {
    // The same name is passed for both name parameters, so cases where the two differ are not
    // covered here.
    const auto decision = rules.resolve(c.key, c.window, c.window, c.origin);
    EXPECT_EQ(decision.allowed(), c.allowed) << c.key << " from " << c.window;
    EXPECT_EQ(decision.unchecked, c.unchecked) << c.key;
  }
  // resolve() must return both records of a key that was granted twice, not just the first.
  EXPECT_EQ(rules.resolve("plugin:dialog|open", "main", "main", local).grants.size(), 2u);
  EXPECT_EQ(not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(Icons, WindowIconIsOpaqueArtAndThePackagingFilesExist) {
  const Image icon = default_window_icon();
  std::size_t opaque = 0, white = 0;
  // Steps one pixel at a time; each comparison adds 0 or 1 to its count. Of the 256 pixels, more
  // than 150 must be fully opaque.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    opaque += icon.rgba[i + 3] == 255;
    // Counts nearly white pixels that are also nearly opaque, so transparent ones with white
    // colour values do not add to it.
    white += icon.rgba[i] > 200 && icon.rgba[i + 1] > 200 && icon.rgba[i + 2] > 200 && icon.rgba[i + 3] > 200;
  }
  EXPECT_GT(opaque, 150u); // a drawn square, not a blank image
  EXPECT_GT(white, 10u);   // with the house on it

  struct Expect {
    std::string name;
    std::string magic;
    std::uint32_t size; // 0: not a PNG
  };
  // The .ico magic starts with a zero byte, so its length is given explicitly. As a plain C string
  // it would be empty, and every file would match it. The "@2x" file is named for 128 but holds
  // 256 pixels a side.
  const std::vector<Expect> files{{"32x32.png", "\x89PNG", 32},
                                  {"128x128.png", "\x89PNG", 128},
                                  {"128x128@2x.png", "\x89PNG", 256},
                                  {"icon.icns", "icns", 0},
                                  {"icon.ico", std::string("\0\0\1\0", 4), 0}};
  for (const Expect& e : files) {
    std::ifstream in(std::string(LODERA_SOURCE_DIR) + "/app/icons/" + e.name, std::ios::binary);
    ASSERT_TRUE(in) << e.name;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes.starts_with(e.magic)) << e.name;
    if (e.size) {
      // The two 4-byte numbers read below end at byte 24.
      ASSERT_GE(bytes.size(), 24u);
      // Reads a big-endian number: the bytes 0, 0, 1, 0 give 256. Each char is made unsigned
      // first, since a negative one would be sign-extended and fill the upper bits with ones.
      const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
      };
      // A PNG starts with an 8-byte signature, then the length and type of its first chunk, 4
      // bytes each. The width therefore stands at 16 and the height at 20.
      EXPECT_EQ(be32(16), e.size) << e.name;
      EXPECT_EQ(be32(20), e.size) << e.name;
    }
  }
}

} // namespace
} // namespace lodera::appconfig
