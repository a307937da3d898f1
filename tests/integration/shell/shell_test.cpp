// The shell in the real Qt WebEngine: the embedded page, its policy, the bridge, events,
// the window's close, navigation rules and the tray's Qt side.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <QAction>
#include <QFileDialog>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QWebEngineView>
#include <fmt/format.h>

#include "appconfig/context.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "files/download.hpp"
#include "lib.hpp"
#include "platform/single_instance.hpp"
#include "qt_wait.hpp"
#include "scripted_dialogs.hpp"
#include "scripted_http.hpp"
#include "shell/application.hpp"
#include "shell/bridge_script.hpp"
#include "sync/events.hpp"
#include "temp_dir.hpp"
#include "webdav/client.hpp"

namespace lodera::shell {
namespace {

using testing::await_js;
using testing::run_js;
using testing::wait_until;

// Quotes and escapes a text as JSON, so get_session becomes "get_session" with its quotes. JSON
// strings are also JavaScript literals, which lets one helper serve both the scripts sent to the
// page and the answers expected back.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A test calls start() first: m_app is empty until then, and page(), window() and call() all go
// through it. start() returns once the page is loaded and the bridge object exists, so a test can
// invoke commands straight after it.
class ShellFixture : public ::testing::Test {
protected:
  // Builds the shell from the real context (embedded page, configuration, icon) and the
  // real setup step; `invoke` replaces the dispatcher when given.
  void start(InvokeHandler invoke = {}, bool tray_available = true, std::unique_ptr<DialogProvider> dialogs = {}) {
    auto context = appconfig::build_app_context(appconfig::embedded_asset_table());
    ASSERT_TRUE(context) << context.error().message();
    // The icon is copied out here because the context is moved into build() further down. The
    // setup step captures the copy and turns its pixels into the tray image.
    auto icon = context->default_window_icon;
    ASSERT_TRUE(icon);
    Builder builder;
    // The answer is fixed by the test, so whether the machine running it has a notification area
    // does not change the outcome.
    builder.tray_availability([tray_available] { return tray_available; });
    if (dialogs) builder.dialogs(std::move(dialogs));
    builder
        .setup([icon](ShellApp& app) {
          // Starts from the services the shell would use by default and replaces just the tray and
          // its image, so setup_app works on the tray host that the tests later reach through
          // handle().tray().
          SetupServices services = default_setup_services(app);
          services.tray = &app.tray();
          services.tray_image = {icon->rgba, icon->width, icon->height};
          return setup_app(app, services);
        })
        .on_window_event([](Window& window, WindowEvent& event) { hide_on_close(window, event); })
        .invoke_handler(invoke ? std::move(invoke)
                               : InvokeHandler([](AppHandle& app, std::string_view cmd, std::string_view args,
                                                  commands::Responder respond) {
                                   commands::invoke_handler(app, cmd, args, std::move(respond));
                                 }));
    // The context is given up here and must not be read afterwards. Setup, window events and the
    // command handler are registered on the builder before this call.
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    m_app = std::move(*built);
    auto started = m_app->start_now();
    ASSERT_TRUE(started) << started.error();
    // The script yields false while the bridge object is missing, and the readyState text once it
    // is there. Comparing with "complete" therefore waits for both conditions in one question. An
    // unanswered script gives an empty optional, which counts as not ready.
    ASSERT_TRUE(wait_until([&] {
      auto ready = run_js(page(), QStringLiteral("typeof window.__LODERA__ === 'object' && document.readyState"));
      return ready && ready->toString() == QStringLiteral("complete");
    })) << "the page did not load";
  }

  // Drops the shell after each test so that the next start() builds a new one in the same process.
  // In the parent of an exit test start() has not run, and resetting the empty pointer does
  // nothing.
  void TearDown() override { m_app.reset(); }

  // Usable only between a successful start() and the teardown: after tear_down_for_restart()
  // main_window() is null.
  QWebEnginePage& page() { return *m_app->main_window()->view()->page(); }
  MainWindow& window() { return *m_app->main_window(); }

  // The settled outcome of one bridge call, "ok:<json>" or "err:<json>".
  std::string call(const std::string& command, const std::string& args_json = "{}") {
    // The command is quoted, while args_json is pasted in as it stands, because a JSON object is
    // already a JavaScript expression. call("get_session") thus evaluates
    // window.__LODERA__.invoke("get_session", {}). Malformed arguments would break the whole
    // script and not just the call.
    auto outcome = await_js(page(), QString::fromStdString(fmt::format("window.__LODERA__.invoke({}, {})",
                                                                       json_string(command), args_json)));
    // A call that never settles becomes a text no command can answer with, since real outcomes
    // start with "ok:" or "err:". Comparisons then fail with a readable message.
    return outcome ? outcome->toStdString() : std::string("<no answer>");
  }

  std::unique_ptr<Application> m_app;
};

TEST_F(ShellFixture, ThePageLoadsFromTheEmbeddedAssetsUnderItsPolicy) {
  start();
  EXPECT_EQ(page().url().toString(), QStringLiteral("lodera://localhost/index.html"));
  EXPECT_EQ(run_js(page(), "document.title")->toString(), QStringLiteral("Lodera"));
  // The policy travels in the document, first in <head>.
  EXPECT_EQ(run_js(page(), "document.head.firstElementChild.getAttribute('http-equiv')")->toString(),
            QStringLiteral("Content-Security-Policy"));
  // The script-src value is matched as a prefix that stops at "sha256-", so the hash itself can
  // change with the embedded script without touching this test.
  auto policy = run_js(page(), "document.head.firstElementChild.getAttribute('content')")->toString();
  EXPECT_TRUE(policy.contains(QStringLiteral("script-src 'self' 'sha256-"))) << policy.toStdString();
  // The module script ran: the page mounted into #root.
  EXPECT_TRUE(
      wait_until([&] { return run_js(page(), "document.getElementById('root').childElementCount")->toInt() > 0; }));
  EXPECT_EQ(window().windowTitle(), QStringLiteral("Lodera"));
  EXPECT_EQ(window().minimumSize(), QSize(940, 600));
  EXPECT_EQ(window().size(), QSize(1180, 760));
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Centres are whole pixels, and halving an odd width or height rounds. A Manhattan distance of 2
  // allows one pixel of rounding on each axis.
  EXPECT_LE((window().geometry().center() - area.center()).manhattanLength(), 2) << "centred on the screen";
  EXPECT_FALSE(window().windowIcon().isNull());
}

TEST_F(ShellFixture, AnInlineScriptIsRefusedByThePolicy) {
  start();
  // The listener is registered before the script element is appended, otherwise the violation
  // could be reported with nobody counting. The closing true gives the script a plain value to
  // answer with; the assertion checks only that an answer came.
  ASSERT_TRUE(run_js(page(), R"JS(
    window.__violations = 0;
    document.addEventListener('securitypolicyviolation', () => { window.__violations += 1; });
    const s = document.createElement('script');
    s.textContent = 'window.__inline_ran = true;';
    document.head.appendChild(s);
    true)JS"));
  // The violation is waited for first. Checking __inline_ran alone would prove little, because it
  // is also undefined when the page has not yet dealt with the element.
  ASSERT_TRUE(wait_until([&] { return run_js(page(), "window.__violations")->toInt() > 0; }));
  EXPECT_EQ(run_js(page(), "window.__inline_ran === undefined")->toBool(), true);
}

TEST_F(ShellFixture, GetSessionCrossesTheBridgeWithItsKeysInOrder) {
  start();
  std::string answer = call("get_session");
  ASSERT_TRUE(answer.starts_with("ok:")) << answer;
  // ordered_json keeps the keys as they stand in the text, whereas nlohmann::json would sort them
  // and hide a change of order. substr(3) cuts off "ok:".
  auto session = nlohmann::ordered_json::parse(answer.substr(3));
  std::vector<std::string> keys;
  for (auto& [key, _] : session.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"connected", "username", "org", "webdavUrl", "appUrl", "deviceName", "syncRoot",
                                      "syncZone", "notifications", "spaceId", "spaceKind", "spaceCount"}));
  EXPECT_EQ(session["connected"], false);
}

TEST_F(ShellFixture, RefusalsOfTheShellArePlainTexts) {
  start();
  // Names are matched exactly: one differing capital or one missing letter is refused, and the
  // refusal repeats the name as it was sent.
  EXPECT_EQ(call("get_Session"), "err:\"Command get_Session not found\"");
  EXPECT_EQ(call("get_sessio"), "err:\"Command get_sessio not found\"");
  // Plugin commands meet the access list before anything looks for their code, so an ungranted
  // name gets the ACL text. An empty command after the bar is refused the same way.
  EXPECT_EQ(call("plugin:window|close"), "err:\"Command plugin:window|close not allowed by ACL\"");
  EXPECT_EQ(call("plugin:process|exit"), "err:\"Command plugin:process|exit not allowed by ACL\"");
  EXPECT_EQ(call("plugin:dialog|"), "err:\"Command plugin:dialog| not allowed by ACL\"");
  // Granted, not built: a different refusal.
  EXPECT_EQ(call("plugin:window|title"), "err:\"Command plugin:window|title not found\"");
  EXPECT_TRUE(window().isVisible()) << "the window is untouched";
}

TEST_F(ShellFixture, ThePageReadsTheApplicationsNamesAndTheHomeFolder) {
  start();
  EXPECT_EQ(call("plugin:app|version"), "ok:\"0.2.0\"");
  EXPECT_EQ(call("plugin:app|name"), "ok:\"Lodera\"");
  EXPECT_EQ(call("plugin:app|identifier"), "ok:\"com.lodera.desktop\"");
  EXPECT_EQ(call("plugin:app|shell_version"), std::string("ok:\"") + qVersion() + "\"");
  EXPECT_EQ(call("plugin:path|resolve_directory", R"({"directory":21})"), "ok:" + json_string(std::getenv("HOME")));
  EXPECT_EQ(call("plugin:path|resolve_directory", R"({"directory":1})"), "err:\"unknown path\"");
}

TEST_F(ShellFixture, ThePageListensToTheProgramsEventsUntilItUnlistens) {
  start();
  // callback() returns a numeric id for the function. As the script's last expression it becomes
  // the answer of run_js, and it is the id that the listen command takes as its "handler".
  auto handler = run_js(page(), R"JS(
    window.__events = [];
    window.__LODERA__.callback(m => window.__events.push(m)))JS");
  ASSERT_TRUE(handler);
  const std::string listened =
      call("plugin:event|listen",
           fmt::format(R"({{"event":"sync:status","target":{{"kind":"Any"}},"handler":{}}})", handler->toInt()));
  ASSERT_TRUE(listened.starts_with("ok:")) << listened;
  // The id stays JSON text: "ok:5" leaves "5", which can be compared with the dumped id of a
  // message and pasted into the unlisten arguments without conversion.
  const std::string event_id = listened.substr(3);

  // Published the way a sync run publishes, from a worker.
  AppState& state = m_app->handle().state<AppState>();
  const sync::SyncStatus syncing{sync::SyncPhase::Syncing, std::nullopt, 1700000000};
  // Joining the worker means the status has been published, not that the page has it. Delivery
  // still needs the event loop, which the wait below keeps turning.
  std::thread([&] { sync::set_sync_status(m_app->handle(), state, syncing); }).join();
  ASSERT_TRUE(wait_until([&] { return run_js(page(), "window.__events.length")->toInt() >= 1; }));
  auto first =
      nlohmann::ordered_json::parse(run_js(page(), "JSON.stringify(window.__events[0])")->toString().toStdString());
  EXPECT_EQ(first["event"], "sync:status");
  EXPECT_EQ(first["id"].dump(), event_id);
  // Comparing the dumped text checks more than the values: the key order, the lower-case phase and
  // the explicit null for a missing message are part of what the page receives.
  EXPECT_EQ(first["payload"].dump(), R"({"phase":"syncing","message":null,"lastSync":1700000000})");

  EXPECT_EQ(call("plugin:event|unlisten", fmt::format(R"({{"event":"sync:status","eventId":{}}})", event_id)),
            "ok:null");
  std::thread([&] { sync::set_sync_status(m_app->handle(), state, sync::SyncStatus{}); }).join();
  // A condition that never holds makes this a pause of 300 ms with the event loop running. A plain
  // sleep would hold back the very message whose absence is checked next.
  wait_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(run_js(page(), "window.__events.length")->toInt(), 1) << "nothing after unlisten";
}

TEST_F(ShellFixture, ARunsBurstOfEventsReachesThePageAsAFewMessagesWithEveryLineInOrder) {
  start();
  // The clock stands still: whatever the pace holds back waits for the next other event.
  const auto frozen = std::chrono::steady_clock::now();
  // With time frozen, no interval ever elapses, so the messages the page gets depend on the order
  // of events alone and not on how fast the worker runs.
  m_app->handle().set_page_clock([frozen] { return frozen; });
  ASSERT_TRUE(run_js(page(), R"JS(
    window.__events = [];
    window.__handler = window.__LODERA__.callback(m => window.__events.push(m));
    true)JS"));
  // One callback is registered for all three event names, so window.__events records a single
  // sequence across them. Separate callbacks with separate arrays would lose the order that the
  // test compares.
  for (const char* event : {"sync:status", "sync:activity", "sync:progress"}) {
    const std::string listened =
        call("plugin:event|listen", fmt::format(R"({{"event":"{}","target":{{"kind":"Any"}},"handler":{}}})", event,
                                                run_js(page(), "window.__handler")->toInt()));
    ASSERT_TRUE(listened.starts_with("ok:")) << listened;
  }

  // A pass's events, from a worker: 100 settled files, a small file's and a large file's
  // progress by the percent, then the run's last status.
  constexpr int kFiles = 100;
  constexpr std::uint64_t kLarge = 64 * 1024 * 1024;
  AppState& state = m_app->handle().state<AppState>();
  std::thread([&] {
    sync::AppSyncEvents events(m_app->handle());
    for (int n = 1; n <= kFiles; ++n)
      sync::push_activity(events, sync::ActivityKind::Downloaded, fmt::format("/Docs/f{}.txt", n));
    // At each percent petit.txt reports 160 more of its 16000 bytes and film.mkv its share of 64
    // MiB. Multiplying before dividing keeps the last step exact: 67108864 * 100 / 100 is the full
    // size, while the first step rounds down to 671088.
    for (std::uint64_t percent = 1; percent <= 100; ++percent) {
      events.progress(sync::SyncProgress{"petit.txt", sync::TransferDirection::Down, 160 * percent, 16000});
      events.progress(sync::SyncProgress{"film.mkv", sync::TransferDirection::Up, kLarge * percent / 100, kLarge});
    }
    sync::set_sync_status(m_app->handle(), state, sync::SyncStatus{sync::SyncPhase::Idle, "À jour", 1700000000});
  }).join();
  // The status is the last thing the worker publishes and the page receives messages in order, so
  // once it is in the array everything sent before it is there too.
  ASSERT_TRUE(
      wait_until([&] { return run_js(page(), "window.__events.some(m => m.event === 'sync:status')")->toBool(); }));
  auto seen =
      nlohmann::ordered_json::parse(run_js(page(), "JSON.stringify(window.__events)")->toString().toStdString());

  std::vector<std::string> names;
  std::vector<std::string> lines;
  std::vector<std::uint64_t> film;
  // The two payloads differ in shape: an activity message carries an array of lines, since several
  // can travel together, while a progress message carries a single object.
  for (const auto& message : seen) {
    names.push_back(message["event"]);
    if (message["event"] == "sync:activity")
      for (const auto& entry : message["payload"]) lines.push_back(entry["path"]);
    if (message["event"] == "sync:progress") {
      EXPECT_EQ(message["payload"]["name"], "film.mkv") << "a small file brings no progress";
      film.push_back(message["payload"]["done"]);
    }
  }
  // The first line and the first report at once, the completion at once, the rest of the
  // lines just before the status.
  EXPECT_EQ(names, (std::vector<std::string>{"sync:activity", "sync:progress", "sync:progress", "sync:activity",
                                             "sync:status"}));
  // Of the hundred reports for film.mkv two arrive: 671088 bytes at one percent and 67108864 at
  // the end. The completion is not held back even though the clock has not moved.
  EXPECT_EQ(film, (std::vector<std::uint64_t>{kLarge / 100, kLarge}));
  // The page keeps the newest 40 lines: those, after the first, are all it is sent.
  std::vector<std::string> expected{"/Docs/f1.txt"};
  // With 100 files the loop runs from 61 to 100, which is 40 lines. Together with f1 the page
  // receives 41, and f2 to f60 are never sent.
  for (int n = kFiles - 39; n <= kFiles; ++n) expected.push_back(fmt::format("/Docs/f{}.txt", n));
  EXPECT_EQ(lines, expected);
}

TEST_F(ShellFixture, TheFolderDialogAnswersThroughItsProviderWithoutHoldingThePage) {
  auto scripted = std::make_unique<testing::ScriptedDialogs>();
  // The reference is taken before ownership moves into the shell. It remains usable for as long as
  // m_app keeps the provider.
  testing::ScriptedDialogs& dialogs = *scripted;
  start({}, true, std::move(scripted));
  // The script starts the call and returns true without waiting for the promise, because the
  // dialog stays open until the test answers it. Resetting __picked at the top keeps the second
  // round from reading the first round's answer.
  const auto open_script = QStringLiteral(R"JS(
    window.__picked = undefined;
    window.__LODERA__.invoke("plugin:dialog|open", {options: {directory: true, multiple: false,
        title: "Choisissez le dossier du coffre", defaultPath: "/home/marie"}})
      .then(v => { window.__picked = JSON.stringify(v); }, e => { window.__picked = "err:" + JSON.stringify(e); });
    true)JS");
  // The first round chooses a folder and the second cancels, which the page must see as null and
  // not as an error.
  for (const auto& answer : {std::optional<std::string>("/home/marie/Coffre"), std::optional<std::string>()}) {
    ASSERT_TRUE(run_js(page(), open_script));
    // The request crosses from the page asynchronously, so the test waits until the provider
    // really holds one before answering it.
    ASSERT_TRUE(wait_until([&] { return dialogs.waiting(); }));
    // The dialog is open and the page is still answered.
    EXPECT_EQ(call("get_session").substr(0, 3), "ok:");
    dialogs.answer(answer ? std::optional<std::vector<std::string>>({*answer}) : std::nullopt);
    ASSERT_TRUE(wait_until([&] { return run_js(page(), "window.__picked !== undefined")->toBool(); }));
    EXPECT_EQ(run_js(page(), "window.__picked")->toString().toStdString(),
              answer ? json_string(*answer) : std::string("null"));
  }
  ASSERT_EQ(dialogs.opened.size(), 2u);
  EXPECT_EQ(dialogs.opened[0], (OpenDialogOptions{true, false, "Choisissez le dossier du coffre", "/home/marie"}));
}

TEST_F(ShellFixture, QtsFolderDialogOpensOverTheWindowAndAnswers) {
  start();
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path chosen = home / "Coffre";
  std::filesystem::create_directories(chosen);
  auto open = [&] {
    return run_js(page(), QString::fromStdString(fmt::format(R"JS(
      window.__picked = undefined;
      window.__LODERA__.invoke("plugin:dialog|open", {{options: {{directory: true, multiple: false,
          title: "Choisissez le dossier du coffre", defaultPath: {}}}}})
        .then(v => {{ window.__picked = JSON.stringify(v); }}, e => {{ window.__picked = "err:" + JSON.stringify(e); }});
      true)JS",
                                                             json_string(home.string()))));
  };
  // The dialog appears some time after the script returns, so the top-level widgets are polled. A
  // dialog with a parent is still listed there because it is a window of its own. Requiring
  // visibility skips a dialog that was dismissed but not yet destroyed. After the default timeout
  // the result is null.
  auto find_dialog = [&]() -> QFileDialog* {
    QFileDialog* found = nullptr;
    wait_until([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) found = d;
      return found != nullptr;
    });
    return found;
  };
  auto picked = [&] {
    // EXPECT is used because the lambda returns a value, and ASSERT works only in functions
    // returning void.
    EXPECT_TRUE(wait_until([&] { return run_js(page(), "window.__picked !== undefined")->toBool(); }));
    return run_js(page(), "window.__picked")->toString().toStdString();
  };

  ASSERT_TRUE(open());
  QFileDialog* dialog = find_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choisissez le dossier du coffre"));
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(dialog->directory().absolutePath().toStdString(), home.string());
  EXPECT_EQ(dialog->parentWidget(), &window());
  EXPECT_EQ(call("get_session").substr(0, 3), "ok:") << "no nested loop holds the page";
  // Cancelling must settle the promise with null. A call left open would make picked() run into
  // its timeout.
  dialog->reject();
  EXPECT_EQ(picked(), "null");

  ASSERT_TRUE(open());
  dialog = find_dialog();
  ASSERT_NE(dialog, nullptr);
  // The user walks into the folder and confirms it.
  dialog->setDirectory(QString::fromStdString(chosen.string()));
  QCoreApplication::processEvents();
  // QFileDialog narrows accept() to protected, so the call goes through the QDialog base. The
  // function is virtual, and QFileDialog's own version still runs.
  static_cast<QDialog*>(dialog)->accept(); // as the dialog's own button does
  EXPECT_EQ(picked(), json_string(chosen.string()));
}

TEST_F(ShellFixture, APageOfAnotherOriginReachesNoCommand) {
  start();
  testing::ScriptedHttp server([](const testing::ScriptedHttp::Request&) {
    return testing::ScriptedHttp::Reply::make(200, "OK", {{"Content-Type", "text/html"}},
                                              "<!doctype html><title>ailleurs</title><p>ailleurs</p>");
  });
  // Both callbacks given to the bridge below note the name and answer with success. A call that
  // got past the access check would therefore show twice: as "ok:" in the page and as an entry
  // here.
  std::vector<std::string> reached;
  std::mutex lock;
  auto foreign = std::make_unique<QWebEnginePage>();
  auto bridge = std::make_unique<Bridge>(
      m_app->handle(),
      [&](AppHandle&, std::string_view cmd, std::string_view, commands::Responder respond) {
        reached.emplace_back(cmd);
        respond(commands::Outcome::Resolved, "null");
      },
      page_access_check(m_app->context().access, lock, foreign.get(), "main"),
      [&](std::string_view key, std::string_view, const std::vector<appconfig::PermissionGrant>&,
          const ShellReply& reply) {
        reached.emplace_back(key);
        reply(true, "null");
        return true;
      });
  // The bridge is attached to the foreign page on purpose. The loop waits for window.__LODERA__ in
  // each document, so the refusals come from the access check and not from a missing bridge
  // object.
  attach_bridge(*foreign, *bridge);

  // Two kinds of foreign document are tried: a data: URL, whose origin is opaque, and a page
  // served over HTTP, which has an ordinary origin of its own.
  for (const auto& url :
       {std::string("data:text/html,<!doctype html><p>ailleurs</p>"), server.base_url() + "/index.html"}) {
    // The page answers for the document before until the new one has loaded: calls made
    // there would be dropped with it.
    QSignalSpy loaded(foreign.get(), &QWebEnginePage::loadFinished);
    // The spy is created before the load and anew in each round, so its count starts at zero and
    // the first document's load cannot satisfy the wait for the second.
    foreign->load(QUrl(QString::fromStdString(url)));
    ASSERT_TRUE(wait_until([&] { return loaded.count() > 0; })) << url;
    ASSERT_TRUE(wait_until([&] {
      auto ready = run_js(*foreign, QStringLiteral("typeof window.__LODERA__ === 'object' && document.readyState"));
      return ready && ready->toString() == QStringLiteral("complete");
    })) << url;
    for (const char* key : {"get_session", "plugin:app|version", "plugin:event|listen", "plugin:dialog|open"}) {
      // call() is tied to the shell's own page, so the foreign page is asked through await_js
      // directly.
      auto outcome = await_js(
          *foreign, QString::fromStdString(fmt::format("window.__LODERA__.invoke({}, {{}})", json_string(key))));
      ASSERT_TRUE(outcome) << url << " " << key;
      EXPECT_EQ(outcome->toStdString(), "err:" + json_string(fmt::format("Command {} not allowed by ACL", key))) << url;
    }
  }
  EXPECT_TRUE(reached.empty()) << "neither the dispatcher nor a component was called";
  // The channel is taken off the page before the bridge is destroyed, so the page no longer refers
  // to it when the bridge goes.
  foreign->setWebChannel(nullptr);
  bridge.reset();
}

TEST_F(ShellFixture, ArgumentRefusalsAndErrorObjectsKeepTheirForm) {
  // A stand-in dispatcher that reads its argument the way every command does.
  start([](AppHandle&, std::string_view cmd, std::string_view args_json, commands::Responder respond) {
    auto args = commands::Args::parse(cmd, args_json);
    // A Responder takes JSON text, so a message has to be quoted first. An AppError is dumped as
    // an object instead, and the page can tell the two apart by type.
    if (!args) return respond(commands::Outcome::Rejected, json_string(args.error()));
    auto path = args->text("path");
    if (!path) return respond(commands::Outcome::Rejected, json_string(path.error()));
    respond(commands::Outcome::Rejected, error_to_json(AppError::not_connected()).dump());
  });
  // call() sends {} by default, so the key is missing altogether. The next call supplies it with
  // the wrong type, and the third passes both checks and reaches the error object.
  EXPECT_EQ(call("list_dir"),
            "err:\"invalid args `path` for command `list_dir`: command list_dir missing required key path\"");
  EXPECT_EQ(call("list_dir", R"({"path":5})"),
            "err:\"invalid args `path` for command `list_dir`: invalid type: an integer, expected a string\"");
  std::string error = call("list_dir", R"({"path":"/"})");
  ASSERT_TRUE(error.starts_with("err:{")) << error;
  // The prefix to remove is "err:", four characters, against three for "ok:". The brace checked
  // just above is part of the JSON and stays.
  auto object = nlohmann::ordered_json::parse(error.substr(4));
  EXPECT_EQ(object["code"], "not_connected");
  EXPECT_TRUE(object["message"].is_string());
}

TEST_F(ShellFixture, AnswersFromWorkersReachThePageOnceOnTheGuiThread) {
  std::atomic<int> answered_off_gui{0};
  start([&](AppHandle&, std::string_view cmd, std::string_view, commands::Responder respond) {
    std::string name(cmd);
    if (name == "twice") {
      // The thread takes a copy of the responder and uses it twice, with different numbers, so
      // that the answer which got through can be told from the one that was dropped. The counter
      // is raised before the first answer and is therefore already 1 when call() returns.
      std::thread([respond, &answered_off_gui] {
        answered_off_gui += 1;
        respond(commands::Outcome::Resolved, R"({"n":1})");
        respond(commands::Outcome::Resolved, R"({"n":2})");
      }).detach();
    } else if (name == "dropped") {
      // A body that forgets its answer: the call must not wait forever.
      std::thread([r = std::move(respond)] {}).detach();
    } else if (name == "float") {
      // Answered directly inside the handler, without a thread. Whole numbers, fractions and
      // non-ASCII text must come out in the page just as they were written.
      respond(commands::Outcome::Resolved, "[1,1.5,\"é\"]");
    }
  });
  QThread* gui = QCoreApplication::instance()->thread();
  std::atomic<bool> wrong_thread{false};
  QObject::connect(m_app->bridge(), &Bridge::answered, m_app->bridge(), [&](double, bool, const QString&) {
    wrong_thread = wrong_thread || QThread::currentThread() != gui;
  });
  QSignalSpy answers(m_app->bridge(), &Bridge::answered);

  EXPECT_EQ(call("twice"), "ok:{\"n\":1}");
  EXPECT_EQ(call("dropped"), "err:\"Command dropped was not answered\"");
  EXPECT_EQ(call("float"), "ok:[1,1.5,\"é\"]");
  // Gives an answer still waiting in the event queue the chance to be emitted and recorded before
  // the spy's entries are counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(answered_off_gui.load(), 1);
  int firsts = 0, seconds = 0;
  for (const auto& args : answers) {
    // The third signal argument is the JSON text of the answer. Each comparison adds 0 or 1, so
    // the sums count how often either answer was emitted.
    firsts += args.at(2).toString() == QStringLiteral("{\"n\":1}");
    seconds += args.at(2).toString() == QStringLiteral("{\"n\":2}");
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(seconds, 0) << "a second answer to one call is dropped";
  EXPECT_FALSE(wrong_thread.load());
}

TEST_F(ShellFixture, EventsReachTheListenersOfTheirName) {
  start();
  auto handler = run_js(page(), R"JS(
    window.__events = [];
    window.__LODERA__.callback(m => window.__events.push(m)))JS");
  ASSERT_TRUE(handler);
  // JavaScript numbers arrive as doubles, so the callback id is converted to the integer type the
  // listener list uses.
  auto handler_id = static_cast<std::uint64_t>(handler->toDouble());
  std::uint64_t event_id = m_app->bridge()->listeners().listen("sync:status", handler_id);
  // Moving within the document keeps its listeners.
  ASSERT_TRUE(run_js(page(), "location.hash = '#/tableau'; history.pushState({}, '', '/index.html#x'); true"));
  wait_until([] { return false; }, std::chrono::milliseconds(300));
  // The page's own views listen too; this test's listener is the one with its id.
  auto ours = [&] {
    std::size_t n = 0;
    for (const auto& l : m_app->bridge()->listeners().listeners_of("sync:status")) n += l.id == event_id;
    return n;
  };
  ASSERT_EQ(ours(), 1u);

  // Emitted from a worker, as a sync run does.
  std::thread([&] {
    m_app->handle().emit("sync:status", nlohmann::ordered_json{{"phase", "syncing"}, {"message", nullptr}});
    m_app->handle().emit("sync:activity", nlohmann::ordered_json{{"kind", "uploaded"}});
  }).join();
  ASSERT_TRUE(wait_until([&] { return run_js(page(), "window.__events.length")->toInt() >= 1; }));
  // Parsed with plain json because only the values matter here; the comparison of the payload
  // ignores key order.
  auto first = nlohmann::json::parse(run_js(page(), "JSON.stringify(window.__events[0])")->toString().toStdString());
  EXPECT_EQ(first["event"], "sync:status");
  EXPECT_EQ(first["id"], event_id);
  EXPECT_EQ(first["payload"], (nlohmann::json{{"phase", "syncing"}, {"message", nullptr}}));

  // The first removal finds the listener and the second finds nothing, which is reported as false
  // and is not an error.
  EXPECT_TRUE(m_app->bridge()->listeners().unlisten("sync:status", event_id));
  EXPECT_FALSE(m_app->bridge()->listeners().unlisten("sync:status", event_id));
  m_app->handle().emit("sync:status", nlohmann::ordered_json{{"phase", "idle"}});
  // A text that is not UTF-8 is replaced, never thrown on.
  m_app->handle().emit("sync:status", nlohmann::ordered_json{{"name", std::string("\xff")}});
  QCoreApplication::processEvents();
  // Some time passes for the page's process to handle anything that was sent, then the loop turns
  // once more. The count must still be 1, from the message received before unlisten.
  QThread::msleep(200);
  QCoreApplication::processEvents();
  EXPECT_EQ(run_js(page(), "window.__events.length")->toInt(), 1)
      << "unlistened and unnamed events go nowhere: "
      << run_js(page(), "JSON.stringify(window.__events)")->toString().toStdString();

  // A new document does not inherit the former one's listeners (its callback ids restart).
  event_id = m_app->bridge()->listeners().listen("sync:status", handler_id);
  // The listener is registered again just before the reload so there is something to clear.
  // Reloading is asynchronous, hence the wait for the count to fall to zero.
  page().triggerAction(QWebEnginePage::Reload);
  EXPECT_TRUE(wait_until([&] { return ours() == 0; }));
}

TEST_F(ShellFixture, ACloseRequestHidesTheWindowAndKeepsThePage) {
  start();
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  QSignalSpy last_closed(qApp, &QGuiApplication::lastWindowClosed);
  // A marker that lives in the current document only. If hiding or showing the window reloaded the
  // page, the value read at the end would be gone.
  ASSERT_TRUE(run_js(page(), "window.__kept = 42; true"));
  EXPECT_TRUE(window().isVisible());
  EXPECT_FALSE(window().close()) << "the close is refused";
  QCoreApplication::processEvents();
  EXPECT_FALSE(window().isVisible());
  EXPECT_EQ(last_closed.count(), 0) << "hiding the only window must not end the program";

  m_app->handle().show_main_window();
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(run_js(page(), "window.__kept")->toInt(), 42);
  EXPECT_EQ(call("get_session").substr(0, 3), "ok:") << "the bridge still answers";
}

TEST_F(ShellFixture, ASecondCopyOfTheProgramShowsTheHiddenWindowOfTheFirst) {
  start();
  // The claim is made on a fresh folder, so neither a running copy of the program nor another test
  // can already hold the first role.
  testing::TempDir profile;
  auto first = platform::SingleInstance::claim(profile.path());
  ASSERT_TRUE(first && (*first)->role() == platform::SingleInstance::Role::First);
  serve_show_requests(**first, m_app->handle());
  EXPECT_FALSE(window().close());
  QCoreApplication::processEvents();
  ASSERT_FALSE(window().isVisible());

  auto second = platform::SingleInstance::claim(profile.path());
  ASSERT_TRUE(second && (*second)->role() == platform::SingleInstance::Role::Other);
  // The answer comes from the listener's thread; the window is shown on the GUI thread.
  std::atomic<bool> answered{false};
  // Asking blocks until the first copy answers or ten seconds pass. It runs on its own thread
  // because this one must keep turning the event loop for the window to be shown.
  std::thread ask([&] { answered = (*second)->ask_first_to_show(std::chrono::seconds(10)); });
  EXPECT_TRUE(wait_until([&] { return window().isVisible(); }));
  ask.join();
  EXPECT_TRUE(answered);
}

TEST_F(ShellFixture, WithoutANotificationAreaACloseMinimisesInstead) {
  start({}, /*tray_available=*/false);
  EXPECT_FALSE(window().close());
  QCoreApplication::processEvents();
  EXPECT_TRUE(window().isVisible()) << "a hidden window could not be brought back";
  // The window counts as visible while minimised, so both checks are needed to tell minimising
  // from a close that did nothing.
  EXPECT_TRUE(window().windowState() & Qt::WindowMinimized);
  m_app->handle().show_main_window();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window().windowState() & Qt::WindowMinimized);
}

TEST_F(ShellFixture, NavigationAwayAndNewWindowsAreRefused) {
  start();
  auto windows_before = QApplication::topLevelWidgets().size();
  ASSERT_TRUE(run_js(page(), "window.__opened = window.open('lodera://localhost/index.html'); true"));
  wait_until([] { return false; }, std::chrono::milliseconds(500));
  // Either form of refusal is accepted: window.open returning null, or a window object that is
  // already closed. The widget count then shows that no window was left behind.
  EXPECT_EQ(run_js(page(), "window.__opened === null || window.__opened.closed")->toBool(), true);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before);
  // The script answers before the navigation is decided, so the test allows it time before reading
  // the URL. An unchanged URL and a living bridge object show that the document stayed.
  ASSERT_TRUE(run_js(page(), "location.href = 'http://127.0.0.1:9/elsewhere'; true"));
  QThread::msleep(300);
  wait_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(page().url().toString(), QStringLiteral("lodera://localhost/index.html"));
  EXPECT_EQ(run_js(page(), "typeof window.__LODERA__")->toString(), QStringLiteral("object"));
}

TEST_F(ShellFixture, TheTrayCarriesTheMenuAndShowsTheWindowOnALeftClick) {
  start();
  QtTrayHost& tray = m_app->handle().tray();
  ASSERT_NE(tray.icon(), nullptr);
  EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("Lodera"));
  EXPECT_FALSE(tray.icon()->icon().isNull());
  ASSERT_EQ(tray.icon()->contextMenu(), tray.menu());
  auto actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("Ouvrir Lodera"));
  EXPECT_EQ(actions[1]->text(), QStringLiteral("Ouvrir le dossier du coffre"));
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->text(), QStringLiteral("Quitter"));

  window().hide();
  // The signal is emitted by hand because a test has no real notification area to click in. Three
  // other reasons come first and must leave the window hidden, so the change after Trigger can
  // only be due to the left click.
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::Context);
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::MiddleClick);
  QCoreApplication::processEvents();
  EXPECT_FALSE(window().isVisible());
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::Trigger);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window().isVisible());

  // Hidden and minimised at once is the harder case: merely making the window visible would leave
  // it minimised, and the menu entry has to undo both.
  window().showMinimized();
  window().hide();
  actions[0]->trigger();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window().isVisible());
  EXPECT_FALSE(window().isMinimized());
}

TEST_F(ShellFixture, QuittingFromTheTrayEndsTheProcessWithStatusZero) {
  // The block runs in a child process, because quitting ends the process itself. Entry 3 of the
  // menu is "Quitter". The child leaves with status 3 if it is still running after the ten-second
  // wait, so 0 can only come from the quit.
  EXPECT_EXIT(
      {
        start();
        // Work still running must not hold the exit up.
        m_app->handle().spawn([] { std::this_thread::sleep_for(std::chrono::seconds(30)); });
        m_app->handle().hide_main_window();
        m_app->handle().tray().menu()->actions()[3]->trigger();
        wait_until([] { return false; }, std::chrono::seconds(10));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A restart tears the window and Qt down while transfers and the sync go on posting
// events, answers and channel messages: none of them may reach what has gone.
TEST_F(ShellFixture, ARestartWhileWorkPostsToTheWindowEndsCleanly) {
  std::atomic<bool> stop{false};
  std::vector<commands::Responder> owed;
  std::mutex owed_lock;
  start([&](AppHandle&, std::string_view, std::string_view, commands::Responder respond) {
    // Responders are added on the GUI thread and taken by the workers, so both sides hold the
    // lock. Keeping a responder leaves its call open: destroying it unanswered would already
    // refuse the call.
    std::lock_guard hold(owed_lock);
    owed.push_back(std::move(respond));
  });
  // Calls left unanswered, to be answered from the workers during the teardown.
  for (int i = 0; i < 20; ++i) run_js(page(), QStringLiteral("void window.__LODERA__.invoke('owed'); 1"));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard hold(owed_lock);
    return owed.size() >= 20; // the page's own calls come here too
  }));
  ChannelSend channel = m_app->bridge()->channel(7);

  // The workers go on using this reference after the teardown. That works because m_app itself
  // stays alive; just the window and the Qt side go.
  ShellApp& handle = m_app->handle();
  std::atomic<int> posted{0};
  auto keep_posting = [&] {
    while (!stop) {
      handle.emit(sync::kStatusEvent, nlohmann::ordered_json{{"running", true}});
      handle.emit(sync::kActivityEvent, nlohmann::ordered_json{{"line", "x"}});
      channel(R"({"event":"Progress","data":{"chunkLength":1}})");
      {
        std::lock_guard hold(owed_lock);
        if (!owed.empty()) {
          owed.back()(commands::Outcome::Resolved, "null");
          owed.pop_back();
        }
      }
      ++posted;
      std::this_thread::yield();
    }
  };
  std::atomic<int> running{0};
  // Each round starts one general job and one transfer, so two rounds give the four workers that
  // the wait below counts. Both kinds of work are then posting when the teardown begins.
  for (int i = 0; i < 2; ++i) {
    handle.spawn([&] {
      ++running;
      keep_posting();
      --running;
    });
    handle.spawn_transfer("", [&] {
      ++running;
      keep_posting();
      --running;
    });
  }
  // Waiting for a thousand rounds makes sure that the teardown meets a steady stream of messages
  // and not workers that are just starting.
  ASSERT_TRUE(wait_until([&] { return running == 4 && posted > 1000; }));

  m_app->tear_down_for_restart();
  EXPECT_EQ(m_app->main_window(), nullptr);
  const int at_teardown = posted;
  // The work goes on a while, and whatever was queued before is delivered to nothing.
  wait_until([&] { return posted > at_teardown + 5000; }, std::chrono::seconds(5));
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  EXPECT_GT(posted.load(), at_teardown) << "the work was still posting after the teardown";
  stop = true;
  // The workers use stop, owed, channel and the counters of this function by reference, so the
  // test may not return before all four have left their loops. Lowering running is the last thing
  // each does.
  ASSERT_TRUE(wait_until([&] { return running == 0; }));
}

// The session ending (TERM or HUP) quits as "Quitter" does: status 0, and the part file
// of a download under way is removed.
TEST_F(ShellFixture, TermAndHupQuitAsTheTrayDoesAndRemoveLivePartFiles) {
  for (int signal : {SIGTERM, SIGHUP}) {
    // The child runs this test again: the folder is one both find at the same place,
    // beside the home the tests' main made, so the parent sees what the child left there.
    const auto folder = std::filesystem::path(std::getenv("HOME")).parent_path() / fmt::format("downloads-{}", signal);
    std::filesystem::create_directories(folder);
    EXPECT_EXIT(
        {
          testing::ScriptedHttp server([](const testing::ScriptedHttp::Request&) {
            // The first thousand bytes, then nothing more.
            auto reply = testing::ScriptedHttp::Reply::make(200, "OK", {}, std::string(100000, 'x'));
            // The cut is made from the end: of 100000 body bytes, 1000 remain behind the headers.
            // The download can then neither finish nor clean up by itself, and its part file is
            // still there when the signal arrives.
            reply.bytes.resize(reply.bytes.size() - 99000);
            reply.hang = true;
            return reply;
          });
          start();
          auto client = webdav::build_dav_client(server.base_url(), "marie", "jeton").value();
          std::thread([client, dest = folder / "gros.bin"] {
            (void)files::download_file_to(client, "/gros.bin", dest);
          }).detach();
          const bool part_made = wait_until([&] {
            for (const auto& entry : std::filesystem::directory_iterator(folder))
              if (entry.path().filename().string().starts_with(files::kCommandPartPrefix)) return true;
            return false;
          });
          if (!part_made) std::_Exit(4);
          ::kill(::getpid(), signal);
          wait_until([] { return false; }, std::chrono::seconds(10));
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    // The child saw its part file here before the signal (it ends with 4 otherwise).
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "signal " << signal;
  }
}

} // namespace
} // namespace lodera::shell
