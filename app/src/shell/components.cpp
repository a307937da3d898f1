/*
 * Answers the shell's own "plugin:" commands apart from the four event ones. `run` cuts the key
 * into component and command, parses the arguments once and picks the branch. Its result tells the
 * caller whether the key was recognised, not whether the command succeeded: a refusal also returns
 * true, and false leaves the reply untouched. Answers are JSON text, and those of the dialog and
 * the updater may come after `run` has returned, so the reply is passed on to them.
 */
#include "shell/components.hpp"

#include <QtGlobal>
#include <fmt/format.h>

#include "commands/args.hpp"
#include "core/text.hpp"

namespace lodera::shell {
namespace {

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

void refuse(const ShellReply& reply, std::string_view text) { reply(false, json_text(text)); }

// The two helpers take their arguments in opposite order: key then command outside, command then
// key inside.
std::string missing(std::string_view command, std::string_view key) {
  return commands::invalid_args_text(key, command, commands::missing_key_text(command, key));
}

// Reads an optional member of the options: absent or null gives the fallback.
template <class T>
std::expected<std::optional<T>, std::string> optional_member(const nlohmann::json& object, std::string_view key,
                                                             bool (nlohmann::json::*is_type)() const noexcept,
                                                             std::string_view expected) {
  // There are three results: an error for a wrong type, an empty optional for an absent or null
  // member, and otherwise the value. With "multiple": "yes" the error reads "`multiple` must be
  // true or false".
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  if (!((*it).*is_type)()) return std::unexpected(fmt::format("`{}` must be {}", key, expected));
  return std::optional<T>(it->get<T>());
}

} // namespace

bool ShellComponents::run(std::string_view key, std::string_view args_json, const ShellReply& reply) {
  const auto bar = key.find('|');
  if (!key.starts_with("plugin:") || bar == std::string_view::npos) return false;
  // 7 is the length of "plugin:". In "plugin:path|resolve_directory" the bar is at 11, so 4
  // characters are taken and give "path".
  const std::string_view component = key.substr(7, bar - 7);
  const std::string_view command = key.substr(bar + 1);

  // Malformed text does not stop the call here. Only branches that call `parsed` refuse it; the
  // app, restart and developer tools commands never look at their arguments.
  nlohmann::json args = args_json.empty() ? nlohmann::json::object()
                                          : nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  auto parsed = [&]() -> bool {
    if (args.is_object()) return true;
    refuse(reply, commands::json_error_text("the arguments must be a map"));
    return false;
  };
  const appconfig::Context& context = *m_services.context;

  if (component == "path" && command == "resolve_directory") {
    if (parsed()) resolve_directory(command, args, reply);
    return true;
  }
  if (component == "dialog" && command == "open") {
    if (parsed()) open_dialog(command, args, reply);
    return true;
  }
  // An unknown command leaves before the reply is used, so the caller can still answer "not
  // found". `qVersion` gives the version of the Qt library loaded at run time.
  if (component == "app") {
    std::string value;
    if (command == "version")
      value = context.package.version.to_string();
    else if (command == "name")
      value = context.package.name;
    else if (command == "identifier")
      value = context.config.identifier;
    else if (command == "shell_version")
      value = qVersion();
    else
      return false;
    reply(true, json_text(value));
    return true;
  }
  if (component == "process" && command == "restart") {
    // Without a restart function the same error path is taken. On success a copy of the reply is
    // stored, since destroying the last one would reject the page's promise while the program is
    // still closing.
    auto left = m_services.restart ? m_services.restart() : std::unexpected(std::string("restart unavailable"));
    if (!left) {
      refuse(reply, left.error());
      return true;
    }
    // The call stays unanswered: the page goes with the process.
    m_restart_calls.push_back(reply);
    return true;
  }
  if (component == "updater" &&
      (command == "check" || command == "download" || command == "install" || command == "download_and_install")) {
    if (parsed()) m_updater.run(command, args, reply);
    return true;
  }
  if (component == "resources" && command == "close") {
    if (parsed()) close_resource(command, args, reply);
    return true;
  }
  // The page may not open developer tools; the shell's DevTools are a setting of the
  // environment, never of the page.
  if (component == "webview" && command == "internal_toggle_devtools") {
    // Resolving with null, rather than returning false, keeps the page's call from failing as not
    // found.
    reply(true, "null");
    return true;
  }
  return false;
}

void ShellComponents::resolve_directory(std::string_view command, const nlohmann::json& args, const ShellReply& reply) {
  auto directory = args.find("directory");
  if (directory == args.end()) return refuse(reply, missing(command, "directory"));
  if (!directory->is_number_unsigned())
    return refuse(reply, commands::invalid_args_text("directory", command, "expected a base directory number"));
  // Home is the one base directory served; another number is well formed but gets "unknown path".
  if (directory->get<std::uint64_t>() != kHomeDirectory) return refuse(reply, "unknown path");
  auto sub = optional_member<std::string>(args, "path", &nlohmann::json::is_string, "a text");
  if (!sub) return refuse(reply, commands::invalid_args_text("path", command, sub.error()));

  auto home = m_services.app->known_folders().resolve(KnownFolder::Home);
  if (!home) return refuse(reply, home.error());
  std::filesystem::path answer = *home;
  // The outer star opens the expected, the inner one the optional; an absent, null or empty path
  // leaves the home directory itself. Normalising works on the text alone, without reading the
  // disk: "docs/../notes" becomes "notes" under home.
  if (*sub && !(*sub)->empty()) answer = (answer / **sub).lexically_normal();
  // A path the page could not hold as text is refused rather than altered.
  if (!is_valid_utf8(answer.string())) return refuse(reply, "unknown path");
  reply(true, json_text(answer.string()));
}

void ShellComponents::open_dialog(std::string_view command, const nlohmann::json& args, const ShellReply& reply) {
  auto options_it = args.find("options");
  if (options_it == args.end()) return refuse(reply, missing(command, "options"));
  if (!options_it->is_object())
    return refuse(reply, commands::invalid_args_text("options", command, "expected a map of dialog options"));
  const nlohmann::json& given = *options_it;

  OpenDialogOptions options;
  auto directory = optional_member<bool>(given, "directory", &nlohmann::json::is_boolean, "true or false");
  auto multiple = optional_member<bool>(given, "multiple", &nlohmann::json::is_boolean, "true or false");
  auto title = optional_member<std::string>(given, "title", &nlohmann::json::is_string, "a text");
  auto start = optional_member<std::string>(given, "defaultPath", &nlohmann::json::is_string, "a text");
  // Two loops because the element types differ. With several bad options the first is reported, in
  // the order directory, multiple, title, defaultPath.
  for (const auto* failed : {&directory, &multiple})
    if (!*failed) return refuse(reply, commands::invalid_args_text("options", command, failed->error()));
  for (const auto* failed : {&title, &start})
    if (!*failed) return refuse(reply, commands::invalid_args_text("options", command, failed->error()));
  options.directory = directory->value_or(false);
  options.multiple = multiple->value_or(false);
  options.title = *title;
  options.default_path = *start;

  // Copied out because the callback may run after this function has returned and `options` is
  // gone.
  const bool multiple_answer = options.multiple;
  // The callback owns a copy of the reply, which keeps the call open while the dialog is shown; if
  // the provider discards the callback unused, the call is rejected.
  m_services.dialogs->open(options, [reply, multiple_answer](std::optional<std::vector<std::string>> chosen) {
    // No choice and an empty list both answer null. One chosen file "/a" gives ["/a"] when several
    // were allowed and "/a" otherwise, so the shape follows the request and not the count.
    if (!chosen || chosen->empty()) return reply(true, "null");
    if (multiple_answer) return reply(true, nlohmann::json(*chosen).dump());
    reply(true, json_text(chosen->front()));
  });
}

void ShellComponents::close_resource(std::string_view command, const nlohmann::json& args, const ShellReply& reply) {
  auto rid = args.find("rid");
  if (rid == args.end()) return refuse(reply, missing(command, "rid"));
  // The range is tested before the cast to `Rid`: 4294967295 still passes, 4294967296 is refused.
  // The type test comes first because `get` would throw on a text.
  if (!rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX)
    return refuse(reply, commands::invalid_args_text("rid", command, "expected a resource id"));
  // An id the table cannot close is an error for the page, not a silent success.
  if (!m_services.resources->close(static_cast<ResourceTable::Rid>(rid->get<std::uint64_t>())))
    return refuse(reply, "resource not found");
  reply(true, "null");
}

} // namespace lodera::shell
