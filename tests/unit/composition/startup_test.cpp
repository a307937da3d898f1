// The setup step, the session restore and the close handler, on a headless handle.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "composition/startup.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace lodera {
namespace {

using testing::HeadlessApp;
using testing::LogCapture;
using testing::TempDir;

// Stands in for the system tray. A successful install records the id of its spec; with failure
// set, it returns that text and records nothing, so installed lists successes only.
class RecordingTray final : public commands::TrayHost {
public:
  std::expected<void, std::string> install(const commands::TraySpec& spec, std::function<void(std::string_view)>,
                                           std::function<void(const commands::TrayIconEvent&)>) override {
    if (failure) return std::unexpected(*failure);
    installed.push_back(spec.id);
    return {};
  }
  std::optional<std::string> failure;
  std::vector<std::string> installed;
};

// Four bytes for each pixel of a 16 by 16 image, 1024 in all, to match the dimensions given with
// it in the fixture.
const std::array<std::uint8_t, 16 * 16 * 4> kIcon{};

// Default settings with a fixed server address, so that the tests vary only the account name and
// the space id, the two values that decide how far a restore gets.
config::Settings settings_with(std::optional<std::string> username, std::optional<std::string> space_id) {
  config::Settings settings = config::default_settings();
  settings.webdavUrl = "https://dav.example.invalid/";
  settings.username = std::move(username);
  settings.spaceId = std::move(space_id);
  return settings;
}

// Plays both the token store and the client builder. The outcome of each is set beforehand in
// token and build_failure, and the arguments received are kept in asked and built. The callbacks
// from services() hold a pointer to this object, so it must outlive them and stay at the same
// address.
struct FakeSession {
  Result<std::optional<std::string>> token = std::optional<std::string>();
  std::optional<AppError> build_failure;
  std::vector<std::string> asked;
  std::vector<std::string> built;

  SessionServices services() {
    return {
        [this](std::string_view id) -> Result<std::optional<std::string>> {
          asked.emplace_back(id);
          return token;
        },
        [this](std::string_view url, std::string user, std::string tok) -> Result<webdav::DavClient> {
          // Recorded before the failure check, so a refused build leaves its trace as well.
          built.push_back(fmt::format("{}|{}|{}", url, user, tok));
          if (build_failure) return fail(*build_failure);
          return webdav::DavClient{std::string(url), user, tok, nullptr};
        },
    };
  }
};

TEST(RestoreSession, EachOutcomeLogsItsOneLineAndInstallsAClientOnlyOnSuccess) {
  struct Case {
    const char* name;
    std::optional<std::string> username, space_id;
    Result<std::optional<std::string>> token;
    std::optional<AppError> build_failure;
    std::string line; // expected log line ending, empty for none
    bool connected;
  };
  // The rows follow the restore step by step: account name, space id, token lookup, client
  // construction. The first two rows offer a token that must go unused because an earlier
  // condition already fails. Having no account is a normal state and logs nothing, whereas an
  // account without a space id is logged as an error.
  const Case cases[] = {
      {"no account", std::nullopt, std::nullopt, std::optional<std::string>("t"), std::nullopt, "", false},
      {"no space id", "marie", std::nullopt, std::optional<std::string>("t"), std::nullopt,
       "[lodera_desktop_lib::commands][ERROR] compte sans espace : jeton introuvable\n", false},
      {"store fails", "marie", "0123456789abcdef", fail(AppError::keychain("bus fermé")), std::nullopt,
       "[lodera_desktop_lib::commands][ERROR] trousseau inaccessible : " + AppError::keychain("bus fermé").message() +
           "\n",
       false},
      {"no token", "marie", "0123456789abcdef", std::optional<std::string>(), std::nullopt,
       "[lodera_desktop_lib::commands][INFO] aucun jeton dans le trousseau pour l'espace 0123456789abcdef\n", false},
      {"client fails", "marie", "0123456789abcdef", std::optional<std::string>("secret-token"),
       AppError::other("client HTTP : x"),
       "[lodera_desktop_lib::commands][ERROR] client WebDAV non initialisable : " +
           AppError::other("client HTTP : x").message() + "\n",
       false},
      {"restored", "marie", "0123456789abcdef", std::optional<std::string>("secret-token"), std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeSession session;
    session.token = c.token;
    session.build_failure = c.build_failure;
    AppState state(settings_with(c.username, c.space_id), std::nullopt, state::StateDb{});
    restore_session(state, session.services());

    auto lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Only the end of the line is compared, which leaves whatever the logger puts before the
      // target free to vary.
      EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
    }
    // This matters most for the "client fails" row, where the token has already been handed to the
    // builder when the error is logged.
    for (const auto& line : lines) EXPECT_EQ(line.find("secret-token"), std::string::npos) << "a token in the log";
    auto client = state.dav_client.copy();
    EXPECT_EQ(client.has_value(), c.connected);
    if (c.connected) {
      // Comparing whole vectors also proves that the store was asked once and the client built
      // once, with the address and name from the settings.
      EXPECT_EQ(session.asked, std::vector<std::string>{"0123456789abcdef"});
      EXPECT_EQ(session.built, std::vector<std::string>{"https://dav.example.invalid/|marie|secret-token"});
    }
  }
}

// A setup run with recorded side effects. The folder is declared before the application handle
// because the handle is built from its path, and order collects the steps in the sequence in which
// they ran.
struct SetupFixture : ::testing::Test {
  TempDir dir;
  HeadlessApp app{dir.path()};
  RecordingTray tray;
  FakeSession session;
  std::vector<std::string> order;

  SetupServices services() {
    // Starts from the default services and replaces the parts that tests must observe or control.
    // The replacements capture the fixture, and each call returns a fresh set, so a test can alter
    // one copy without affecting the next.
    SetupServices s = default_setup_services(app);
    s.register_components = [this] {
      order.push_back("components");
      return std::expected<void, std::string>();
    };
    s.session = session.services();
    s.tray = &tray;
    s.tray_image = {kIcon, 16, 16};
    s.start_watcher = [this](AppHandle& h) {
      // The entry tells whether the state was already registered when the watcher started, so the
      // comparison of order also checks that dependency.
      order.push_back(h.try_state<AppState>() ? "watcher after state" : "watcher without state");
    };
    s.spawn_sync_loop = [this](AppHandle&) { order.push_back("loop"); };
    return s;
  }

  void write_settings(const std::string& text) {
    // The folder has to be created here, because this runs before the setup that would otherwise
    // meet it for the first time.
    std::filesystem::create_directories(dir.path() / "config" / "com.lodera.desktop");
    std::ofstream(dir.path() / "config" / "com.lodera.desktop" / "settings.json") << text;
  }
};

TEST_F(SetupFixture, AFirstStartRunsEveryStepInOrderAndWritesNoSettings) {
  LogCapture log;
  ASSERT_TRUE(setup_app(app, services()));
  EXPECT_EQ(order, (std::vector<std::string>{"components", "watcher after state", "loop"}));
  EXPECT_EQ(tray.installed, std::vector<std::string>{"main"});
  AppState* state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->dav_client.copy().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "com.lodera.desktop" / "state.db"));
  // Defaults are used in memory and are not saved, so a first start leaves no settings file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "com.lodera.desktop" / "settings.json"));
  // Without an account there is no reason to consult the token store.
  EXPECT_TRUE(session.asked.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SetupFixture, TheActiveSpaceDatabaseNameComesFromTheSettings) {
  config::Settings settings = settings_with("marie", "0123456789abcdef");
  // The space id alone is not enough here: the file name to open is taken from spaceDb, and the
  // test looks for exactly that name on disk.
  settings.spaceDb = "state-0123456789abcdef.db";
  write_settings(*config::serialize_settings(settings));
  session.token = std::optional<std::string>("tok");
  ASSERT_TRUE(setup_app(app, services()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "com.lodera.desktop" / "state-0123456789abcdef.db"));
  EXPECT_TRUE(app.state<AppState>().dav_client.copy().has_value());
}

// All blocks share one application handle, so each puts its fault back before the next begins.
// Otherwise a later block could fail for an earlier reason and prove nothing.
TEST_F(SetupFixture, FailuresStopTheSetupWithTheirText) {
  {
    auto s = services();
    s.register_components = [] { return std::expected<void, std::string>(std::unexpect, "updater"); };
    auto r = setup_app(app, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "updater");
  }
  {
    // The configuration folder is a file: the database cannot be opened.
    std::ofstream(dir.path() / "config") << "not a folder";
    auto r = setup_app(app, services());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    std::filesystem::remove(dir.path() / "config");
  }
  // Checked at this point because the two failures so far, component registration and opening the
  // database, must both come before the state is registered.
  EXPECT_EQ(app.try_state<AppState>(), nullptr) << "nothing registered before the failures";
  {
    app.folders.unavailable = true;
    auto r = setup_app(app, services());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown path");
    app.folders.unavailable = false;
  }
  {
    tray.failure = "pas de zone de notification";
    auto r = setup_app(app, services());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "pas de zone de notification");
    tray.failure.reset();
  }
  {
    auto s = services();
    // The tray failure has been reset by now, so the refusal can only come from the empty image.
    s.tray_image = {};
    EXPECT_FALSE(setup_app(app, s)) << "no window icon is fatal";
  }
  // Other entries may be present, since some of these runs get past the first steps. The loop is
  // the one that must be missing.
  EXPECT_TRUE(std::find(order.begin(), order.end(), "loop") == order.end()) << "nothing started after a failure";
}

TEST_F(SetupFixture, ASecondSetupKeepsTheStateRegisteredFirst) {
  ASSERT_TRUE(setup_app(app, services()));
  AppState* first = &app.state<AppState>();
  // The file now names an account, but the second setup must not replace or refresh the registered
  // state. Its address stays the same and its username stays empty, so references taken earlier
  // remain valid.
  write_settings(*config::serialize_settings(settings_with("paul", std::nullopt)));
  ASSERT_TRUE(setup_app(app, services()));
  EXPECT_EQ(&app.state<AppState>(), first);
  EXPECT_FALSE(first->settings.copy().username);
}

class FakeWindow final : public Window {
public:
  std::expected<void, std::string> hide() override {
    // Counted before the failure is returned, so hides is the number of attempts, not of
    // successes.
    ++hides;
    if (fails) return std::unexpected(std::string("refusé"));
    return {};
  }
  int hides = 0;
  bool fails = false;
};

TEST(HideOnClose, ACloseRequestIsPreventedAndHidesOtherEventsPass) {
  FakeWindow window;
  WindowEvent close(WindowEventKind::CloseRequested);
  hide_on_close(window, close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_EQ(window.hides, 1);

  window.fails = true;
  WindowEvent again(WindowEventKind::CloseRequested);
  hide_on_close(window, again);
  EXPECT_TRUE(again.close_prevented()) << "a failed hide still keeps the window";

  WindowEvent other(WindowEventKind::Other);
  hide_on_close(window, other);
  EXPECT_FALSE(other.close_prevented());
  // One attempt for each of the two close requests and none for the other event.
  EXPECT_EQ(window.hides, 2);
}

} // namespace
} // namespace lodera
