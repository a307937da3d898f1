/*
 * Assembles, from build macros and fixed text, the configuration record, the package information
 * and the command grants the shell starts with. build_app_context drives it: it takes the record
 * from app_config, checks the development URL, wraps the asset table, parses the version, then
 * resolves the main window's capability against a freshly built catalogue. The first step that
 * fails ends the build with its error, and the partly filled Context is dropped. The helpers share
 * no mutable state.
 */
#include "appconfig/context.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/build_info.hpp"

// Deployment values come from CMake (cmake/40-assets.cmake); these defaults keep a
// stand-alone compile of this file working.
#ifndef LODERA_DEV_URL
#define LODERA_DEV_URL "http://localhost:5173"
#endif
#ifndef LODERA_FILE_HOST
#define LODERA_FILE_HOST "https://files.lodera.example"
#endif
#ifndef LODERA_DRIVE_HOST
#define LODERA_DRIVE_HOST "https://drive.lodera.example"
#endif
#ifndef LODERA_DEFAULT_APP_URL
#define LODERA_DEFAULT_APP_URL "https://app.lodera.example"
#endif
#ifndef LODERA_UPDATE_ENDPOINT
#define LODERA_UPDATE_ENDPOINT "https://download.lodera.example/latest.json"
#endif
// The version the configuration and the package report: the project's own unless the
// build gives another one.
#ifndef LODERA_PACKAGE_VERSION
#define LODERA_PACKAGE_VERSION build_info::kVersion
#endif
#ifndef LODERA_UPDATE_PUBKEY
#error "LODERA_UPDATE_PUBKEY must be set by the build"
#endif

namespace lodera::appconfig {

namespace {

// The size is 16 x 16 pixels of 4 bytes. A longer include fails to compile, but a shorter one
// compiles with zero bytes at the end. The array has static storage, which lets
// default_window_icon hand out a view of it.
constexpr std::array<std::uint8_t, 16 * 16 * 4> kWindowIcon{
#include "appconfig/window_icon.inc"
};

// The shell's own origins as the page sees them.
constexpr std::string_view kIpcOrigin = "http://ipc.lodera.localhost";
// The policy lists this next to the bare asset: scheme, because that scheme source does not match
// an http address.
constexpr std::string_view kAssetOrigin = "http://asset.lodera.localhost";

// "https://host[:port][/path]" -> "https://host": a policy host source has no port or path.
std::string host_source(std::string_view url) {
  const auto scheme_end = url.find("://");
  // Without a scheme the text comes back unchanged, port and path included.
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_start = scheme_end + 3;
  const auto host_end = url.find_first_of(":/?#", host_start);
  return std::string(url.substr(0, host_end == std::string_view::npos ? url.size() : host_end));
}

// Accepts "http(s)://host[:port][/...]" with a non-empty host of URL-safe characters.
bool is_http_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://"))
    rest = url.substr(7);
  else if (url.starts_with("https://"))
    rest = url.substr(8);
  else
    return false;
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return false;
  }
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Succeeds only when the digits fill the whole text: "0" and "10" pass; "01", "" and "1a" fail, as
// does a value beyond 64 bits. "1a" still leaves 1 in `out`, so read it only after true.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Checks a dot-separated list of identifiers. With numeric_rule on, an all-digit part of several
// characters may not start with zero: "rc.01" fails, "rc.0" and "rc.0a" pass. parse_semver turns
// the rule on for the pre-release and off for the build part.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t begin = 0;
  while (true) {
    const auto dot = text.find('.', begin);
    const std::string_view part = text.substr(begin, dot == std::string_view::npos ? text.npos : dot - begin);
    // Catches a leading, doubled or trailing dot: after "rc." `begin` equals the text's size,
    // where substr gives an empty part rather than throwing.
    if (part.empty()) return false;
    bool digits_only = true;
    for (char c : part) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') digits_only = false;
    }
    if (numeric_rule && digits_only && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

// ordered_json keeps insertion order, so the note comes out ahead of the values it explains.
nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json updater;
  updater["_comment"] = "L'adresse ci-dessous est figée dans le programme à la compilation : une copie installée "
                        "n'interrogera jamais qu'elle, toute sa vie durant. On ne fait donc qu'ajouter des adresses à "
                        "la liste, jamais les remplacer : en retirer une ne redirige rien, cela prive pour de bon de "
                        "mises à jour toutes les versions installées qui la portaient. La clé publique est celle de "
                        "Lodera ; sa moitié privée ne vit que dans les secrets du dépôt. Ne jamais y mettre la clé "
                        "d'un autre produit : elle signe les versions de ce produit-là, avec une clé privée qui n'est "
                        "pas la nôtre.";
  updater["endpoints"] = nlohmann::ordered_json::array({LODERA_UPDATE_ENDPOINT});
  updater["pubkey"] = LODERA_UPDATE_PUBKEY;
  return updater;
}

} // namespace

// Labels are compared exactly and the first match wins. The pointer refers into app.windows, so it
// holds only while that vector is neither changed nor destroyed.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& w : app.windows)
    if (w.label == label) return &w;
  return nullptr;
}

// Writes the form parse_semver reads: 1, 2, 3 with pre "rc.1" and build "7" gives "1.2.3-rc.1+7".
std::string SemVer::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) text += "-" + pre;
  if (!build.empty()) text += "+" + build;
  return text;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build part is cut off first because it may itself contain '-': in "1.2.3+a-b", looking for
  // the dash first would take "b" for a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, first), version.major) ||
      !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(text.substr(second + 1), version.patch))
    return std::nullopt;
  return version;
}

std::string content_security_policy() {
  const std::string file_host = host_source(LODERA_FILE_HOST);
  const std::string app_host = host_source(LODERA_DEFAULT_APP_URL);
  const std::string drive_host = host_source(LODERA_DRIVE_HOST);
  const std::string ipc(kIpcOrigin), asset(kAssetOrigin);
  // A directive listed here replaces default-src for its kind of content instead of adding to it,
  // so 'self' is repeated wherever the page's own origin is wanted.
  const std::array<std::pair<std::string_view, std::vector<std::string>>, 8> directives{{
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "asset:", asset, file_host}},
      {"media-src", {"'self'", file_host}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", {"ipc:", ipc, "asset:", asset, app_host, drive_host}},
      {"frame-src", {"'self'", "asset:", asset}},
      {"object-src", {"asset:", asset}},
  }};
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += "; ";
    policy += name;
    for (const std::string& source : sources) policy += " " + source;
  }
  return policy;
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = "Lodera";
  // The same macro feeds package_info, so both report one version; here the text is copied without
  // being parsed.
  config.version = std::string(LODERA_PACKAGE_VERSION);
  config.identifier = std::string(build_info::kAppIdentifier);

  WindowConfig main;
  // The access rules match on this label: main_window_capability grants to the pattern "main", so
  // renaming the window here alone would leave its page without the plugin commands.
  main.label = "main";
  main.create = true;
  main.url = "index.html";
  main.drag_drop_enabled = true;
  main.center = true;
  main.width = 1180;
  main.height = 760;
  main.min_width = 940;
  main.min_height = 600;
  main.title = "Lodera";
  config.app.windows.push_back(std::move(main));

  config.app.security.csp = content_security_policy();

  config.build.dev_url = LODERA_DEV_URL;
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.plugins = nlohmann::ordered_json::object();
  config.plugins["updater"] = updater_settings();
  return config;
}

Result<PackageInfo> package_info() {
  auto version = parse_semver(LODERA_PACKAGE_VERSION);
  if (!version) return fail(AppError::other(fmt::format("version du paquet illisible : {}", LODERA_PACKAGE_VERSION)));
  return PackageInfo{
      .name = "Lodera",
      .version = *version,
      .authors = "Brenhold",
      .description = "Lodera — your household's document vault, on your desktop",
      .crate_name = "lodera-desktop",
  };
}

Image default_window_icon() { return Image{kWindowIcon, 16, 16}; }

Result<Context> build_app_context(AssetTable assets) {
  Context context;
  context.config = app_config();
  if (!is_http_url(context.config.build.dev_url))
    return fail(AppError::other(fmt::format("adresse de développement illisible : {}", context.config.build.dev_url)));
  context.assets = std::make_unique<EmbeddedAssets>(assets);

  auto package = package_info();
  if (!package) return fail(package.error());
  context.package = std::move(*package);

  context.access.catalogue = build_permission_catalogue();
  // Every reference is looked up in the catalogue, so it has to be built before this call.
  auto resolved = resolve_capability(context.access.catalogue, main_window_capability());
  if (!resolved) return fail(resolved.error());
  context.access.command_grants = std::move(resolved->grants);
  context.access.command_denials = std::move(resolved->denials);
  // The opener's default set brings its address patterns; no other component has a scope.
  context.access.global_scopes = std::move(resolved->global_scopes);

  context.default_window_icon = default_window_icon();
  return context;
}

Result<Context> context_thread_entry(AssetTable assets) { return build_app_context(assets); }

} // namespace lodera::appconfig
