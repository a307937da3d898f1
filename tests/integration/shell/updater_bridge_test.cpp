// The updater through the bridge beyond download_and_install: "download" then "install",
// "plugin:resources|close" dropping a release, and channel messages meant for a page
// that has gone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QSignalSpy>
#include <fmt/format.h>

#include <fstream>

#include "appconfig/context.hpp"
#include "fake_service.hpp"
#include "files.hpp"
#include "headless_app.hpp"
#include "qt_wait.hpp"
#include "release_signer.hpp"
#include "scripted_dialogs.hpp"
#include "shell/bridge.hpp"
#include "temp_dir.hpp"

namespace lodera::shell {
namespace {

using testing::wait_until;

// The text is the raw JSON of the reply, so a string answer keeps its quotes and an empty success
// reads null.
struct Answer {
  bool ok = false;
  std::string text;
};

// Member order matters here: the server's handler reads release and signer, so both are declared
// before host. Destruction runs in reverse, so the bridge goes first and the components before the
// server.
struct UpdaterThroughTheBridge : ::testing::Test {
  testing::TempDir dir;
  testing::HeadlessApp app{dir.path()};
  appconfig::Context context = appconfig::build_app_context(appconfig::embedded_asset_table()).value();
  testing::ScriptedDialogs dialogs;
  ResourceTable resources;
  testing::ReleaseSigner signer;
  std::string release = testing::program_image(testing::ProgramImage::LinuxX86_64, std::string(120'000, 'R'));
  std::filesystem::path target = dir.path() / "lodera";
  // Any path but the release's gets the manifest. The handler calls manifest(), which reads host
  // itself, so no request may arrive before host is assigned.
  std::unique_ptr<testing::LoopbackServer> host =
      testing::LoopbackServer::start([this](const testing::ServiceRequest& r) {
        if (r.target == "/lodera-0.3.0") return testing::RawReply{200, {}, release};
        return testing::RawReply{200, {}, manifest()};
      }).value();
  std::unique_ptr<ShellComponents> components;
  std::unique_ptr<Bridge> bridge;

  // The signature covers the exact bytes served as the release, and the manifest is built afresh
  // for each request.
  std::string manifest() {
    return nlohmann::json{
        {"version", "0.3.0"}, {"url", host->base_url() + "/lodera-0.3.0"}, {"signature", signer.sign(release)}}
        .dump();
  }

  void SetUp() override {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the mode is changed.
    std::ofstream(target, std::ios::binary) << "the running program";
    ::chmod(target.c_str(), 0755);
    context.config.plugins["updater"]["endpoints"] = {host->base_url() + "/latest.json"};
    context.config.plugins["updater"]["pubkey"] = signer.public_key_base64();
    // The components and the bridge need each other. The channel lambda looks bridge up when it is
    // called, not now while it is still null, so the components can be built first.
    components = std::make_unique<ShellComponents>(
        ComponentServices{&app, &context, &dialogs, &resources, [] { return std::expected<void, std::string>(); },
                          target.string(), [this](std::uint64_t id) { return bridge->channel(id); }});
    // The first handler never replies, so a command routed to it would make call() run into its
    // time limit.
    bridge = std::make_unique<Bridge>(
        app, [](AppHandle&, std::string_view, std::string_view, commands::Responder) {},
        [this](std::string_view key) {
          return context.access.resolve(key, "main", "main", {true, ""});
        },
        [this](std::string_view key, std::string_view args, const std::vector<appconfig::PermissionGrant>&,
               const ShellReply& reply) { return components->run(key, args, reply); });
  }

  Answer call(const std::string& command, const std::string& args, double id) {
    // The spy is attached before the command is sent, so an answer given during invoke() is
    // counted too.
    QSignalSpy spy(bridge.get(), &Bridge::answered);
    bridge->invoke(QString::fromStdString(command), QString::fromStdString(args), id);
    EXPECT_TRUE(wait_until([&] { return spy.count() > 0; }, std::chrono::seconds(30))) << command;
    // EXPECT lets the function go on after a timeout, and a function that returns a value cannot
    // use ASSERT. The placeholder keeps takeFirst() off an empty list.
    if (spy.isEmpty()) return {false, "<none>"};
    auto first = spy.takeFirst();
    EXPECT_EQ(first.at(0).toDouble(), id);
    return {first.at(1).toBool(), first.at(2).toString().toStdString()};
  }
};

TEST_F(UpdaterThroughTheBridge, DownloadThenInstallAndAClosedReleaseIsGone) {
  Answer checked = call("plugin:updater|check", "{}", 1);
  ASSERT_TRUE(checked.ok) << checked.text;
  const auto rid = nlohmann::json::parse(checked.text)["rid"].get<std::uint32_t>();
  ASSERT_TRUE(resources.get<update::PendingRelease>(rid)) << "the release waits in the resource table";

  QSignalSpy delivered(bridge.get(), &Bridge::eventDelivered);
  // Doubled braces are fmt's escape for single ones: rid 5 gives
  // {"rid":5,"onEvent":"__CHANNEL__:12"}.
  Answer downloaded =
      call("plugin:updater|download", fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:12"}})", rid), 2);
  ASSERT_TRUE(downloaded.ok) << downloaded.text;
  // Channel messages still queued when the answer came are delivered here, before they are
  // counted.
  QCoreApplication::processEvents();
  ASSERT_GE(delivered.count(), 3);
  // Indexes start at 0, so with five deliveries the last one must be Finished with index 4.
  EXPECT_EQ(delivered.last().at(1).toString().toStdString(),
            fmt::format(R"({{"index":{},"message":{{"event":"Finished"}}}})", delivered.count() - 1));
  EXPECT_EQ(testing::read_file(target), "the running program") << "a download alone installs nothing";

  Answer installed = call("plugin:updater|install", fmt::format(R"({{"rid":{}}})", rid), 3);
  ASSERT_TRUE(installed.ok) << installed.text;
  EXPECT_EQ(testing::read_file(target), release);

  // Closing drops the table's entry, so the same rid that served download and install is refused
  // just after.
  EXPECT_EQ(call("plugin:resources|close", fmt::format(R"({{"rid":{}}})", rid), 4).text, "null");
  Answer gone = call("plugin:updater|download", fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:13"}})", rid), 5);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.text, "\"resource not found\"");
}

TEST_F(UpdaterThroughTheBridge, ChannelMessagesForAFormerDocumentAreDropped) {
  // The sender is taken once and used on both sides of new_document(), so only the change of
  // document can explain the different outcome.
  auto send = bridge->channel(7);
  QSignalSpy delivered(bridge.get(), &Bridge::eventDelivered);
  send(R"({"event":"Finished"})");
  ASSERT_TRUE(wait_until([&] { return delivered.count() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(delivered.at(0).at(1).toString().toStdString(), R"({"index":0,"message":{"event":"Finished"}})");
  bridge->new_document();
  send(R"({"event":"Finished"})");
  // A message that must not arrive gives nothing to wait for, so the event loop is run twice to
  // let a queued one show itself.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered.count(), 1);
}

} // namespace
} // namespace lodera::shell
