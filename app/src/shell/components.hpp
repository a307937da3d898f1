#pragma once
// The shell's own components that the page reaches as "plugin:<component>|<command>",
// once the access check has let the call through: paths, the open dialog, the
// application's names and versions, process restart, resources and the web view. The
// event component lives in the bridge, next to the listeners it keeps.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/context.hpp"
#include "core/app_handle.hpp"
#include "shell/dialogs.hpp"
#include "shell/resources.hpp"
#include "shell/updater.hpp"

namespace lodera::shell {

// ShellReply (updater.hpp): one answer to the page, `ok` and the JSON text of the value
// or of the refusal text. May be called from any thread; only the first call counts.

// The base-directory number of the user's home folder.
inline constexpr std::uint64_t kHomeDirectory = 21;

struct ComponentServices {
  AppHandle* app = nullptr;
  const appconfig::Context* context = nullptr;
  DialogProvider* dialogs = nullptr;
  ResourceTable* resources = nullptr;
  // Leaves the event loop so the program can start again; a failure text when it cannot.
  std::function<std::expected<void, std::string>()> restart;
  std::string executable; // recorded at start; what an update replaces
  std::function<ChannelSend(std::uint64_t channel_id)> channel;
};

class ShellComponents {
public:
  explicit ShellComponents(ComponentServices services)
      : m_services(std::move(services)),
        m_updater(UpdaterServices{m_services.app, m_services.context, m_services.resources, m_services.executable,
                                  m_services.channel}) {}

  // Runs the command of a granted key and answers through `reply`, at once or later.
  // false, with `reply` untouched, when no component answers that key.
  bool run(std::string_view key, std::string_view args_json, const ShellReply& reply);

private:
  void resolve_directory(std::string_view command, const nlohmann::json& args, const ShellReply& reply);
  void open_dialog(std::string_view command, const nlohmann::json& args, const ShellReply& reply);
  void close_resource(std::string_view command, const nlohmann::json& args, const ShellReply& reply);

  ComponentServices m_services;
  UpdaterComponent m_updater;
  std::vector<ShellReply> m_restart_calls; // kept unanswered until the process goes
};

} // namespace lodera::shell
