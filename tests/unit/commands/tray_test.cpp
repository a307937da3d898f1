/*
 * Checks the tray icon: what is handed to the host, how clicks and menu entries act on the app,
 * and how failures to open the folder are reported. `build_tray` gives a fake host the description
 * and two callbacks, and the tests fire those callbacks as a desktop would. The folder entry does
 * its work on another thread, so its tests poll for the opener call or the log line it leaves. The
 * other effects are read straight from the headless app.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <array>

#include "commands/tray.hpp"
#include "composition/app_state.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

using testing::HeadlessApp;
using testing::LogCapture;
using testing::TempDir;

// Stands in for the desktop: keeps the description and both callbacks so that a test can inspect
// the one and fire the others. With `failure` set, it refuses and stores nothing.
class FakeTrayHost final : public TrayHost {
public:
  std::expected<void, std::string> install(const TraySpec& spec, std::function<void(std::string_view)> menu,
                                           std::function<void(const TrayIconEvent&)> icon) override {
    // Counted before the failure check, so 0 means that the host was never asked, not merely that
    // it refused.
    ++installs;
    if (failure) return std::unexpected(*failure);
    installed = spec;
    on_menu = std::move(menu);
    on_icon = std::move(icon);
    return {};
  }
  int installs = 0;
  std::optional<std::string> failure;
  TraySpec installed;
  std::function<void(std::string_view)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// 16 × 16 pixels at 4 bytes each make 1024 bytes. It is one constant for the whole program because
// a test compares its address with the one the host received.
const std::array<std::uint8_t, 16 * 16 * 4> kIcon{};

TrayImage icon16() { return {kIcon, 16, 16}; }

// No `AppState` is registered by default. Tests whose menu entries need one call `register_state`
// first, choosing whether a sync folder is set.
struct TrayFixture : ::testing::Test {
  TempDir dir;
  HeadlessApp app{dir.path()};
  FakeTrayHost host;

  AppState& register_state(std::optional<std::filesystem::path> sync_root) {
    config::Settings settings = config::default_settings();
    settings.syncRoot = std::move(sync_root);
    app.manage(std::make_shared<AppState>(settings, std::nullopt, state::StateDb{}));
    return app.state<AppState>();
  }
};

TEST_F(TrayFixture, BuildsOneIconWithItsMenuInOrder) {
  // Runs without a registered state, so building the tray must not ask for one.
  ASSERT_TRUE(build_tray(app, host, icon16()));
  ASSERT_EQ(host.installs, 1);
  const TraySpec& spec = host.installed;
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "Lodera");
  EXPECT_FALSE(spec.menu_on_left_click);
  EXPECT_EQ(spec.image.rgba.data(), kIcon.data()) << "the window icon itself, not a copy";
  ASSERT_EQ(spec.menu.size(), 4u);
  EXPECT_EQ(spec.menu[0].id, "open");
  EXPECT_EQ(spec.menu[0].text, "Ouvrir Lodera");
  EXPECT_EQ(spec.menu[1].id, "folder");
  EXPECT_EQ(spec.menu[1].text, "Ouvrir le dossier du coffre");
  EXPECT_TRUE(spec.menu[2].separator);
  EXPECT_EQ(spec.menu[3].id, "quit");
  EXPECT_EQ(spec.menu[3].text, "Quitter");
  // Covers the separator too, which must also be marked as enabled.
  for (const auto& item : spec.menu) EXPECT_TRUE(item.enabled);
}

TEST_F(TrayFixture, RefusesAMissingOrMisshapenIconAndPassesHostFailuresOn) {
  // Its 4096 bytes match 32 × 32, so the refusal is about the dimensions and not the length. The
  // third image below is the opposite case: the right size but only 100 of the 1024 bytes.
  std::array<std::uint8_t, 32 * 32 * 4> big{};
  EXPECT_FALSE(build_tray(app, host, TrayImage{}));
  EXPECT_FALSE(build_tray(app, host, TrayImage{big, 32, 32}));
  EXPECT_FALSE(build_tray(app, host, TrayImage{std::span(kIcon).first(100), 16, 16}));
  // The image is checked before the host is called at all.
  EXPECT_EQ(host.installs, 0);

  host.failure = "pas de menu";
  auto built = build_tray(app, host, icon16());
  ASSERT_FALSE(built);
  // The host's text comes back unchanged, with no prefix.
  EXPECT_EQ(built.error(), "pas de menu");
}

TEST_F(TrayFixture, OnlyAReleasedSingleLeftClickShowsTheWindow) {
  using K = TrayIconEvent::Kind;
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  // The first row is the only one that shows the window. Each of the others differs from it in a
  // single field, so a failure points to the condition that was lost.
  const Case cases[] = {
      {{K::Click, TrayMouseButton::Left, TrayButtonState::Up}, true},
      {{K::Click, TrayMouseButton::Left, TrayButtonState::Down}, false},
      {{K::Click, TrayMouseButton::Right, TrayButtonState::Up}, false},
      {{K::Click, TrayMouseButton::Middle, TrayButtonState::Up}, false},
      {{K::DoubleClick, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{K::Enter, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{K::Move, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{K::Leave, TrayMouseButton::Left, TrayButtonState::Up}, false},
  };
  ASSERT_TRUE(build_tray(app, host, icon16()));
  for (const auto& c : cases) {
    // Reset for each case, or the first row would leave the window visible for the rest.
    app.window_visible = false;
    host.on_icon(c.event);
    EXPECT_EQ(app.window_visible, c.shows) << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button)
                                           << "/" << static_cast<int>(c.event.state);
  }
}

TEST_F(TrayFixture, MenuEntriesShowQuitOrDoNothing) {
  register_state(std::nullopt);
  ASSERT_TRUE(build_tray(app, host, icon16()));
  app.window_visible = false;
  host.on_menu("open");
  EXPECT_TRUE(app.window_visible);

  // Ids that match no entry, the empty one included, are ignored; in particular they must not end
  // the app.
  host.on_menu("unknown");
  host.on_menu("");
  EXPECT_FALSE(app.exit_code);

  host.on_menu("quit");
  ASSERT_TRUE(app.exit_code);
  // Quitting is recorded as a request with code 0, which the headless app keeps for the test to
  // read.
  EXPECT_EQ(*app.exit_code, 0);
}

// The folder entry runs off the event-loop thread; wait for what it leaves behind.
template <class Done>
bool eventually(Done done) {
  // 500 waits of 10 ms give about five seconds. The condition is evaluated once more at the end,
  // so a result that arrives during the last wait still counts.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(TrayFixture, FolderEntryWithoutAFolderWarnsAndOpensNothing) {
  register_state(std::nullopt);
  // Must exist before the event is sent, because the warning is written from another thread and
  // could otherwise come too early to be captured.
  LogCapture log;
  on_tray_menu_event(app, "folder");
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_EQ(app.opener_fake.calls(), 0u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[lodera_desktop_lib::tray][WARN] dossier local non ouvert : Aucun dossier local choisi.\n"),
            std::string::npos)
      << lines[0];
}

TEST_F(TrayFixture, FolderEntryOpensTheFolderOrWarnsWithTheOpenerText) {
  // The space in the name shows that the path reaches the opener whole. The folder is not created,
  // as the opener is a fake.
  register_state(dir.path() / "Coffre familial");
  LogCapture log;
  on_tray_menu_event(app, "folder");
  ASSERT_TRUE(eventually([&] { return app.opener_fake.calls() == 1; }));
  ASSERT_EQ(app.opener_fake.opened.size(), 1u);
  EXPECT_EQ(app.opener_fake.opened[0], (dir.path() / "Coffre familial").string());
  // A successful opening leaves no trace in the log.
  EXPECT_TRUE(log.lines().empty());

  app.opener_fake.failure = "xdg-open a échoué (code 2)";
  on_tray_menu_event(app, "folder");
  // Waits for the log line and not for the opener call, since the warning can only follow the
  // failed call.
  ASSERT_TRUE(eventually([&] { return !log.matching("dossier local non ouvert").empty(); }));
  auto lines = log.matching("dossier local non ouvert");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] dossier local non ouvert : ouverture du dossier : xdg-open a échoué (code 2)\n"),
            std::string::npos)
      << lines[0];
}

TEST_F(TrayFixture, OpenVaultFolderAnswersOtherErrors) {
  // Calls the function behind the folder entry directly, so the error comes back as a value and no
  // polling is needed.
  AppState& state = register_state(std::nullopt);
  auto none = open_vault_folder(app, state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError::other("Aucun dossier local choisi."));

  // With a folder now set, the failure can come only from the opener. Its text gets the prefix
  // "ouverture du dossier : ", the same one seen in the tray warning above.
  state.settings.lock()->syncRoot = dir.path();
  app.opener_fake.failure = "introuvable";
  auto failed = open_vault_folder(app, state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::other("ouverture du dossier : introuvable"));
}

} // namespace
} // namespace lodera::commands
