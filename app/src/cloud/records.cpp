/*
 * Turns JSON trees into the service's records and records back into JSON. Most readers follow one
 * path: field_values lines the fields up in a fixed order, then `required` or `optional` reads
 * them one after the other, and the first error ends the record. ShareOptions is read by a loop of
 * its own, because its errors must follow the order of the incoming members, and its public entry
 * points first sort an object's members and drop repeated keys. The to_json functions write the
 * same key names, with null for an absent value.
 */
#include "cloud/records.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace lodera::cloud {

namespace {

using json::Node;
using json::NodeType;
using json::Read;

// Unwraps a result into a new variable `var`, or returns its error from the enclosing function;
// inside a lambda that means from the lambda. It expands to several statements, so it needs a
// braced block, and an expression with a bare comma, as in f<A, B>(x), would be split into extra
// macro arguments.
#define LODERA_TRY(var, expr)                                                                                          \
  auto var##_read = (expr);                                                                                            \
  if (!var##_read) return std::unexpected(std::move(var##_read.error()));                                              \
  auto var = std::move(*var##_read)

// The position in these tables is the enum's numeric value: read_enum casts the index to the enum,
// and the name functions cast it back. The order must therefore match the enumerators.
constexpr std::array<std::string_view, 2> kScopeNames = {"internal", "external"};
constexpr std::array<std::string_view, 3> kLevelNames = {"read", "copy", "download"};

// The values of a record's fields, from its object form or its positional array form.
template <std::size_t N>
Read<std::vector<const Node*>> field_values(const Node& value, const std::array<std::string_view, N>& fields,
                                            std::string_view name) {
  // The array form must have exactly one element for each field, in the order of `fields`, so a
  // missing-field error can only come from the object form. The result points into `value`, which
  // has to outlive it.
  if (value.type == NodeType::Array) {
    if (value.items.size() != N) {
      return std::unexpected(
          json::invalid_length(value, value.items.size(), fmt::format("{} with {} elements", name, N)));
    }
    std::vector<const Node*> found;
    for (const auto& item : value.items) found.push_back(&item);
    return found;
  }
  return json::read_fields(value, fields, name);
}

// A null pointer marks a field the object did not have. The error is tied to the whole record, as
// there is no node of the field's own to point at.
template <class Fn>
auto required(const Node& whole, const Node* value, std::string_view field, Fn&& reader) -> decltype(reader(*value)) {
  if (!value) return std::unexpected(json::missing_field(whole, field));
  return reader(*value);
}

// Passes the pointer on even when it is null, so an absent field is not reported as missing here.
template <class T, class Fn>
Read<std::optional<T>> optional(const Node* value, Fn&& reader) {
  return json::read_optional<T>(value, std::forward<Fn>(reader));
}

// All or nothing: the first element that cannot be read fails the whole list, and the records read
// before it are dropped.
template <class T>
Read<std::vector<T>> read_list(const Node& value) {
  if (value.type != NodeType::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    LODERA_TRY(record, read_record<T>(item));
    out.push_back(std::move(record));
  }
  return out;
}

// Separates a number of the wrong size from something that is no such number: 4294967295 is
// accepted, 4294967296 is an invalid value, and a string is an invalid type. An Integer node is
// refused as an invalid value whatever it holds.
Read<std::uint32_t> read_u32(const Node& value) {
  if (value.type == NodeType::Unsigned && value.unsigned_ > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(json::invalid_value(value, "u32"));
  }
  if (value.type == NodeType::Integer) return std::unexpected(json::invalid_value(value, "u32"));
  if (value.type != NodeType::Unsigned) return std::unexpected(json::invalid_type(value, "u32"));
  return static_cast<std::uint32_t>(value.unsigned_);
}

template <class E, std::size_t N>
Read<E> read_enum(const Node& value, const std::array<std::string_view, N>& names, std::string_view what) {
  if (value.type != NodeType::String) return std::unexpected(json::invalid_type(value, what));
  for (std::size_t i = 0; i < N; ++i) {
    // The comparison is exact, so "Read" does not match "read". For a level, "download" is found
    // at index 2 and becomes the enum value 2.
    if (value.text == names[i]) return static_cast<E>(i);
  }
  return std::unexpected(json::unknown_variant(value, value.text, names));
}

// An absent value is written as null instead of leaving the key out, so readers of the output find
// the same keys each time.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string_view share_scope_name(ShareScope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }
std::string_view share_level_name(ShareLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

Read<ShareScope> read_share_scope(const Node& value) {
  return read_enum<ShareScope>(value, kScopeNames, "enum ShareScope");
}
Read<ShareLevel> read_share_level(const Node& value) {
  return read_enum<ShareLevel>(value, kLevelNames, "enum ShareLevel");
}

template <>
Read<SpaceInfo> read_record<SpaceInfo>(const Node& value) {
  // The order of `fields` does two jobs: it gives the meaning of v[0], v[1] and so on, and it is
  // the element order of the array form. ["7", "Docs", "x"] reads as id "7", name "Docs" and kind
  // "x", so a field moved here must have its index moved below.
  static constexpr std::array<std::string_view, 3> fields = {"id", "name", "kind"};
  LODERA_TRY(v, field_values(value, fields, "struct SpaceInfo"));
  LODERA_TRY(id, required(value, v[0], "id", json::read_string));
  LODERA_TRY(name, optional<std::string>(v[1], json::read_string));
  LODERA_TRY(kind, required(value, v[2], "kind", json::read_string));
  return SpaceInfo{std::move(id), std::move(name), std::move(kind)};
}

// `since` is the one field that may be absent. The fields are read in table order, so with both a
// bad `id` and a bad `bytes` it is `id` that gets reported.
template <>
Read<Processing> read_record<Processing>(const Node& value) {
  static constexpr std::array<std::string_view, 5> fields = {"id", "name", "bytes", "stage", "since"};
  LODERA_TRY(v, field_values(value, fields, "struct Processing"));
  LODERA_TRY(id, required(value, v[0], "id", json::read_string));
  LODERA_TRY(name, required(value, v[1], "name", json::read_string));
  LODERA_TRY(bytes, required(value, v[2], "bytes", json::read_u64));
  LODERA_TRY(stage, required(value, v[3], "stage", json::read_string));
  LODERA_TRY(since, optional<std::int64_t>(v[4], json::read_i64));
  return Processing{std::move(id), std::move(name), bytes, std::move(stage), since};
}

template <>
Read<Device> read_record<Device>(const Node& value) {
  static constexpr std::array<std::string_view, 6> fields = {"id",         "label",     "createdAt",
                                                             "lastUsedAt", "revokedAt", "current"};
  LODERA_TRY(v, field_values(value, fields, "struct Device"));
  LODERA_TRY(id, required(value, v[0], "id", json::read_string));
  LODERA_TRY(label, optional<std::string>(v[1], json::read_string));
  LODERA_TRY(created, optional<std::int64_t>(v[2], json::read_i64));
  LODERA_TRY(last_used, optional<std::int64_t>(v[3], json::read_i64));
  LODERA_TRY(revoked, optional<std::int64_t>(v[4], json::read_i64));
  LODERA_TRY(current, required(value, v[5], "current", json::read_bool));
  // Filled by position: the three times have the same type, so swapping two of them would compile
  // and go unnoticed.
  return Device{std::move(id), std::move(label), created, last_used, revoked, current};
}

template <>
Read<Guide> read_record<Guide>(const Node& value) {
  static constexpr std::array<std::string_view, 4> fields = {"slug", "title", "subtitle", "content"};
  LODERA_TRY(v, field_values(value, fields, "struct Guide"));
  LODERA_TRY(slug, required(value, v[0], "slug", json::read_string));
  LODERA_TRY(title, required(value, v[1], "title", json::read_string));
  LODERA_TRY(subtitle, optional<std::string>(v[2], json::read_string));
  // A guide must have its text, whereas the last field of the otherwise equal GuideCard, the
  // category, may be absent.
  LODERA_TRY(content, required(value, v[3], "content", json::read_string));
  return Guide{std::move(slug), std::move(title), std::move(subtitle), std::move(content)};
}

template <>
Read<GuideCard> read_record<GuideCard>(const Node& value) {
  static constexpr std::array<std::string_view, 4> fields = {"slug", "title", "subtitle", "category"};
  LODERA_TRY(v, field_values(value, fields, "struct GuideCard"));
  LODERA_TRY(slug, required(value, v[0], "slug", json::read_string));
  LODERA_TRY(title, required(value, v[1], "title", json::read_string));
  LODERA_TRY(subtitle, optional<std::string>(v[2], json::read_string));
  LODERA_TRY(category, optional<std::string>(v[3], json::read_string));
  return GuideCard{std::move(slug), std::move(title), std::move(subtitle), std::move(category)};
}

template <>
Read<ShareLink> read_record<ShareLink>(const Node& value) {
  static constexpr std::array<std::string_view, 10> fields = {"id",           "url",         "createdAt", "expiresAt",
                                                              "lastAccessAt", "accessCount", "scope",     "level",
                                                              "requireEmail", "hasPassword"};
  LODERA_TRY(v, field_values(value, fields, "struct ShareLink"));
  LODERA_TRY(id, required(value, v[0], "id", json::read_string));
  LODERA_TRY(url, required(value, v[1], "url", json::read_string));
  LODERA_TRY(created, optional<std::int64_t>(v[2], json::read_i64));
  LODERA_TRY(expires, optional<std::int64_t>(v[3], json::read_i64));
  LODERA_TRY(last_access, optional<std::int64_t>(v[4], json::read_i64));
  LODERA_TRY(count, required(value, v[5], "accessCount", json::read_i64));
  // Scope and level go through the enum readers, so a name outside the tables fails the link, and
  // with it the whole list when the link is read as part of Links.
  LODERA_TRY(scope, required(value, v[6], "scope", read_share_scope));
  LODERA_TRY(level, required(value, v[7], "level", read_share_level));
  LODERA_TRY(require_email, required(value, v[8], "requireEmail", json::read_bool));
  LODERA_TRY(has_password, required(value, v[9], "hasPassword", json::read_bool));
  // Filled by position from ten values. Neighbours of one type, such as the three times or the two
  // flags at the end, must keep this order, as the compiler would not notice a swap.
  return ShareLink{std::move(id), std::move(url), created, expires,       last_access,
                   count,         scope,          level,   require_email, has_password};
}

template <>
Read<NewShare> read_record<NewShare>(const Node& value) {
  static constexpr std::array<std::string_view, 2> fields = {"url", "filename"};
  LODERA_TRY(v, field_values(value, fields, "struct NewShare"));
  LODERA_TRY(url, required(value, v[0], "url", json::read_string));
  LODERA_TRY(filename, required(value, v[1], "filename", json::read_string));
  return NewShare{std::move(url), std::move(filename)};
}

template <>
Read<Storage> read_record<Storage>(const Node& value) {
  static constexpr std::array<std::string_view, 2> fields = {"usedBytes", "quotaBytes"};
  LODERA_TRY(v, field_values(value, fields, "struct Storage"));
  LODERA_TRY(used, required(value, v[0], "usedBytes", json::read_u64));
  // Only the quota may be absent; it then stays an empty optional and is not turned into 0.
  LODERA_TRY(quota, optional<std::uint64_t>(v[1], json::read_u64));
  return Storage{used, quota};
}

// The list sits inside a record of one field, so the array form needs one more level: [[a, b]] is
// a list of two, while [a, b] is refused for having two elements where one is expected.
template <>
Read<ProcessingList> read_record<ProcessingList>(const Node& value) {
  static constexpr std::array<std::string_view, 1> fields = {"processing"};
  LODERA_TRY(v, field_values(value, fields, "struct ProcessingList"));
  LODERA_TRY(list, required(value, v[0], "processing", read_list<Processing>));
  return ProcessingList{std::move(list)};
}

template <>
Read<Devices> read_record<Devices>(const Node& value) {
  static constexpr std::array<std::string_view, 1> fields = {"devices"};
  LODERA_TRY(v, field_values(value, fields, "struct Devices"));
  // Read through the Device reader, so one malformed device fails the whole answer.
  LODERA_TRY(list, required(value, v[0], "devices", read_list<Device>));
  return Devices{std::move(list)};
}

template <>
Read<Guides> read_record<Guides>(const Node& value) {
  static constexpr std::array<std::string_view, 1> fields = {"guides"};
  LODERA_TRY(v, field_values(value, fields, "struct Guides"));
  // The elements are GuideCard records, which carry no guide text.
  LODERA_TRY(list, required(value, v[0], "guides", read_list<GuideCard>));
  return Guides{std::move(list)};
}

template <>
Read<Links> read_record<Links>(const Node& value) {
  static constexpr std::array<std::string_view, 1> fields = {"links"};
  LODERA_TRY(v, field_values(value, fields, "struct Links"));
  LODERA_TRY(list, required(value, v[0], "links", read_list<ShareLink>));
  return Links{std::move(list)};
}

// Judged as the members come (the bridge hands the arguments over sorted by key), and
// the missing ones only at the end, so the first fault named is the first one met.
template <>
Read<ShareOptions> read_record<ShareOptions>(const Node& value) {
  static constexpr std::array<std::string_view, 5> fields = {"scope", "level", "expiryDays", "password",
                                                             "requireEmail"};
  constexpr std::string_view name = "struct ShareOptions";
  // This reader does not go through field_values, so it has to refuse scalars itself.
  if (value.type != NodeType::Array && value.type != NodeType::Object) {
    return std::unexpected(json::invalid_type(value, name));
  }

  ShareOptions out;
  // Reads one field into `out` by its index in `fields`. The macro's early return leaves only this
  // lambda, so the loops below must check the result and pass the error on.
  auto judge = [&](std::size_t index, const Node& field) -> Read<void> {
    switch (index) {
    case 0: {
      LODERA_TRY(scope, read_share_scope(field));
      out.scope = scope;
      break;
    }
    case 1: {
      LODERA_TRY(level, read_share_level(field));
      out.level = level;
      break;
    }
    case 2: {
      LODERA_TRY(days, optional<std::uint32_t>(&field, read_u32));
      out.expiryDays = days;
      break;
    }
    case 3: {
      LODERA_TRY(password, optional<std::string>(&field, json::read_string));
      out.password = std::move(password);
      break;
    }
    // Index 4, requireEmail: both loops keep the index below fields.size().
    default: {
      LODERA_TRY(flag, json::read_bool(field));
      out.requireEmail = flag;
      break;
    }
    }
    return {};
  };

  // Serves both forms: it finds repeated keys in an object and, at the end, the required fields
  // that never came.
  std::vector<bool> seen(fields.size(), false);
  if (value.type == NodeType::Array) {
    // The elements that are there are judged first; a wrong count is named after them.
    const std::size_t given = std::min(value.items.size(), fields.size());
    // With ["internal", "bad"] the error is about the level "bad", not about the count of 2. With
    // six elements, the first five are judged before the length is refused.
    for (std::size_t i = 0; i < given; ++i) {
      auto judged = judge(i, value.items[i]);
      if (!judged) return std::unexpected(judged.error());
      seen[i] = true;
    }
    if (value.items.size() != fields.size()) {
      return std::unexpected(
          json::invalid_length(value, value.items.size(), fmt::format("{} with {} elements", name, fields.size())));
    }
  } else {
    for (const auto& member : value.members) {
      // A key that matches no field runs through this loop without effect, so unknown members are
      // ignored.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (member.key != fields[i]) continue;
        // Tested before the value is judged, so a repeated key is named as a duplicate even when
        // its second value is malformed too.
        if (seen[i]) return std::unexpected(json::duplicate_field(member));
        seen[i] = true;
        auto judged = judge(i, member.value);
        if (!judged) return std::unexpected(judged.error());
        break;
      }
    }
  }
  // Scope, level and requireEmail must have been given; expiryDays and password may be missing and
  // then keep their initial value. An array that gets this far has all five.
  for (std::size_t i : {0u, 1u, 4u}) {
    if (!seen[i]) return std::unexpected(json::missing_field(value, fields[i]));
  }
  return out;
}

Read<Node> read_any_value(std::string_view body) {
  // Texts handed on must be valid UTF-8; a body that is not is no JSON text at all.
  if (!json::is_valid_utf8(body)) return std::unexpected(json::ReadError{"invalid unicode code point", {}});
  return json::parse(body, json::kDefaultDepthLimit);
}

// Keeps only the description of an error and drops the rest of the ReadError.
std::expected<ShareOptions, std::string> read_share_options(const json::Node& value) {
  auto options = read_share_options_record(value);
  if (!options) return std::unexpected(options.error().description);
  return *options;
}

// Gives an object the shape of a sorted map before reading it. {"scope": "external", "level":
// "read", "scope": "internal"} becomes level "read", then scope "internal"; without this the
// reader would refuse the second scope as a duplicate. Arrays and other values pass through
// unchanged.
Read<ShareOptions> read_share_options_record(const json::Node& value) {
  const Node* source = &value;
  Node as_map;
  if (value.type == NodeType::Object) {
    as_map = value;
    auto& members = as_map.members;
    // The sort must be stable: equal keys keep the order they came in, so the last of a run is the
    // last one sent.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    // Keep the last of each run of equal keys.
    std::vector<json::Member> kept;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Looks only ahead, at a member not yet moved from, so moving members[i] out below does not
      // disturb later comparisons.
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      kept.push_back(std::move(members[i]));
    }
    members = std::move(kept);
    // `as_map` is declared outside the block because `source` still points to it when the record
    // is read.
    source = &as_map;
  }
  return read_record<ShareOptions>(*source);
}

std::expected<ShareOptions, std::string> read_share_options(const nlohmann::json& value) {
  // The text form keeps integers and floats apart, so the strict reader sees what the
  // caller sent.
  auto parsed = json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!parsed) return std::unexpected(parsed.error().description);
  return read_share_options(*parsed);
}

// ordered_json keeps the members in the order written here, where plain nlohmann::json would sort
// them by key. The same holds for the overloads below.
nlohmann::ordered_json to_json(const SpaceInfo& r) {
  return {{"id", r.id}, {"name", optional_json(r.name)}, {"kind", r.kind}};
}

nlohmann::ordered_json to_json(const Processing& r) {
  return {{"id", r.id}, {"name", r.name}, {"bytes", r.bytes}, {"stage", r.stage}, {"since", optional_json(r.since)}};
}

nlohmann::ordered_json to_json(const Device& r) {
  return {{"id", r.id},
          {"label", optional_json(r.label)},
          {"createdAt", optional_json(r.createdAt)},
          {"lastUsedAt", optional_json(r.lastUsedAt)},
          {"revokedAt", optional_json(r.revokedAt)},
          {"current", r.current}};
}

nlohmann::ordered_json to_json(const Guide& r) {
  return {{"slug", r.slug}, {"title", r.title}, {"subtitle", optional_json(r.subtitle)}, {"content", r.content}};
}

nlohmann::ordered_json to_json(const GuideCard& r) {
  return {{"slug", r.slug},
          {"title", r.title},
          {"subtitle", optional_json(r.subtitle)},
          {"category", optional_json(r.category)}};
}

// Scope and level are written from the tables the reader uses, so a link that was written reads
// back to the same values.
nlohmann::ordered_json to_json(const ShareLink& r) {
  return {{"id", r.id},
          {"url", r.url},
          {"createdAt", optional_json(r.createdAt)},
          {"expiresAt", optional_json(r.expiresAt)},
          {"lastAccessAt", optional_json(r.lastAccessAt)},
          {"accessCount", r.accessCount},
          {"scope", share_scope_name(r.scope)},
          {"level", share_level_name(r.level)},
          {"requireEmail", r.requireEmail},
          {"hasPassword", r.hasPassword}};
}

nlohmann::ordered_json to_json(const NewShare& r) { return {{"url", r.url}, {"filename", r.filename}}; }

// An absent quota is written as null, which keeps it distinct from a quota of 0.
nlohmann::ordered_json to_json(const Storage& r) {
  return {{"usedBytes", r.usedBytes}, {"quotaBytes", optional_json(r.quotaBytes)}};
}

// The four list records put their array back under the single key that their reader expects.
nlohmann::ordered_json to_json(const ProcessingList& r) { return {{"processing", to_json_array(r.processing)}}; }
nlohmann::ordered_json to_json(const Devices& r) { return {{"devices", to_json_array(r.devices)}}; }
nlohmann::ordered_json to_json(const Guides& r) { return {{"guides", to_json_array(r.guides)}}; }
nlohmann::ordered_json to_json(const Links& r) { return {{"links", to_json_array(r.links)}}; }

// Writes all five members, so an expiry or password that was not given appears as null.
nlohmann::ordered_json to_json(const ShareOptions& r) {
  return {{"scope", share_scope_name(r.scope)},
          {"level", share_level_name(r.level)},
          {"expiryDays", optional_json(r.expiryDays)},
          {"password", optional_json(r.password)},
          {"requireEmail", r.requireEmail}};
}

} // namespace lodera::cloud
