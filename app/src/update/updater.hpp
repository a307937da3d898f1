#pragma once
// The update component behind "plugin:updater|check", "download", "install" and
// "download_and_install". A release found by a check waits in a table and the page names
// it only by its number, so no address ever comes from the page. Downloads report
// Started, Progress and Finished on the page's channel; one download or install runs at a
// time, and whatever way it ends (a failure, an exception) the next one may run.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "appconfig/context.hpp"
#include "update/release.hpp"

namespace lodera::update {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  MinisignKey key;
  appconfig::SemVer current;
  // The running build: its kind names its member in the manifest and what a release
  // must be; its program is the file an install replaces.
  RunningBuild build;
};

// Reads the configuration's entry "updater" {endpoints, pubkey} and the package version;
// `executable` is the program's path as recorded at start (the build from it and the
// environment, `running_build`).
std::expected<UpdaterSettings, std::string> updater_settings(const appconfig::Context& context,
                                                             const std::filesystem::path& executable);

// What the page holds by number: a release and, once "download" is done, its verified file.
struct PendingRelease {
  explicit PendingRelease(Release r) : release(std::move(r)) {}
  const Release release;
  std::mutex mutex;
  std::optional<StagedRelease> staged;
};

// Where pending releases wait between calls (the shell's resource table).
class ReleaseTable {
public:
  virtual ~ReleaseTable() = default;
  virtual std::uint32_t hold(std::shared_ptr<PendingRelease> release) = 0;
  // nullptr when the number names no pending release.
  virtual std::shared_ptr<PendingRelease> find(std::uint64_t rid) = 0;
};

// One answer to the page: `ok` and the JSON text of the value or of the refusal text.
// Called once, from any thread.
using UpdaterReply = std::function<void(bool ok, std::string json_text)>;
// Sends one message (JSON text) on a page channel; from any thread, delivered in order.
using ChannelSend = std::function<void(std::string message_json)>;

struct UpdaterServices {
  ReleaseTable* releases = nullptr;
  // Runs network work off the event-loop thread.
  std::function<void(std::function<void()>)> spawn;
  // The sender for the page's channel with this callback id.
  std::function<ChannelSend(std::uint64_t channel_id)> open_channel;
  std::shared_ptr<Installer> installer;
};

class UpdaterComponent {
public:
  // A configuration that cannot be read makes every command fail with its reason.
  UpdaterComponent(std::expected<UpdaterSettings, std::string> settings, UpdaterServices services);

  // Runs "check", "download", "install" or "download_and_install" with the call's JSON
  // arguments and answers through `reply`, now or from a task. false, with `reply`
  // untouched, for any other command name.
  bool run(std::string_view command, std::string_view args_json, const UpdaterReply& reply);

  // The text a second download or install gets while one runs.
  static constexpr std::string_view kBusyText = "an update is already being installed";

  enum class Step { Download, Install, DownloadAndInstall };

private:
  void check(const UpdaterReply& reply);
  void transfer(Step step, std::string_view command, const nlohmann::json& args, const UpdaterReply& reply);

  std::expected<UpdaterSettings, std::string> m_settings;
  UpdaterServices m_services;
  std::shared_ptr<std::atomic<bool>> m_busy = std::make_shared<std::atomic<bool>>(false);
};

// The handle of a release as "check" answers it: {rid, version, currentVersion, date,
// body, rawJson}.
nlohmann::ordered_json release_handle(std::uint32_t rid, const Release& release);

// Reads the channel argument "__CHANNEL__:<id>"; none when it is anything else.
std::optional<std::uint64_t> channel_id(const nlohmann::json& value);

} // namespace lodera::update
