#pragma once
// The settings record that "settings.json" mirrors, and its reader and writer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/local_fs.hpp"

namespace lodera::config {

enum class SpaceKind { Business, Family };

struct Space {
  std::string id;
  std::optional<SpaceKind> kind;
  std::optional<std::string> org;
  std::optional<std::string> orgId;
  std::string username;
  std::string webdavUrl;
  std::string appUrl;
  std::optional<std::filesystem::path> syncRoot;
  std::optional<std::string> syncZone;
  std::vector<std::string> forcedWritable;
  std::vector<std::string> forcedReadonly;
  std::string db;

  bool operator==(const Space&) const = default;
};

struct Settings {
  std::string webdavUrl;
  std::string appUrl;
  std::optional<std::string> username;
  std::optional<std::string> org;
  std::optional<std::filesystem::path> syncRoot;
  std::optional<std::string> syncZone;
  std::string deviceName;
  std::vector<std::string> forcedWritable;
  std::vector<std::string> forcedReadonly;
  bool notifications = true;
  std::optional<std::string> spaceId;
  std::optional<SpaceKind> spaceKind;
  std::optional<std::string> orgId;
  std::optional<std::string> spaceDb;
  std::vector<Space> dormant;

  bool operator==(const Settings&) const = default;
};

std::string_view space_kind_name(SpaceKind kind);

// Full path of "settings.json"; creates nothing.
Result<std::filesystem::path> settings_path(const KnownFolders& folders);
// Reads "settings.json"; never fails (defaults, with a warning for invalid content).
Settings load_settings(const KnownFolders& folders);
Settings default_settings();
// The default device name from COMPUTERNAME, HOSTNAME, NAME, else "Poste de travail".
std::string default_device_name();
// Parses settings text; the error is the reader's description with its position.
std::expected<Settings, std::string> parse_settings(std::string_view text);
// A stored space as JSON, keys in declared order, absent values null; the error is the
// serialiser's text (a folder path that is not UTF-8).
std::expected<nlohmann::ordered_json, std::string> space_to_json(const Space& space);
// The exact bytes save_settings writes.
Result<std::string> serialize_settings(const Settings& settings);
// Writes the record; the caller holds the `settings` lock for the whole call.
Result<void> save_settings(const KnownFolders& folders, const Settings& settings);
Result<void> save_settings_to(const std::filesystem::path& path, const Settings& settings);
// The same through a given file system (tests pass one that injects faults).
Result<void> save_settings_to(LocalFs& fs, const std::filesystem::path& path, const Settings& settings);
// Copy of the settings under their lock.
Settings settings_snapshot(Guarded<Settings>& settings);

// The file name of the active space's database: `spaceDb` when present (whatever its
// text, "" included), else "state.db".
std::string state_db_name(const Settings& settings);

// The active space rebuilt from the settings: present only when both `spaceId` and
// `username` are; `db` is `spaceDb` or "state.db".
std::optional<Space> active_space_record(const Settings& settings);

// The active space first (when there is one), then a copy of every dormant space in
// stored order, nothing filtered. Takes no lock.
std::vector<Space> collect_spaces(const Settings& settings);

} // namespace lodera::config
