/*
 * Turns the settings and the client slot into the JSON texts the page reads. The session goes in
 * two steps, from `AppState` to a plain record and from the record to text, so the writing needs
 * no lock. The spaces go straight from a settings copy to an array. The two treat bad UTF-8
 * differently: the session text replaces it, while one bad space fails the whole list.
 */
#include "commands/session.hpp"

#include "composition/app_state.hpp"

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"

namespace lodera::commands {

namespace {

using ordered = nlohmann::ordered_json;

// Only an absent value becomes null; a present but empty text stays "".
ordered optional_text(const std::optional<std::string>& value) { return value ? ordered(*value) : ordered(nullptr); }

ordered optional_kind(const std::optional<config::SpaceKind>& kind) {
  return kind ? ordered(std::string(config::space_kind_name(*kind))) : ordered(nullptr);
}

// The folder path as text for the page; bytes that are not UTF-8 become U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

} // namespace

SessionInfo session_snapshot(AppState& state) {
  const config::Settings settings = config::settings_snapshot(state.settings);
  // This guard lives until the return, so everything below must read the copy: taking the settings
  // again here would hold both locks.
  auto client = state.dav_client.lock();
  SessionInfo info;
  info.connected = client->has_value();
  info.username = settings.username;
  info.org = settings.org;
  info.webdavUrl = settings.webdavUrl;
  info.appUrl = settings.appUrl;
  info.deviceName = settings.deviceName;
  if (settings.syncRoot) info.syncRoot = lossy_path_text(*settings.syncRoot);
  info.syncZone = settings.syncZone;
  info.notifications = settings.notifications;
  info.spaceId = settings.spaceId;
  info.spaceKind = settings.spaceKind;
  // Counted by the same call that `list_spaces` writes from, so for equal settings the number
  // matches the list's length.
  info.spaceCount = config::collect_spaces(settings).size();
  return info;
}

std::string write_session_info(const SessionInfo& info) {
  // `ordered_json` keeps insertion order, so moving an assignment below moves its key in the text.
  ordered out = ordered::object();
  out["connected"] = info.connected;
  out["username"] = optional_text(info.username);
  out["org"] = optional_text(info.org);
  out["webdavUrl"] = info.webdavUrl;
  out["appUrl"] = info.appUrl;
  out["deviceName"] = info.deviceName;
  out["syncRoot"] = optional_text(info.syncRoot);
  out["syncZone"] = optional_text(info.syncZone);
  out["notifications"] = info.notifications;
  out["spaceId"] = optional_text(info.spaceId);
  out["spaceKind"] = optional_kind(info.spaceKind);
  out["spaceCount"] = info.spaceCount;
  // Every text was either checked or made valid above; replace guards the rest.
  return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

std::expected<std::string, std::string> write_spaces(const std::vector<config::Space>& spaces) {
  ordered list = ordered::array();
  for (const config::Space& space : spaces) {
    auto item = config::space_to_json(space);
    if (!item) return std::unexpected(item.error());
    list.push_back(std::move(*item));
  }
  try {
    // The default `dump` is strict and throws on invalid UTF-8; no spaces gives "[]".
    return list.dump();
  } catch (const nlohmann::json::exception&) {
    // Other texts come from a settings file that was read as valid UTF-8.
    return std::unexpected("invalid UTF-8 in a space record");
  }
}

SessionInfo get_session(AppState& state) { return session_snapshot(state); }

std::expected<std::string, std::string> list_spaces(AppState& state) {
  return write_spaces(collect_spaces(config::settings_snapshot(state.settings)));
}

} // namespace lodera::commands
