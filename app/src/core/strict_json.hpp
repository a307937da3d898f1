#pragma once
// A strict JSON reader for files and answers whose shape we check ourselves: it keeps
// every member in document order (duplicates included, so record readers can refuse
// them), the position of every value, and the kind of every number (integer or not).
// It refuses a byte-order mark, trailing text, invalid escapes and nesting deeper than
// the limit. Problems read "<description> at line L column C", lines and columns from 1.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace lodera::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0; // of the last character read; 0 before the first
};

struct ReadError {
  std::string description;
  Position at;
  // The description with the offending value named by its kind alone ("invalid type:
  // an integer, expected a string"), for texts shown back to whoever sent the value,
  // which may be a secret; empty when the description names no value.
  std::string discreet = {};
  // "<description> at line L column C"
  std::string to_string() const;
  // `discreet`, or the description when it names no value.
  const std::string& kind_only() const { return discreet.empty() ? description : discreet; }
};

enum class NodeType { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

struct Node;
struct Member;

struct Node {
  NodeType type = NodeType::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Integer: a negative whole number
  std::uint64_t unsigned_ = 0; // Unsigned: a non-negative whole number
  double number = 0;           // Float: a number with a fraction or exponent, or out of range
  std::string text;            // String: the decoded text; numbers: their source text
  std::vector<Node> items;
  std::vector<Member> members;
  Position start; // first character
  Position end;   // last character

  bool is_null() const { return type == NodeType::Null; }
};

struct Member {
  std::string key;
  Position key_end;
  Node value;
};

inline constexpr std::size_t kDefaultDepthLimit = 128;

// Parses one JSON value followed by nothing but JSON white space. `depth_limit` counts the
// outermost value as one level.
std::expected<Node, ReadError> parse(std::string_view text, std::size_t depth_limit = kDefaultDepthLimit);

// Kept here for the readers that already spell it json::is_valid_utf8.
using lodera::is_valid_utf8;

// --- Helpers for record readers, with the usual texts -------------------------------

// "string \"a\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map": how an unexpected value is named.
std::string describe(const Node& value);
// "a string", "an integer", "a number" (with a fraction or an exponent), "a boolean",
// "null", "a sequence", "a map": the kind of a value, never the value.
std::string_view describe_kind(const Node& value);
ReadError invalid_type(const Node& value, std::string_view expected);
ReadError invalid_value(const Node& value, std::string_view expected);
ReadError missing_field(const Node& object, std::string_view field);
ReadError duplicate_field(const Member& member);
ReadError unknown_variant(const Node& value, std::string_view found, std::span<const std::string_view> variants);
ReadError invalid_length(const Node& value, std::size_t length, std::string_view expected);
ReadError custom(const Node& value, std::string description);

template <class T>
using Read = std::expected<T, ReadError>;

Read<std::string> read_string(const Node& value);
Read<bool> read_bool(const Node& value);
// Whole numbers only: a value written with a fraction or an exponent is refused.
Read<std::int64_t> read_i64(const Node& value);
Read<std::uint64_t> read_u64(const Node& value);
Read<double> read_f64(const Node& value);
Read<std::vector<std::string>> read_string_list(const Node& value);

// Absent (nullptr) or null gives std::nullopt; otherwise the reader's answer.
template <class T, class Fn>
Read<std::optional<T>> read_optional(const Node* value, Fn&& reader) {
  if (!value || value->is_null()) return std::optional<T>();
  auto read = reader(*value);
  if (!read) return std::unexpected(read.error());
  return std::optional<T>(std::move(*read));
}

// Walks an object's members in document order. Each member whose key is one of
// `fields` is handed to `visit` with its index in `fields`; a declared key given twice is
// "duplicate field"; undeclared keys are skipped with their values. Answers, per declared
// field, the node found (nullptr when absent).
Read<std::vector<const Node*>> read_fields(const Node& object, std::span<const std::string_view> fields,
                                           std::string_view expected);

} // namespace lodera::json
