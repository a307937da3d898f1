#pragma once
// The shell's update component: "plugin:updater|check", "download", "install" and
// "download_and_install", answered by the core's updater (update/updater.hpp) with the
// shell's resource table, task pool and page channels. The page names a release only by
// the resource number a check gave it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "appconfig/context.hpp"
#include "core/app_handle.hpp"
#include "shell/resources.hpp"
#include "update/updater.hpp"

namespace lodera::shell {

using ShellReply = std::function<void(bool ok, std::string json_text)>;
// Sends one message (JSON text) on a page channel; safe from any thread.
using ChannelSend = update::ChannelSend;

struct UpdaterServices {
  AppHandle* app = nullptr;
  const appconfig::Context* context = nullptr;
  ResourceTable* resources = nullptr;
  std::string executable; // recorded at start
  std::function<ChannelSend(std::uint64_t channel_id)> channel;
};

// The resource table as the updater's table of pending releases.
class ResourceReleaseTable final : public update::ReleaseTable {
public:
  explicit ResourceReleaseTable(ResourceTable* table) : m_table(table) {}
  std::uint32_t hold(std::shared_ptr<update::PendingRelease> release) override {
    return m_table->add(std::move(release));
  }
  std::shared_ptr<update::PendingRelease> find(std::uint64_t rid) override {
    if (rid > UINT32_MAX) return nullptr;
    return m_table->get<update::PendingRelease>(static_cast<ResourceTable::Rid>(rid));
  }

private:
  ResourceTable* m_table;
};

class UpdaterComponent {
public:
  explicit UpdaterComponent(UpdaterServices services);
  UpdaterComponent(const UpdaterComponent&) = delete;
  UpdaterComponent& operator=(const UpdaterComponent&) = delete;

  // false when `command` is not one of the component's.
  bool run(std::string_view command, const nlohmann::json& args, const ShellReply& reply);

private:
  UpdaterServices m_services;
  ResourceReleaseTable m_releases;
  // Made at the first call, from the configuration as it stands then.
  std::optional<update::UpdaterComponent> m_component;
};

} // namespace lodera::shell
