#pragma once
// The records of the service's JSON endpoint: what its answers hold, how they are read
// (strictly) and how they are handed on to the page (every key, in declared order, with
// null for an absent value).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"

namespace lodera::cloud {

enum class ShareScope { internal, external };
enum class ShareLevel { read, copy, download };

std::string_view share_scope_name(ShareScope scope);
std::string_view share_level_name(ShareLevel level);
// Exact, byte-for-byte names; anything else is "unknown variant".
json::Read<ShareScope> read_share_scope(const json::Node& value);
json::Read<ShareLevel> read_share_level(const json::Node& value);

struct SpaceInfo {
  std::string id;
  std::optional<std::string> name;
  std::string kind;
  bool operator==(const SpaceInfo&) const = default;
};

struct Processing {
  std::string id;
  std::string name;
  std::uint64_t bytes = 0;
  std::string stage;
  std::optional<std::int64_t> since;
  bool operator==(const Processing&) const = default;
};

struct Device {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::int64_t> createdAt;
  std::optional<std::int64_t> lastUsedAt;
  std::optional<std::int64_t> revokedAt;
  bool current = false;
  bool operator==(const Device&) const = default;
};

struct Guide {
  std::string slug;
  std::string title;
  std::optional<std::string> subtitle;
  std::string content;
  bool operator==(const Guide&) const = default;
};

struct GuideCard {
  std::string slug;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> category;
  bool operator==(const GuideCard&) const = default;
};

struct ShareLink {
  std::string id;
  std::string url;
  std::optional<std::int64_t> createdAt;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::int64_t> lastAccessAt;
  std::int64_t accessCount = 0;
  ShareScope scope = ShareScope::internal;
  ShareLevel level = ShareLevel::read;
  bool requireEmail = false;
  bool hasPassword = false;
  bool operator==(const ShareLink&) const = default;
};

struct NewShare {
  std::string url;
  std::string filename;
  bool operator==(const NewShare&) const = default;
};

struct Storage {
  std::uint64_t usedBytes = 0;
  std::optional<std::uint64_t> quotaBytes;
  bool operator==(const Storage&) const = default;
};

struct ProcessingList {
  std::vector<Processing> processing;
  bool operator==(const ProcessingList&) const = default;
};

struct Devices {
  std::vector<Device> devices;
  bool operator==(const Devices&) const = default;
};

struct Guides {
  std::vector<GuideCard> guides;
  bool operator==(const Guides&) const = default;
};

struct Links {
  std::vector<ShareLink> links;
  bool operator==(const Links&) const = default;
};

// The argument of `share_file`. The password belongs to the user: it goes into the
// request body and nowhere else.
struct ShareOptions {
  ShareScope scope = ShareScope::internal;
  ShareLevel level = ShareLevel::read;
  std::optional<std::uint32_t> expiryDays;
  std::optional<std::string> password;
  bool requireEmail = false;
  bool operator==(const ShareOptions&) const = default;
};

// Reads one record from a parsed value: an object (members in any order, unknown keys
// skipped, a known key twice refused, required members present) or an array of every
// field in declared order. Specialised for each record above.
template <class T>
json::Read<T> read_record(const json::Node& value);

// Reads a body as one JSON value of any kind: UTF-8 text, nothing but white space
// around the value, nesting at most 128 levels deep counting the outermost value.
json::Read<json::Node> read_any_value(std::string_view body);

// Reads a whole answer body as one record: nothing but white space around one JSON value,
// nesting at most 128 levels deep counting the outermost value.
template <class T>
json::Read<T> read_answer(std::string_view body) {
  auto parsed = read_any_value(body);
  if (!parsed) return std::unexpected(parsed.error());
  return read_record<T>(*parsed);
}

// `options` as the command bridge hands it over, as a map: of a key given twice the last
// one counts, and the present members are judged in the byte order of their keys before
// missing ones are named (scope, level, requireEmail). The error is the description of
// the first fault, without a position.
std::expected<ShareOptions, std::string> read_share_options(const json::Node& value);
std::expected<ShareOptions, std::string> read_share_options(const nlohmann::json& value);
// The same reading, its fault whole: with the position and the discreet text.
json::Read<ShareOptions> read_share_options_record(const json::Node& value);

// The written forms: every field under its key, in declared order, null when absent.
nlohmann::ordered_json to_json(const SpaceInfo& record);
nlohmann::ordered_json to_json(const Processing& record);
nlohmann::ordered_json to_json(const Device& record);
nlohmann::ordered_json to_json(const Guide& record);
nlohmann::ordered_json to_json(const GuideCard& record);
nlohmann::ordered_json to_json(const ShareLink& record);
nlohmann::ordered_json to_json(const NewShare& record);
nlohmann::ordered_json to_json(const Storage& record);
nlohmann::ordered_json to_json(const ProcessingList& record);
nlohmann::ordered_json to_json(const Devices& record);
nlohmann::ordered_json to_json(const Guides& record);
nlohmann::ordered_json to_json(const Links& record);
nlohmann::ordered_json to_json(const ShareOptions& record);

// A list as the list commands answer it: the JSON array alone.
template <class T>
nlohmann::ordered_json to_json_array(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

} // namespace lodera::cloud
