#pragma once
// The named arguments of one command call, read the way the bridge reports problems:
// the texts are the page's contract for a refused call, so they are fixed here.
//   missing:     "invalid args `path` for command `list_dir`: command list_dir missing required key path"
//   wrong type:  "invalid args `path` for command `list_dir`: invalid type: an integer, expected a string"
//   bad JSON:    "JSON error: <reader's description>"
// A refusal names the kind of a value it refuses, never the value: it is shown on the
// page, and the value may be a secret typed into the wrong field.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/strict_json.hpp"

namespace lodera::commands {

// "invalid args `{key}` for command `{command}`: {description}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "JSON error: {description}"
std::string json_error_text(std::string_view description);

// Getters answer the value or the full refusal text of the call.
template <class T>
using ArgResult = std::expected<T, std::string>;

class Args {
public:
  // Parses the call's arguments: an object (empty text counts as {}). Anything else, or
  // text that is not JSON, answers `json_error_text`. Members are looked up by exact key;
  // of a key given twice the last one counts.
  static ArgResult<Args> parse(std::string_view command, std::string_view json_text);

  const std::string& command() const { return m_command; }

  // A required text.
  ArgResult<std::string> text(std::string_view key) const;
  // A required boolean.
  ArgResult<bool> boolean(std::string_view key) const;
  // A boolean that may be null or absent.
  ArgResult<std::optional<bool>> optional_boolean(std::string_view key) const;
  // A required value of any type, for bodies that read a record themselves; null counts
  // as present.
  ArgResult<const json::Node*> value(std::string_view key) const;

  // The member's value, or nullptr when absent.
  const json::Node* find(std::string_view key) const;

private:
  Args(std::string command, json::Node root) : m_command(std::move(command)), m_root(std::move(root)) {}
  std::string m_command;
  json::Node m_root;
};

} // namespace lodera::commands
