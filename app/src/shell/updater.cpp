/*
 * Adapts the shell's services to the core updater and forwards the page's commands to it. The
 * first `run` builds the core component and later calls reuse it. A settings error is logged and
 * handed to that component instead of stopping the build, and the settings are not read again
 * afterwards.
 */
#include "shell/updater.hpp"

#include "core/log.hpp"

namespace lodera::shell {
namespace {

update::UpdaterServices core_services(const UpdaterServices& services, update::ReleaseTable* releases) {
  update::UpdaterServices core;
  core.releases = releases;
  core.spawn = [app = services.app](std::function<void()> task) { app->spawn(std::move(task)); };
  // Without a channel source the core still gets something to call, and the messages are dropped.
  core.open_channel = [channel = services.channel](std::uint64_t id) -> ChannelSend {
    if (channel) return channel(id);
    return [](std::string) {};
  };
  core.installer = std::make_shared<update::FileInstaller>();
  return core;
}

std::expected<update::UpdaterSettings, std::string> settings_of(const UpdaterServices& services) {
  if (!services.context) return std::unexpected(std::string("no configuration"));
  auto settings = update::updater_settings(*services.context, services.executable);
  if (!settings) log::error(log::target::commands, "mise à jour indisponible : {}", settings.error());
  return settings;
}

} // namespace

UpdaterComponent::UpdaterComponent(UpdaterServices services)
    : m_services(std::move(services)), m_releases(m_services.resources) {}

bool UpdaterComponent::run(std::string_view command, const nlohmann::json& args, const ShellReply& reply) {
  // m_component is declared after m_releases, so the table outlives the component that is given
  // its address.
  if (!m_component) m_component.emplace(settings_of(m_services), core_services(m_services, &m_releases));
  return m_component->run(command, args.dump(), reply);
}

} // namespace lodera::shell
