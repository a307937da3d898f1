/*
 * Answers the page's four update commands, checking each call on the calling thread and doing the
 * network and file work in spawned tasks. A check tries the configured endpoints in order, puts a
 * found release in the release table and answers with its number. Downloads and installs look the
 * release up by that number and share one object, which carries the staged file from one step to
 * the next. A flag shared with the running task lets one transfer through at a time and is cleared
 * before the answer goes out.
 */
#include "update/updater.hpp"

#include <cstdlib>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "commands/args.hpp"
#include "core/log.hpp"

namespace lodera::update {
namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

void refuse(const UpdaterReply& reply, std::string_view text) { reply(false, json_text(text)); }

// Answers a failure of the update itself: logged, then its text to the page.
void fail(const UpdaterReply& reply, const AppError& error) {
  log::warn(log::target::commands, "{}", error.message());
  refuse(reply, error.message());
}

std::string missing(std::string_view command, std::string_view key) {
  return commands::invalid_args_text(key, command, commands::missing_key_text(command, key));
}

} // namespace

std::expected<UpdaterSettings, std::string> updater_settings(const appconfig::Context& context,
                                                             const std::filesystem::path& executable) {
  auto entry = context.config.plugins.find("updater");
  if (entry == context.config.plugins.end() || !entry->is_object())
    return std::unexpected(std::string("réglages de mise à jour absents"));
  UpdaterSettings settings;
  // Entries that are not strings are skipped without an error, so the list fails only when it is
  // absent, not an array or holds no string at all.
  if (auto endpoints = entry->find("endpoints"); endpoints != entry->end() && endpoints->is_array())
    for (const auto& endpoint : *endpoints)
      if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
  if (settings.endpoints.empty()) return std::unexpected(std::string("aucune adresse de mise à jour"));
  auto pubkey = entry->find("pubkey");
  if (pubkey == entry->end() || !pubkey->is_string()) return std::unexpected(std::string("clé de mise à jour absente"));
  // The key is parsed here rather than at download time, so a bad one makes every command fail up
  // front, check included.
  auto key = parse_public_key(pubkey->get<std::string>());
  if (!key) return std::unexpected("clé de mise à jour illisible : " + key.error());
  settings.key = *key;
  settings.current = context.package.version;
  settings.build = running_build(executable);
  return settings;
}

nlohmann::ordered_json release_handle(std::uint32_t rid, const Release& release) {
  nlohmann::ordered_json handle;
  handle["rid"] = rid;
  handle["version"] = shown_version(release.version);
  handle["currentVersion"] = release.current_version;
  handle["date"] = release.date ? nlohmann::ordered_json(*release.date) : nlohmann::ordered_json();
  handle["body"] = release.body ? nlohmann::ordered_json(*release.body) : nlohmann::ordered_json();
  // A parse that fails without exceptions yields a discarded value, which dump would write as text
  // that is not JSON; the next line turns it into null.
  handle["rawJson"] = nlohmann::ordered_json::parse(release.raw_json, nullptr, /*allow_exceptions=*/false);
  if (handle["rawJson"].is_discarded()) handle["rawJson"] = nullptr;
  return handle;
}

std::optional<std::uint64_t> channel_id(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  text.remove_prefix(kChannelPrefix.size());
  // Digits only, because stoull would also take leading spaces and a sign. Fifteen digits at most,
  // 999999999999999, fit in 64 bits, so stoull cannot overflow; "__CHANNEL__:42" gives 42.
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoull(std::string(text));
}

namespace {

// The download, the install or both, for one pending release; the release is held
// locked throughout.
Result<void> run_transfer(UpdaterComponent::Step step, const UpdaterSettings& settings, PendingRelease& pending,
                          Installer& installer, const ChannelSend& send) {
  // Held through the whole download and install, so staged is not replaced or moved by another
  // transfer of the same release midway.
  std::lock_guard hold(pending.mutex);
  if (step != UpdaterComponent::Step::Install) {
    auto client = http::HttpClient::create();
    if (!client) return std::unexpected(client.error());
    DownloadEvents events{
        .started =
            [&send](std::optional<std::uint64_t> length) {
              nlohmann::ordered_json data;
              data["contentLength"] = length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json();
              send(nlohmann::ordered_json{{"event", "Started"}, {"data", data}}.dump());
            },
        .progress =
            [&send](std::uint64_t chunk) {
              send(nlohmann::ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}.dump());
            },
        .finished = [&send] { send(R"({"event":"Finished"})"); },
    };
    pending.staged.reset(); // a former download of this release goes first
    auto staged = download_release(**client, pending.release, settings.key,
                                   InstallTarget(settings.build.program, settings.build.kind), events);
    // staged was emptied above, so after a failure here nothing older is left and a later install
    // is refused.
    if (!staged) return std::unexpected(staged.error());
    pending.staged.emplace(std::move(*staged));
    if (step == UpdaterComponent::Step::Download) return {};
  }
  // Reached with no file when install is called before a download, after a failed one, or a second
  // time after an install.
  if (!pending.staged) return std::unexpected(AppError::other("mise à jour : rien n'a été téléchargé"));
  // Moved out before the attempt, so a failed install uses the file up as well and the page has to
  // download again.
  StagedRelease staged = std::move(*pending.staged);
  pending.staged.reset();
  if (auto installed = installer.install(std::move(staged)); !installed) return installed;
  log::info(log::target::commands, "mise à jour {} installée dans {}", shown_version(pending.release.version),
            settings.build.program.string());
  return {};
}

// `run_transfer` with whatever it throws (memory running out included) turned into a
// failure; the staged file, if any, has been removed by then.
Result<void> guarded_transfer(UpdaterComponent::Step step, const UpdaterSettings& settings, PendingRelease& pending,
                              Installer& installer, const ChannelSend& send) {
  // An exception leaving the task would skip the reply and leave the page's call without an
  // answer.
  try {
    return run_transfer(step, settings, pending, installer, send);
  } catch (const std::bad_alloc&) {
    return std::unexpected(AppError::other("mise à jour : mémoire insuffisante"));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::other(fmt::format("mise à jour : {}", e.what())));
  } catch (...) {
    return std::unexpected(AppError::other("mise à jour : échec inattendu"));
  }
}

// Holds the busy flag from the moment a transfer is accepted; released once, by
// `release` or at the latest when the last copy of the task goes, whatever happened.
class BusyHold {
public:
  explicit BusyHold(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}
  ~BusyHold() { release(); }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  // The exchange empties m_flag, so a second call does nothing. Otherwise the destructor could
  // clear the flag after a later transfer had already taken it.
  void release() {
    if (auto flag = std::exchange(m_flag, nullptr)) flag->store(false);
  }

private:
  // Shared with the component, so the flag is still there when the task outlasts it.
  std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace

UpdaterComponent::UpdaterComponent(std::expected<UpdaterSettings, std::string> settings, UpdaterServices services)
    : m_settings(std::move(settings)), m_services(std::move(services)) {}

bool UpdaterComponent::run(std::string_view command, std::string_view args_json, const UpdaterReply& reply) {
  std::optional<Step> step;
  if (command == "download")
    step = Step::Download;
  else if (command == "install")
    step = Step::Install;
  else if (command == "download_and_install")
    step = Step::DownloadAndInstall;
  else if (command != "check")
    return false;

  // No arguments count as an empty map; unreadable text gives a discarded value, which fails the
  // object test below like any other non-map.
  nlohmann::json args = args_json.empty() ? nlohmann::json::object()
                                          : nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) {
    refuse(reply, commands::json_error_text("the arguments must be a map"));
    return true;
  }
  if (!m_settings) {
    refuse(reply, "mise à jour : " + m_settings.error());
    return true;
  }
  if (!step)
    check(reply);
  else
    transfer(*step, command, args, reply);
  return true;
}

void UpdaterComponent::check(const UpdaterReply& reply) {
  // Settings, table pointer and reply go into the task by value, so it never touches this
  // component. The table itself must outlive the task.
  UpdaterSettings settings = *m_settings;
  ReleaseTable* releases = m_services.releases;
  m_services.spawn([settings = std::move(settings), releases, reply] {
    auto client = http::HttpClient::create();
    if (!client) return fail(reply, client.error());
    // The endpoints in order; the first that answers decides.
    Result<std::optional<Release>> found = std::unexpected(AppError::other("mise à jour : aucune adresse"));
    // Only a failure moves on to the next endpoint: an answer that there is nothing newer ends the
    // search too. When all fail, the last error is the one reported.
    for (const std::string& endpoint : settings.endpoints) {
      found = check_for_update(**client, endpoint, settings.current, manifest_kind(settings.build.kind));
      if (found) break;
    }
    if (!found) return fail(reply, found.error());
    if (!*found) return reply(true, "null");
    Release release = std::move(**found);
    auto pending = std::make_shared<PendingRelease>(std::move(release));
    const std::uint32_t rid = releases->hold(pending);
    reply(true, release_handle(rid, pending->release).dump());
  });
}

void UpdaterComponent::transfer(Step step, std::string_view command, const nlohmann::json& args,
                                const UpdaterReply& reply) {
  auto rid = args.find("rid");
  if (rid == args.end()) return refuse(reply, missing(command, "rid"));
  // The parser stores whole numbers from zero up as unsigned, so -1, 1.0 and "1" are refused here.
  if (!rid->is_number_unsigned())
    return refuse(reply, commands::invalid_args_text("rid", command, "expected a resource id"));
  // Install needs no channel; send then stays empty, and run_transfer calls it only while
  // downloading.
  std::optional<std::uint64_t> channel;
  if (step != Step::Install) {
    auto on_event = args.find("onEvent");
    if (on_event == args.end()) return refuse(reply, missing(command, "onEvent"));
    channel = channel_id(*on_event);
    if (!channel) return refuse(reply, commands::invalid_args_text("onEvent", command, "expected a channel"));
  }
  std::shared_ptr<PendingRelease> pending = m_services.releases->find(rid->get<std::uint64_t>());
  if (!pending) return refuse(reply, "resource not found");
  if (m_settings->build.program.empty()) return refuse(reply, "the program's executable is unknown");

  // Two downloads would race for the same place beside the program.
  if (m_busy->exchange(true)) return refuse(reply, kBusyText);
  // Behind a shared_ptr because std::function needs a copyable task and BusyHold is not copyable.
  // If spawn throws or drops the task, the last copy clears the flag.
  auto busy = std::make_shared<BusyHold>(m_busy);
  ChannelSend send = channel ? m_services.open_channel(*channel) : ChannelSend();
  m_services.spawn(
      [step, settings = *m_settings, pending, installer = m_services.installer, send, busy, reply]() mutable {
        Result<void> done = guarded_transfer(step, settings, *pending, *installer, send);
        // Released before the answer, so the page's next call finds the component free
        // and a release it closes takes its file with it at once.
        pending.reset();
        busy->release();
        if (!done) return fail(reply, done.error());
        reply(true, "null");
      });
}

} // namespace lodera::update
