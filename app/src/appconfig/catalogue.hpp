#pragma once
// The permission catalogue: for each group of the shell's own commands, the permissions
// that can be named for them and the group's default set. Fixed data: the command lists,
// default sets and the few exceptions are constexpr tables; the "allow-"/"deny-" pair of
// every command is generated from its command list when the catalogue is built.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lodera::appconfig {

// A scope entry: any JSON value (the catalogue holds only {"url": text} objects).
using ScopeValue = nlohmann::json;

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allowed;
  std::optional<std::vector<ScopeValue>> scope_denied;
  // Room the model keeps; no permission of the catalogue sets them.
  std::optional<std::string> description;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> version;
  bool operator==(const Permission&) const = default;
};

// Members are named by a local identifier ("allow-join") or, for another manifest, by
// "<manifest key>:<identifier>" ("core:path:default"); stored order, not identifier order.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
  bool operator==(const PermissionSet&) const = default;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions; // by identifier, byte order
  std::map<std::string, PermissionSet, std::less<>> sets;     // named sets; none here
  std::optional<nlohmann::json> global_scope_schema;          // absent
};

// Manifest key -> manifest, in byte order of the keys.
using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

// --- The fixed tables ---------------------------------------------------------------

// A permission beyond the generated pair: other words for a command, or scope values only.
struct ExtraPermission {
  std::string_view identifier;
  std::span<const std::string_view> allowed;
  std::span<const std::string_view> denied;
  std::span<const std::string_view> scope_urls; // each becomes {"url": text}
};

struct ManifestTable {
  std::string_view key;
  // In the default set's order when `default_is_all_commands`.
  std::span<const std::string_view> commands;
  // True: the default set is the "allow-" permission of each command, in the order above.
  bool default_is_all_commands;
  // Otherwise the default set's members as stored.
  std::span<const std::string_view> default_members;
  std::span<const ExtraPermission> extras;
};

// The 17 manifests in key order.
std::span<const ManifestTable> manifest_tables();

// "set_title" -> "set-title".
std::string identifier_form(std::string_view command);

// Builds the whole catalogue from the tables.
PermissionCatalogue build_permission_catalogue();

// The manifest, permission or set so named, or nullptr.
const PermissionManifest* find_manifest(const PermissionCatalogue& catalogue, std::string_view key);

} // namespace lodera::appconfig
