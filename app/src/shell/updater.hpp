#pragma once
// The shell's update component: "plugin:updater|check" finds a newer release at the
// configured endpoint and hands the page a handle naming it only by a resource number;
// "plugin:updater|download_and_install" downloads that release, reporting Started,
// Progress and Finished on the page's channel, verifies it and puts it in place of the
// program. The network work runs on the task pool; answers come from there.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "appconfig/context.hpp"
#include "core/app_handle.hpp"
#include "shell/resources.hpp"

namespace lodera::shell {

using ShellReply = std::function<void(bool ok, std::string json_text)>;
// Sends one message (JSON text) on a page channel; safe from any thread.
using ChannelSend = std::function<void(std::string json_message)>;

struct UpdaterServices {
  AppHandle* app = nullptr;
  const appconfig::Context* context = nullptr;
  ResourceTable* resources = nullptr;
  std::string executable; // recorded at start
  std::function<ChannelSend(std::uint64_t channel_id)> channel;
};

class UpdaterComponent {
public:
  explicit UpdaterComponent(UpdaterServices services) : m_services(std::move(services)) {}

  // false when `command` is not one of the component's.
  bool run(std::string_view command, const nlohmann::json& args, const ShellReply& reply);

private:
  void check(const ShellReply& reply);
  void download_and_install(std::string_view command, const nlohmann::json& args, const ShellReply& reply);

  UpdaterServices m_services;
  // One install at a time.
  std::shared_ptr<std::atomic<bool>> m_installing = std::make_shared<std::atomic<bool>>(false);
};

} // namespace lodera::shell
