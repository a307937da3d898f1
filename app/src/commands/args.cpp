/*
 * Reads the named arguments of one command from JSON text and words the refusals. Args::parse
 * keeps the object as a tree, and the getters look a key up and convert it on demand, so a wrong
 * argument is refused only when a command asks for it and an unknown key goes unnoticed. Required
 * getters go through value, which tells a missing key from a wrong type.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

namespace lodera::commands {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string json_error_text(std::string_view description) { return fmt::format("JSON error: {}", description); }

ArgResult<Args> Args::parse(std::string_view command, std::string_view json_text) {
  // Starts as an object without members, so empty text skips the parser and still passes the type
  // check below.
  json::Node root;
  root.type = json::NodeType::Object;
  if (!json_text.empty()) {
    auto parsed = json::parse(json_text);
    if (!parsed) return std::unexpected(json_error_text(parsed.error().to_string()));
    root = std::move(*parsed);
  }
  // Valid JSON of another kind, such as [1] or null, ends here.
  if (root.type != json::NodeType::Object)
    return std::unexpected(json_error_text(json::invalid_type(root, "a map").kind_only()));
  return Args(std::string(command), std::move(root));
}

// The scan goes on after a match, which is what makes the last duplicate win. The pointer leads
// into m_root, so it must not outlive this Args.
const json::Node* Args::find(std::string_view key) const {
  const json::Node* found = nullptr;
  for (const json::Member& member : m_root.members)
    if (member.key == key) found = &member.value;
  return found;
}

ArgResult<const json::Node*> Args::value(std::string_view key) const {
  const json::Node* node = find(key);
  if (!node) return std::unexpected(invalid_args_text(key, m_command, missing_key_text(m_command, key)));
  return node;
}

ArgResult<std::string> Args::text(std::string_view key) const {
  auto node = value(key);
  if (!node) return std::unexpected(node.error());
  auto read = json::read_string(**node);
  if (!read) return std::unexpected(invalid_args_text(key, m_command, read.error().kind_only()));
  return std::move(*read);
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  auto node = value(key);
  if (!node) return std::unexpected(node.error());
  auto read = json::read_bool(**node);
  if (!read) return std::unexpected(invalid_args_text(key, m_command, read.error().kind_only()));
  return *read;
}

ArgResult<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  // Uses find rather than value, so an absent key reaches read_optional as nullptr instead of
  // becoming a refusal.
  const json::Node* node = find(key);
  auto read = json::read_optional<bool>(node, [](const json::Node& n) { return json::read_bool(n); });
  if (!read) return std::unexpected(invalid_args_text(key, m_command, read.error().kind_only()));
  return *read;
}

} // namespace lodera::commands
