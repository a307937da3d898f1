/*
 * Lists the root folders of the WebDAV store and settles for each whether it is writable.
 * `collect_zones` takes one listing, then sends one further request per folder to learn its Allow
 * header, and combines that answer with the user's two lists. `list_zones` turns the result into
 * JSON.
 */
#include "commands/zones.hpp"

#include <algorithm>

#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace lodera::commands {

namespace {

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A zone is a folder directly under the root: "/" and one clean name. Anything else
// ("..", a "/" inside, a NUL, bytes that did not decode) would be probed, offered and
// later walked as another place than the one the server listed.
bool is_zone_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // "/Docs" leaves "Docs" and passes; "/" itself leaves an empty name, which drops the root's own
  // entry from a listing.
  std::string_view name = path.substr(1);
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // U+FFFD is what undecodable bytes of the href became.
  return name.find("\xEF\xBF\xBD") == std::string_view::npos;
}

bool listed(const std::vector<std::string>& list, const std::string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

} // namespace

nlohmann::ordered_json to_json(const ZoneInfo& zone) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = zone.path;
  out["name"] = zone.name;
  out["writable"] = zone.writable;
  out["serverWritable"] = zone.serverWritable;
  out["forced"] = zone.forced;
  // An absent header is written as null, which keeps it distinct from an empty one, written as "".
  out["allow"] = zone.allow ? nlohmann::ordered_json(*zone.allow) : nlohmann::ordered_json(nullptr);
  return out;
}

// For "GET, put" the first piece "GET" fails, the second is trimmed to "put" and matches. Whole
// pieces are compared, so "PUTX" does not count.
bool allow_permits_put(const std::optional<std::string>& allow) {
  if (!allow) return true;
  std::string_view rest = *allow;
  while (true) {
    auto comma = rest.find(',');
    // Without a further comma `substr` takes the whole rest, so the last piece is tested before
    // the loop gives up.
    if (equals_ascii_nocase(trim_blanks(rest.substr(0, comma)), "PUT")) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

Result<std::vector<ZoneInfo>> collect_zones(AppState& state) {
  auto client = webdav::dav_client_from_state(state);
  if (!client) return fail(std::move(client.error()));
  // One copy serves the whole listing, so a change of the lists during the requests does not mix
  // into the answer.
  const config::Settings settings = config::settings_snapshot(state.settings);

  auto entries = webdav::propfind(*client, "/", 1);
  if (!entries) return fail(std::move(entries.error()));

  std::vector<ZoneInfo> zones;
  for (auto& entry : *entries) {
    if (!entry.isDir || !is_zone_path(entry.path)) continue;
    // A zone whose probe fails is listed as if its server had said nothing.
    auto probed = webdav::dav_allow(*client, entry.path);
    std::optional<std::string> allow = probed ? std::move(*probed) : std::nullopt;

    bool server_writable = allow_permits_put(allow);
    bool forced_writable = listed(settings.forcedWritable, entry.path);
    bool forced_readonly = listed(settings.forcedReadonly, entry.path);
    if (log::enabled(log::Level::Info)) {
      log::info(log::target::commands, "zone {} — Allow: {}", entry.path,
                allow ? std::string_view(*allow) : std::string_view("(aucun en-tête)"));
    }
    // Read-only wins over writable when a path is in both lists. A zone the server refuses but the
    // user forces writable gets `writable` true, `serverWritable` false and `forced` true. The
    // strings are moved out only here, after the lookups and the log line have used them.
    zones.push_back(ZoneInfo{std::move(entry.path), std::move(entry.name),
                             (server_writable || forced_writable) && !forced_readonly, server_writable,
                             forced_writable || forced_readonly, std::move(allow)});
  }
  return zones;
}

Result<nlohmann::ordered_json> list_zones(AppHandle&, AppState& state) {
  auto zones = collect_zones(state);
  if (!zones) return fail(std::move(zones.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& zone : *zones) out.push_back(to_json(zone));
  return out;
}

} // namespace lodera::commands
