// The shell in the real Qt WebEngine: the embedded page, its policy, the bridge, events,
// the window's close, navigation rules and the tray's Qt side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QAction>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QWebEngineView>
#include <fmt/format.h>

#include "appconfig/context.hpp"
#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "lib.hpp"
#include "platform/single_instance.hpp"
#include "qt_wait.hpp"
#include "shell/application.hpp"
#include "temp_dir.hpp"

namespace lodera::shell {
namespace {

using testing::await_js;
using testing::run_js;
using testing::wait_until;

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

class ShellFixture : public ::testing::Test {
protected:
  // Builds the shell from the real context (embedded page, configuration, icon) and the
  // real setup step; `invoke` replaces the dispatcher when given.
  void start(InvokeHandler invoke = {}, bool tray_available = true) {
    auto context = appconfig::build_app_context(appconfig::embedded_asset_table());
    ASSERT_TRUE(context) << context.error().message();
    auto icon = context->default_window_icon;
    ASSERT_TRUE(icon);
    Builder builder;
    builder.tray_availability([tray_available] { return tray_available; });
    builder
        .setup([icon](ShellApp& app) {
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
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    m_app = std::move(*built);
    auto started = m_app->start_now();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_until([&] {
      auto ready = run_js(page(), QStringLiteral("typeof window.__LODERA__ === 'object' && document.readyState"));
      return ready && ready->toString() == QStringLiteral("complete");
    })) << "the page did not load";
  }

  void TearDown() override { m_app.reset(); }

  QWebEnginePage& page() { return *m_app->main_window()->view()->page(); }
  MainWindow& window() { return *m_app->main_window(); }

  // The settled outcome of one bridge call, "ok:<json>" or "err:<json>".
  std::string call(const std::string& command, const std::string& args_json = "{}") {
    auto outcome = await_js(page(), QString::fromStdString(fmt::format("window.__LODERA__.invoke({}, {})",
                                                                       json_string(command), args_json)));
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
  auto policy = run_js(page(), "document.head.firstElementChild.getAttribute('content')")->toString();
  EXPECT_TRUE(policy.contains(QStringLiteral("script-src 'self' 'sha256-"))) << policy.toStdString();
  // The module script ran: the page mounted into #root.
  EXPECT_TRUE(wait_until(
      [&] { return run_js(page(), "document.getElementById('root').childElementCount")->toInt() > 0; }));
  EXPECT_EQ(window().windowTitle(), QStringLiteral("Lodera"));
  EXPECT_EQ(window().minimumSize(), QSize(940, 600));
  EXPECT_EQ(window().size(), QSize(1180, 760));
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((window().geometry().center() - area.center()).manhattanLength(), 2) << "centred on the screen";
  EXPECT_FALSE(window().windowIcon().isNull());
}

TEST_F(ShellFixture, AnInlineScriptIsRefusedByThePolicy) {
  start();
  ASSERT_TRUE(run_js(page(), R"JS(
    window.__violations = 0;
    document.addEventListener('securitypolicyviolation', () => { window.__violations += 1; });
    const s = document.createElement('script');
    s.textContent = 'window.__inline_ran = true;';
    document.head.appendChild(s);
    true)JS"));
  ASSERT_TRUE(wait_until([&] { return run_js(page(), "window.__violations")->toInt() > 0; }));
  EXPECT_EQ(run_js(page(), "window.__inline_ran === undefined")->toBool(), true);
}

TEST_F(ShellFixture, GetSessionCrossesTheBridgeWithItsKeysInOrder) {
  start();
  std::string answer = call("get_session");
  ASSERT_TRUE(answer.starts_with("ok:")) << answer;
  auto session = nlohmann::ordered_json::parse(answer.substr(3));
  std::vector<std::string> keys;
  for (auto& [key, _] : session.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "username", "org", "webdavUrl", "appUrl", "deviceName",
                                            "syncRoot", "syncZone", "notifications", "spaceId", "spaceKind",
                                            "spaceCount"}));
  EXPECT_EQ(session["connected"], false);
}

TEST_F(ShellFixture, RefusalsOfTheShellArePlainTexts) {
  start();
  EXPECT_EQ(call("get_Session"), "err:\"Command get_Session not found\"");
  EXPECT_EQ(call("get_sessio"), "err:\"Command get_sessio not found\"");
  EXPECT_EQ(call("plugin:event|listen", R"({"event":"sync:status","target":{"kind":"Any"},"handler":1})"),
            "err:\"Command plugin:event|listen not allowed by ACL\"");
  EXPECT_EQ(call("plugin:dialog|open"), "err:\"Command plugin:dialog|open not allowed by ACL\"");
}

TEST_F(ShellFixture, ArgumentRefusalsAndErrorObjectsKeepTheirForm) {
  // A stand-in dispatcher that reads its argument the way every command does.
  start([](AppHandle&, std::string_view cmd, std::string_view args_json, commands::Responder respond) {
    auto args = commands::Args::parse(cmd, args_json);
    if (!args) return respond(commands::Outcome::Rejected, json_string(args.error()));
    auto path = args->text("path");
    if (!path) return respond(commands::Outcome::Rejected, json_string(path.error()));
    respond(commands::Outcome::Rejected, error_to_json(AppError::not_connected()).dump());
  });
  EXPECT_EQ(call("list_dir"),
            "err:\"invalid args `path` for command `list_dir`: command list_dir missing required key path\"");
  std::string typed = call("list_dir", R"({"path":5})");
  EXPECT_TRUE(typed.starts_with("err:\"invalid args `path` for command `list_dir`: invalid type: integer")) << typed;
  std::string error = call("list_dir", R"({"path":"/"})");
  ASSERT_TRUE(error.starts_with("err:{")) << error;
  auto object = nlohmann::ordered_json::parse(error.substr(4));
  EXPECT_EQ(object["code"], "not_connected");
  EXPECT_TRUE(object["message"].is_string());
}

TEST_F(ShellFixture, AnswersFromWorkersReachThePageOnceOnTheGuiThread) {
  std::atomic<int> answered_off_gui{0};
  start([&](AppHandle&, std::string_view cmd, std::string_view, commands::Responder respond) {
    std::string name(cmd);
    if (name == "twice") {
      std::thread([respond, &answered_off_gui] {
        answered_off_gui += 1;
        respond(commands::Outcome::Resolved, R"({"n":1})");
        respond(commands::Outcome::Resolved, R"({"n":2})");
      }).detach();
    } else if (name == "dropped") {
      // A body that forgets its answer: the call must not wait forever.
      std::thread([r = std::move(respond)] {}).detach();
    } else if (name == "float") {
      respond(commands::Outcome::Resolved, "[1,1.5,\"é\"]");
    }
  });
  QThread* gui = QCoreApplication::instance()->thread();
  std::atomic<bool> wrong_thread{false};
  QObject::connect(m_app->bridge(), &Bridge::answered, m_app->bridge(),
                   [&](double, bool, const QString&) {
                     wrong_thread = wrong_thread || QThread::currentThread() != gui;
                   });
  QSignalSpy answers(m_app->bridge(), &Bridge::answered);

  EXPECT_EQ(call("twice"), "ok:{\"n\":1}");
  EXPECT_EQ(call("dropped"), "err:\"Command dropped was not answered\"");
  EXPECT_EQ(call("float"), "ok:[1,1.5,\"é\"]");
  QCoreApplication::processEvents();
  EXPECT_EQ(answered_off_gui.load(), 1);
  int firsts = 0, seconds = 0;
  for (const auto& args : answers) {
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
  auto handler_id = static_cast<std::uint64_t>(handler->toDouble());
  std::uint64_t event_id = m_app->bridge()->listeners().listen("sync:status", handler_id);
  // Moving within the document keeps its listeners.
  ASSERT_TRUE(run_js(page(), "location.hash = '#/tableau'; history.pushState({}, '', '/index.html#x'); true"));
  wait_until([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(m_app->bridge()->listeners().listeners_of("sync:status").size(), 1u);

  // Emitted from a worker, as a sync run does.
  std::thread([&] {
    m_app->handle().emit("sync:status", nlohmann::ordered_json{{"phase", "syncing"}, {"message", nullptr}});
    m_app->handle().emit("sync:activity", nlohmann::ordered_json{{"kind", "uploaded"}});
  }).join();
  ASSERT_TRUE(wait_until([&] { return run_js(page(), "window.__events.length")->toInt() >= 1; }));
  auto first = nlohmann::json::parse(run_js(page(), "JSON.stringify(window.__events[0])")->toString().toStdString());
  EXPECT_EQ(first["event"], "sync:status");
  EXPECT_EQ(first["id"], event_id);
  EXPECT_EQ(first["payload"], (nlohmann::json{{"phase", "syncing"}, {"message", nullptr}}));

  EXPECT_TRUE(m_app->bridge()->listeners().unlisten("sync:status", event_id));
  EXPECT_FALSE(m_app->bridge()->listeners().unlisten("sync:status", event_id));
  m_app->handle().emit("sync:status", nlohmann::ordered_json{{"phase", "idle"}});
  // A text that is not UTF-8 is replaced, never thrown on.
  m_app->handle().emit("sync:status", nlohmann::ordered_json{{"name", std::string("\xff")}});
  QCoreApplication::processEvents();
  QThread::msleep(200);
  QCoreApplication::processEvents();
  EXPECT_EQ(run_js(page(), "window.__events.length")->toInt(), 1) << "unlistened and unnamed events go nowhere";

  // A new document does not inherit the former one's listeners (its callback ids restart).
  m_app->bridge()->listeners().listen("sync:status", handler_id);
  page().triggerAction(QWebEnginePage::Reload);
  EXPECT_TRUE(wait_until([&] { return m_app->bridge()->listeners().listeners_of("sync:status").empty(); }));
}

TEST_F(ShellFixture, ACloseRequestHidesTheWindowAndKeepsThePage) {
  start();
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
  QSignalSpy last_closed(qApp, &QGuiApplication::lastWindowClosed);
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
  EXPECT_EQ(run_js(page(), "window.__opened === null || window.__opened.closed")->toBool(), true);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windows_before);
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
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::DoubleClick);
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::Context);
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::MiddleClick);
  QCoreApplication::processEvents();
  EXPECT_FALSE(window().isVisible());
  Q_EMIT tray.icon()->activated(QSystemTrayIcon::Trigger);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window().isVisible());

  window().showMinimized();
  window().hide();
  actions[0]->trigger();
  QCoreApplication::processEvents();
  EXPECT_TRUE(window().isVisible());
  EXPECT_FALSE(window().isMinimized());
}

TEST_F(ShellFixture, QuittingFromTheTrayEndsTheProcessWithStatusZero) {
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

} // namespace
} // namespace lodera::shell
