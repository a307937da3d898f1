#include "shell/updater.hpp"

#include <charconv>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "update/release.hpp"

namespace lodera::shell {
namespace {

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The configured endpoint: the first address of the updater's settings.
std::expected<std::string, std::string> endpoint_of(const appconfig::Context& context) {
  const auto& settings = context.config.plugins;
  auto updater = settings.find("updater");
  if (updater == settings.end()) return std::unexpected(std::string("no update endpoint"));
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string())
    return std::unexpected(std::string("no update endpoint"));
  return (*endpoints)[0].get<std::string>();
}

std::expected<update::MinisignKey, std::string> key_of(const appconfig::Context& context) {
  const auto& settings = context.config.plugins;
  auto updater = settings.find("updater");
  if (updater == settings.end() || !updater->contains("pubkey") || !(*updater)["pubkey"].is_string())
    return std::unexpected(std::string("no update key"));
  return update::parse_public_key((*updater)["pubkey"].get<std::string>());
}

// "__CHANNEL__:<id>", as the page's channel writes itself.
std::optional<std::uint64_t> channel_id(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

nlohmann::ordered_json handle_json(ResourceTable::Rid rid, const update::Release& release) {
  nlohmann::ordered_json handle;
  handle["rid"] = rid;
  handle["version"] = release.version;
  handle["currentVersion"] = release.current_version;
  handle["date"] = release.date ? nlohmann::ordered_json(*release.date) : nlohmann::ordered_json();
  handle["body"] = release.body ? nlohmann::ordered_json(*release.body) : nlohmann::ordered_json();
  handle["rawJson"] = nlohmann::ordered_json::parse(release.raw_json, nullptr, false);
  if (handle["rawJson"].is_discarded()) handle["rawJson"] = nullptr;
  return handle;
}

} // namespace

bool UpdaterComponent::run(std::string_view command, const nlohmann::json& args, const ShellReply& reply) {
  if (command == "check") {
    check(reply);
    return true;
  }
  if (command == "download_and_install") {
    download_and_install(command, args, reply);
    return true;
  }
  return false;
}

void UpdaterComponent::check(const ShellReply& reply) {
  auto endpoint = endpoint_of(*m_services.context);
  if (!endpoint) return reply(false, json_text(endpoint.error()));
  m_services.app->spawn([services = m_services, endpoint = std::move(*endpoint), reply] {
    auto client = http::HttpClient::create();
    if (!client) return reply(false, json_text(client.error().message()));
    // No installer kind is shipped: the manifest's "linux-x86_64" member serves.
    auto found = update::check_for_update(**client, endpoint, services.context->package.version, std::nullopt);
    if (!found) return reply(false, json_text(found.error().message()));
    if (!*found) return reply(true, "null");
    auto release = std::make_shared<update::Release>(std::move(**found));
    const ResourceTable::Rid rid = services.resources->add(release);
    reply(true, handle_json(rid, *release).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  });
}

void UpdaterComponent::download_and_install(std::string_view command, const nlohmann::json& args,
                                            const ShellReply& reply) {
  auto refuse = [&](std::string_view text) { reply(false, json_text(text)); };
  auto rid = args.find("rid");
  if (rid == args.end())
    return refuse(commands::invalid_args_text("rid", command, commands::missing_key_text(command, "rid")));
  if (!rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX)
    return refuse(commands::invalid_args_text("rid", command, "expected a resource id"));
  auto on_event = args.find("onEvent");
  if (on_event == args.end())
    return refuse(commands::invalid_args_text("onEvent", command, commands::missing_key_text(command, "onEvent")));
  auto channel = channel_id(*on_event);
  if (!channel) return refuse(commands::invalid_args_text("onEvent", command, "expected a channel"));

  // The page names a release only by the number a check gave it, never by an address.
  auto release = m_services.resources->get<update::Release>(static_cast<ResourceTable::Rid>(rid->get<std::uint64_t>()));
  if (!release) return refuse("resource not found");
  auto key = key_of(*m_services.context);
  if (!key) return refuse(key.error());
  if (m_services.executable.empty()) return refuse("the program's executable is unknown");
  if (m_installing->exchange(true)) return refuse("an update is already being installed");

  ChannelSend send = m_services.channel ? m_services.channel(*channel) : ChannelSend([](std::string) {});
  const std::filesystem::path target = update::install_target(m_services.executable);
  m_services.app->spawn([release, key = *key, target, send, reply, installing = m_installing] {
    auto message = [&](std::string_view event, nlohmann::ordered_json data) {
      nlohmann::ordered_json m;
      m["event"] = event;
      if (!data.is_null()) m["data"] = std::move(data);
      send(m.dump());
    };
    update::DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t> length) {
      message("Started", {{"contentLength", length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json()}});
    };
    events.progress = [&](std::uint64_t chunk) { message("Progress", {{"chunkLength", chunk}}); };
    events.finished = [&] { message("Finished", nullptr); };

    Result<void> done = [&]() -> Result<void> {
      auto client = http::HttpClient::create();
      if (!client) return std::unexpected(client.error());
      return update::download_and_install(**client, *release, key, target, events);
    }();
    installing->store(false);
    if (!done) return reply(false, json_text(done.error().message()));
    reply(true, "null");
  });
}

} // namespace lodera::shell
