#pragma once
// The page's picture of the account: who is connected, to which space, with which folder
// and zone, and how many spaces this computer knows. Rebuilt from `AppState` on every
// request, never cached.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/error.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::commands {

// Field order is the JSON key order.
struct SessionInfo {
  bool connected = false;
  std::optional<std::string> username;
  std::optional<std::string> org;
  std::string webdavUrl;
  std::string appUrl;
  std::string deviceName;
  std::optional<std::string> syncRoot; // lossy text of the folder path (U+FFFD for bad bytes)
  std::optional<std::string> syncZone;
  bool notifications = true;
  std::optional<std::string> spaceId;
  std::optional<config::SpaceKind> spaceKind;
  std::uint64_t spaceCount = 0;

  bool operator==(const SessionInfo&) const = default;
};

// Copies the settings (under `settings`), then, holding only `dav_client`, notes whether a
// client is installed and builds the record from the copy. Never holds both locks.
SessionInfo session_snapshot(AppState& state);

// Compact JSON, keys in field order, absent values as null. Cannot fail.
std::string write_session_info(const SessionInfo& info);

// Compact JSON array of spaces, twelve keys each in declared order. Fails with
// "path contains invalid UTF-8 characters" when a `syncRoot` is not valid UTF-8.
std::expected<std::string, std::string> write_spaces(const std::vector<config::Space>& spaces);

// Command bodies.
SessionInfo get_session(AppState& state);
std::expected<std::string, std::string> list_spaces(AppState& state);

} // namespace lodera::commands
