/*
 * Reads and writes "settings.json" and derives the space records from it. Loading goes from the
 * bytes to a UTF-8 check, a JSON tree and `read_settings`, and a failure at any of these steps
 * ends in `default_settings`. Saving builds the object in the order of `kSettingsFields` and
 * replaces the file as a whole. The active space lies flat in `Settings` and the others are
 * `Space` records under "dormant"; `active_space_record` and `collect_spaces` bring both to one
 * shape.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "core/local_fs.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"

namespace lodera::config {

namespace {

// Listed in the error for an unknown kind. The same words are compared in `read_space_kind` and
// written by `space_kind_name`, so a new kind touches all three.
constexpr std::array<std::string_view, 2> kSpaceKinds = {"business", "family"};

// The order matters: `read_settings` takes the fields by index, and the array form of the file
// gives them by position. A new field goes at the end, with its own index there.
constexpr std::array<std::string_view, 15> kSettingsFields = {
    "webdavUrl",      "appUrl",        "username", "org",       "syncRoot", "syncZone", "deviceName", "forcedWritable",
    "forcedReadonly", "notifications", "spaceId",  "spaceKind", "orgId",    "spaceDb",  "dormant"};
// The array form must reach "deviceName", at index 6, the last field that has to be present.
constexpr std::size_t kSettingsRequiredInArray = 7;

// Indexed by `read_space` in the same way. The array form of a space needs all twelve elements.
constexpr std::array<std::string_view, 12> kSpaceFields = {
    "id",     "kind",     "org",      "orgId",          "username",       "webdavUrl",
    "appUrl", "syncRoot", "syncZone", "forcedWritable", "forcedReadonly", "db"};

using json::Node;
using json::NodeType;
template <class T>
using Read = json::Read<T>;

// Missing and null both mean no kind. Otherwise the kind is either a plain string or an object
// with a single key.
Read<std::optional<SpaceKind>> read_space_kind(const Node* value) {
  if (!value || value->is_null()) return std::optional<SpaceKind>();
  auto variant = [&](const Node& at, std::string_view name) -> Read<std::optional<SpaceKind>> {
    if (name == "business") return std::optional<SpaceKind>(SpaceKind::Business);
    if (name == "family") return std::optional<SpaceKind>(SpaceKind::Family);
    return std::unexpected(json::unknown_variant(at, name, kSpaceKinds));
  };
  if (value->type == NodeType::String) return variant(*value, value->text);
  if (value->type == NodeType::Object && value->members.size() == 1) {
    // The object form is {"family": null}: the key names the kind, and a value other than null is
    // refused.
    const auto& member = value->members.front();
    auto kind = variant(*value, member.key);
    if (!kind) return kind;
    if (!member.value.is_null()) return std::unexpected(json::invalid_type(member.value, "unit variant"));
    return kind;
  }
  return std::unexpected(json::invalid_type(*value, "enum SpaceKind"));
}

Read<std::optional<std::string>> read_optional_string(const Node* value) {
  return json::read_optional<std::string>(value, json::read_string);
}

// The text becomes the path as it stands; whether the folder exists is not looked at here.
Read<std::optional<std::filesystem::path>> read_optional_path(const Node* value) {
  return json::read_optional<std::filesystem::path>(value, [](const Node& node) -> Read<std::filesystem::path> {
    auto text = json::read_string(node);
    if (!text) return std::unexpected(text.error());
    return std::filesystem::path(*text);
  });
}

// A list that may be missing (empty) but is never null.
Read<std::vector<std::string>> read_list(const Node* value) {
  // A null reaches `read_string_list` as a node like any other; only a missing field gives the
  // empty list.
  if (!value) return std::vector<std::string>();
  return json::read_string_list(*value);
}

// Assigns a read value or hands the error on.
#define LODERA_READ(target, expr)                                                                                      \
  do {                                                                                                                 \
    auto read_ = (expr);                                                                                               \
    if (!read_) return std::unexpected(read_.error());                                                                 \
    target = std::move(*read_);                                                                                        \
  } while (0)

// Declared ahead because `read_dormant` needs it, while its body depends on `fields_of` further
// down.
Read<Space> read_space(const Node& node);

// Missing means no dormant space, but null is an error. One bad record fails the whole list, and
// with it the reading of the settings.
Read<std::vector<Space>> read_dormant(const Node* value) {
  std::vector<Space> out;
  if (!value) return out;
  if (value->type != NodeType::Array) return std::unexpected(json::invalid_type(*value, "a sequence"));
  for (const auto& item : value->items) {
    auto space = read_space(item);
    if (!space) return std::unexpected(space.error());
    out.push_back(std::move(*space));
  }
  return out;
}

// The declared fields of a record, found either by name (object form) or by position
// (array form). `required` names, for the object form, the fields that must be there.
Read<std::vector<const Node*>> fields_of(const Node& node, std::span<const std::string_view> fields,
                                         std::size_t minimum_in_array, std::string_view record) {
  // Only used in error texts, to say what was expected in place of the node found.
  std::string expected = fmt::format("struct {}", record);
  if (node.type == NodeType::Array) {
    // For the settings 7 to 15 elements pass, for a space exactly 12, since its minimum equals its
    // number of fields.
    std::size_t n = node.items.size();
    if (n < minimum_in_array) {
      return std::unexpected(
          json::invalid_length(node, n, fmt::format("struct {} with {} elements", record, fields.size())));
    }
    if (n > fields.size()) {
      return std::unexpected(json::invalid_length(node, n, "fewer elements in array"));
    }
    // Positions past the end stay null, just as if the field were missing: an array of 9 settings
    // leaves "notifications" and the five fields after it unset. The pointers aim into `node`,
    // which must outlive the result.
    std::vector<const Node*> found(fields.size(), nullptr);
    for (std::size_t i = 0; i < n; ++i) found[i] = &node.items[i];
    return found;
  }
  return json::read_fields(node, fields, expected);
}

// Fills a `Space` in the order of `kSpaceFields`; the first error ends the reading.
Read<Space> read_space(const Node& node) {
  std::vector<const Node*> f;
  LODERA_READ(f, fields_of(node, kSpaceFields, kSpaceFields.size(), "Space"));
  Space s;
  if (f[0]) LODERA_READ(s.id, json::read_string(*f[0]));
  LODERA_READ(s.kind, read_space_kind(f[1]));
  LODERA_READ(s.org, read_optional_string(f[2]));
  LODERA_READ(s.orgId, read_optional_string(f[3]));
  if (f[4]) LODERA_READ(s.username, json::read_string(*f[4]));
  if (f[5]) LODERA_READ(s.webdavUrl, json::read_string(*f[5]));
  if (f[6]) LODERA_READ(s.appUrl, json::read_string(*f[6]));
  LODERA_READ(s.syncRoot, read_optional_path(f[7]));
  LODERA_READ(s.syncZone, read_optional_string(f[8]));
  LODERA_READ(s.forcedWritable, read_list(f[9]));
  LODERA_READ(s.forcedReadonly, read_list(f[10]));
  if (f[11]) LODERA_READ(s.db, json::read_string(*f[11]));
  // The fields without a usable absent value: "id", "username", "webdavUrl", "appUrl" and "db".
  // They are checked last, so a wrong type elsewhere is reported before a missing field.
  for (std::size_t i : {0u, 4u, 5u, 6u, 11u}) {
    if (!f[i]) return std::unexpected(json::missing_field(node, kSpaceFields[i]));
  }
  return s;
}

// Follows the indices of `kSettingsFields`. Nothing read so far is handed out after an error, so
// the caller gets complete settings or none.
Read<Settings> read_settings(const Node& node) {
  std::vector<const Node*> f;
  LODERA_READ(f, fields_of(node, kSettingsFields, kSettingsRequiredInArray, "Settings"));
  Settings s;
  // Values are checked before missing fields, as a reader walking the object would.
  if (f[0]) LODERA_READ(s.webdavUrl, json::read_string(*f[0]));
  if (f[1]) LODERA_READ(s.appUrl, json::read_string(*f[1]));
  LODERA_READ(s.username, read_optional_string(f[2]));
  LODERA_READ(s.org, read_optional_string(f[3]));
  LODERA_READ(s.syncRoot, read_optional_path(f[4]));
  LODERA_READ(s.syncZone, read_optional_string(f[5]));
  if (f[6]) LODERA_READ(s.deviceName, json::read_string(*f[6]));
  LODERA_READ(s.forcedWritable, read_list(f[7]));
  LODERA_READ(s.forcedReadonly, read_list(f[8]));
  // A file without this field keeps the value a new `Settings` has.
  if (f[9]) LODERA_READ(s.notifications, json::read_bool(*f[9]));
  LODERA_READ(s.spaceId, read_optional_string(f[10]));
  LODERA_READ(s.spaceKind, read_space_kind(f[11]));
  LODERA_READ(s.orgId, read_optional_string(f[12]));
  LODERA_READ(s.spaceDb, read_optional_string(f[13]));
  LODERA_READ(s.dormant, read_dormant(f[14]));
  // Only "webdavUrl", "appUrl" and "deviceName" must be there. The array form has them through its
  // minimum length, so this concerns the object form.
  for (std::size_t i : {0u, 1u, 6u}) {
    if (!f[i]) return std::unexpected(json::missing_field(node, kSettingsFields[i]));
  }
  return s;
}

#undef LODERA_READ

// Unicode white space as the trimming rule understands it.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether valid UTF-8 text holds anything but white space.
bool has_non_space(std::string_view text) {
  // Read as unsigned bytes, since a plain char may be negative and would break the comparisons
  // with 0x80 and above.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t c = *p;
    // The lead byte tells how many bytes follow: none below 0x80, one for 0xC2, two for 0xE2,
    // otherwise three. This relies on valid UTF-8, as a stray continuation byte would be taken for
    // a lead byte of four.
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    // Clears the length bits of the lead byte. For the bytes C2 A0, `extra` is 1 and the mask
    // 0x1F, which leaves 0x02; the next step gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    if (extra) c &= (0x3F >> extra);
    // The test against `end` keeps a sequence cut short from being read past the text.
    for (int i = 1; i <= extra && p + i < end; ++i) c = (c << 6) | (p[i] & 0x3F);
    if (!is_unicode_space(c)) return true;
    p += extra + 1;
  }
  return false;
}

// No kind is written as null, which `read_space_kind` reads back as none.
nlohmann::ordered_json kind_json(const std::optional<SpaceKind>& kind) {
  if (!kind) return nullptr;
  return std::string(space_kind_name(*kind));
}

// Keeps the key in the file with a null value instead of leaving it out.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// A POSIX path is plain bytes and need not be UTF-8, while JSON text must be. Such a path is
// refused here with an error that names the cause, before the dump meets it.
std::expected<nlohmann::ordered_json, std::string> path_json(const std::optional<std::filesystem::path>& path) {
  if (!path) return nlohmann::ordered_json(nullptr);
  if (!json::is_valid_utf8(path->native()))
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return nlohmann::ordered_json(path->native());
}

} // namespace

// Any value other than `Business` comes out as "family".
std::string_view space_kind_name(SpaceKind kind) { return kind == SpaceKind::Business ? "business" : "family"; }

Result<std::filesystem::path> settings_path(const KnownFolders& folders) {
  auto dir = app_config_dir(folders);
  if (!dir) return fail(AppError::other("dossier de configuration introuvable : " + dir.error()));
  return *dir / "settings.json";
}

// Takes the first variable that is valid UTF-8 and not blank: with COMPUTERNAME set to two spaces
// and HOSTNAME to "desk" the answer is "desk". The value is returned untrimmed, and a fixed name
// stands in when none fits.
std::string default_device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME", "NAME"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    std::string_view text(value);
    if (json::is_valid_utf8(text) && has_non_space(text)) return std::string(text);
  }
  return "Poste de travail";
}

// Both addresses are macros fixed at build time; the account, space and folder fields stay as a
// new `Settings` has them.
Settings default_settings() {
  Settings s;
  s.webdavUrl = LODERA_DEFAULT_WEBDAV_URL;
  s.appUrl = LODERA_DEFAULT_APP_URL;
  s.deviceName = default_device_name();
  s.notifications = true;
  return s;
}

// Syntax errors and wrong fields come back alike, as one text ready for the log.
std::expected<Settings, std::string> parse_settings(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::unexpected(node.error().to_string());
  auto settings = read_settings(*node);
  if (!settings) return std::unexpected(settings.error().to_string());
  return std::move(*settings);
}

// Never fails: the caller gets either the complete content of the file or the defaults, not a
// mixture. The file itself is left untouched here.
Settings load_settings(const KnownFolders& folders) {
  auto path = settings_path(folders);
  if (!path) return default_settings();
  auto bytes = read_regular_file(*path);
  // A first start without a file also lands here, so this case and the next are not logged.
  if (!bytes) return default_settings();
  std::string text = std::move(*bytes);
  if (!json::is_valid_utf8(text)) return default_settings();
  auto settings = parse_settings(text);
  if (!settings) {
    log::warn(log::target::config, "settings.json illisible ({}) — réinitialisation", settings.error());
    return default_settings();
  }
  return std::move(*settings);
}

// Writes the keys in the order of `kSpaceFields`. The folder is converted first because it is the
// one step that returns an error.
std::expected<nlohmann::ordered_json, std::string> space_to_json(const Space& space) {
  auto root = path_json(space.syncRoot);
  if (!root) return std::unexpected(root.error());
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["id"] = space.id;
  d["kind"] = kind_json(space.kind);
  d["org"] = optional_json(space.org);
  d["orgId"] = optional_json(space.orgId);
  d["username"] = space.username;
  d["webdavUrl"] = space.webdavUrl;
  d["appUrl"] = space.appUrl;
  d["syncRoot"] = std::move(*root);
  d["syncZone"] = optional_json(space.syncZone);
  d["forcedWritable"] = space.forcedWritable;
  d["forcedReadonly"] = space.forcedReadonly;
  d["db"] = space.db;
  return d;
}

// Absent values are written as null, so every key is present in the output. Failures come back as
// a `Result`, including those the JSON library throws.
Result<std::string> serialize_settings(const Settings& s) {
  try {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["webdavUrl"] = s.webdavUrl;
    out["appUrl"] = s.appUrl;
    out["username"] = optional_json(s.username);
    out["org"] = optional_json(s.org);
    auto root = path_json(s.syncRoot);
    if (!root) return fail(AppError::other("sérialisation des réglages : " + root.error()));
    out["syncRoot"] = std::move(*root);
    out["syncZone"] = optional_json(s.syncZone);
    out["deviceName"] = s.deviceName;
    out["forcedWritable"] = s.forcedWritable;
    out["forcedReadonly"] = s.forcedReadonly;
    out["notifications"] = s.notifications;
    out["spaceId"] = optional_json(s.spaceId);
    out["spaceKind"] = kind_json(s.spaceKind);
    out["orgId"] = optional_json(s.orgId);
    out["spaceDb"] = optional_json(s.spaceDb);
    nlohmann::ordered_json dormant = nlohmann::ordered_json::array();
    // One dormant space that cannot be written fails the whole text; leaving it out would lose
    // that space at the next save.
    for (const auto& space : s.dormant) {
      auto d = space_to_json(space);
      if (!d) return fail(AppError::other("sérialisation des réglages : " + d.error()));
      dormant.push_back(std::move(*d));
    }
    out["dormant"] = std::move(dormant);
    // Indented by two spaces, with non-ASCII characters kept as they are. The strict handler
    // throws on a string that is not valid UTF-8 instead of replacing bytes, and the catch below
    // turns that into an error.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::other(std::string("sérialisation des réglages : ") + e.what()));
  }
}

Result<void> save_settings(const KnownFolders& folders, const Settings& settings) {
  auto path = settings_path(folders);
  if (!path) return fail(path.error());
  return save_settings_to(*path, settings);
}

// Uses the real file system; the overload below takes it as a parameter.
Result<void> save_settings_to(const std::filesystem::path& path, const Settings& settings) {
  PosixFs disk;
  return save_settings_to(disk, path, settings);
}

Result<void> save_settings_to(LocalFs& fs, const std::filesystem::path& path, const Settings& settings) {
  auto parent = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to create then.
  if (!parent.empty()) {
    if (auto made = fs.make_folders(parent); !made)
      return fail(AppError::other(fmt::format("création de {} : {}", parent.string(), made.error().message())));
  }
  // The text is complete before the file is touched, so settings that cannot be serialised leave
  // the stored ones in place.
  auto bytes = serialize_settings(settings);
  if (!bytes) return fail(bytes.error());

  // Written beside the target and renamed over it, so that a crash or a full disk never
  // leaves a truncated file (which would cost the account and every dormant space).
  if (auto written = fs.replace_atomically(path, *bytes); !written)
    return fail(AppError::other(fmt::format("écriture de {} : {}", path.string(), written.error().message())));
  return {};
}

// The copy is detached from the lock: later changes do not show in it, and it can be used across
// I/O.
Settings settings_snapshot(Guarded<Settings>& settings) { return settings.copy(); }

// Settings without a "spaceDb" use the fixed name "state.db".
std::string state_db_name(const Settings& settings) {
  return settings.spaceDb ? *settings.spaceDb : std::string("state.db");
}

// Rebuilds the record of the active space from the flat fields. It needs both a space id and a
// username, because a `Space` holds these as plain strings; with either missing there is no active
// space.
std::optional<Space> active_space_record(const Settings& settings) {
  if (!settings.spaceId) return std::nullopt;
  if (!settings.username) return std::nullopt;
  // `db` gets the resolved name, so the record says "state.db" even where "spaceDb" is not set.
  return Space{
      .id = *settings.spaceId,
      .kind = settings.spaceKind,
      .org = settings.org,
      .orgId = settings.orgId,
      .username = *settings.username,
      .webdavUrl = settings.webdavUrl,
      .appUrl = settings.appUrl,
      .syncRoot = settings.syncRoot,
      .syncZone = settings.syncZone,
      .forcedWritable = settings.forcedWritable,
      .forcedReadonly = settings.forcedReadonly,
      .db = state_db_name(settings),
  };
}

// The active space comes first when there is one, then the dormant ones in stored order. With no
// active space and two dormant ones the list has two entries, and the first is then a dormant one.
std::vector<Space> collect_spaces(const Settings& settings) {
  std::vector<Space> spaces;
  spaces.reserve(settings.dormant.size() + 1);
  if (auto active = active_space_record(settings)) spaces.push_back(std::move(*active));
  spaces.insert(spaces.end(), settings.dormant.begin(), settings.dormant.end());
  return spaces;
}

} // namespace lodera::config
