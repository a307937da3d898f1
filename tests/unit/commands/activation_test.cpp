// Space activation, switching and disconnecting: the dormant list, what changes together,
// the refusals, and the settings put back when they cannot be written.

#include <gtest/gtest.h>

#include <fstream>

#include "commands/activation.hpp"
#include "composition/app_state.hpp"
#include "config/settings_writer.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "sync/watcher.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

// The database name and zone are derived from the id: "b" gives "state-b.db" and "/Zone-b", so a
// check on either one tells which space is in force. The id is copied, not moved, because the two
// later strings still read it. Both hosts are loopback addresses.
config::Space space(std::string id, std::string user) {
  config::Space s;
  s.id = id;
  s.username = std::move(user);
  s.webdavUrl = "http://127.0.0.1:9";
  s.appUrl = "http://127.0.0.1:8";
  s.db = "state-" + id + ".db";
  s.syncZone = "/Zone-" + id;
  return s;
}

// Starts each test with space a active and b then c dormant, in that order. Nothing here writes
// settings.json or stores a token, so a test that needs either one sets it up itself.
class ActivationTest : public ::testing::Test {
protected:
  void SetUp() override {
    config::Settings settings;
    settings.webdavUrl = "http://127.0.0.1:9";
    settings.appUrl = "http://127.0.0.1:8";
    settings.username = "alice";
    settings.spaceId = "a";
    settings.spaceDb = "state-a.db";
    settings.syncZone = "/Zone-a";
    settings.deviceName = "Poste";
    settings.notifications = false;
    settings.dormant = {space("b", "bob"), space("c", "carla")};
    auto db = state::open_state_db(config_dir() / "state-a.db");
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null
    // state.
    ASSERT_TRUE(db);
    state = std::make_shared<AppState>(settings, std::nullopt, state::StateDb(std::move(*db)));
    // The app and the fixture share this one AppState, so a test sees what the code under test
    // changed through the app.
    app.manage(state);
  }

  std::filesystem::path config_dir() { return *app_config_dir(app.known_folders()); }

  // The order is kept on purpose: tests compare it to prove where a space was inserted or removed,
  // not just whether it is listed.
  std::vector<std::string> dormant_ids() {
    std::vector<std::string> ids;
    for (auto& s : state->settings.lock()->dormant) ids.push_back(s.id);
    return ids;
  }

  // Reads the file again on every call, so the result is what was really written and not the copy
  // in memory. Text that does not parse is recorded as a failure and shown; default settings are
  // then returned so the caller's comparison can still run.
  config::Settings on_disk() {
    std::ifstream in(config_dir() / "settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = config::parse_settings(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(config::Settings{});
  }

  // Returns void because gtest's ASSERT macros need it. A timeout ends this helper and marks the
  // test failed, but does not stop the test that called it.
  void wait_for_resync() { ASSERT_TRUE(app.wait_for_events("sync:status", 1, std::chrono::seconds(10))); }

  // Declared before the app and the state because members are destroyed in reverse order: the
  // folder must outlast the app built on its path.
  testing::TempDir dir;
  testing::HeadlessApp app{dir.path()};
  std::shared_ptr<AppState> state;
};

// Traces one full switch: active a with dormant {b, c} becomes active b with dormant {c, a}. The
// space count stays 3, the active one plus two dormant.
TEST_F(ActivationTest, SwitchingMovesThePreviousSpaceToTheEndAndChangesEverythingTogether) {
  // Tokens are looked up by service name and space id. This entry is what makes the session
  // connected and gives the new client its token.
  app.credential_store.entries[{"com.lodera.desktop", "b"}] = "jeton-b";
  // Leftovers of space a: a pending request, a failure in progress and an error status. They must
  // not be carried over to space b.
  state->pending = true;
  state->alerts.lock()->failing_since = 10;
  state->status.lock()->phase = sync::SyncPhase::Error;

  auto session = switch_space(app, *state, "b");
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_TRUE(session->connected);
  EXPECT_EQ(session->spaceId, "b");
  EXPECT_EQ(session->spaceCount, 3u);
  EXPECT_EQ(dormant_ids(), (std::vector<std::string>{"c", "a"}));
  config::Settings now = config::settings_snapshot(state->settings);
  EXPECT_EQ(now.spaceDb, "state-b.db");
  EXPECT_EQ(now.username, "bob");
  EXPECT_EQ(now.syncZone, "/Zone-b");
  // The device name and the notification choice belong to the computer rather than to a space, so
  // they keep the values given in SetUp.
  EXPECT_EQ(now.deviceName, "Poste");
  EXPECT_FALSE(now.notifications);
  EXPECT_EQ(now.dormant.back().db, "state-a.db") << "the previous space keeps its database";
  // Compares whole settings, so a field changed in memory but forgotten in the file, or the
  // reverse, fails here.
  EXPECT_EQ(on_disk(), now);
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "state-b.db"));
  EXPECT_EQ(state->dav_client.lock()->value().token, "jeton-b");
  EXPECT_FALSE(state->pending.load());
  EXPECT_EQ(*state->alerts.lock(), sync::AlertState{});
  EXPECT_FALSE(state->running.load());
  EXPECT_EQ(app.tasks_spawned.load(), 1) << "one resync";
  wait_for_resync(); // no folder: the resync publishes the disabled status
  EXPECT_EQ(app.events().front().payload.dump(), R"({"phase":"disabled","message":null,"lastSync":null})");
}

TEST_F(ActivationTest, SwitchAnswersAtOnceForTheActiveSpaceAndNotFoundForAnUnknownOne) {
  auto same = switch_space(app, *state, "a");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->spaceId, "a");
  // SetUp never writes this file, so its absence proves that answering for the active space saved
  // nothing.
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "settings.json"));
  // "zz" is neither the active id nor a dormant one.
  auto unknown = switch_space(app, *state, "zz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_to_json(unknown.error()).dump(), R"({"code":"not_found","message":"Introuvable."})");
  EXPECT_TRUE(app.events().empty()) << "no resync was started";
  EXPECT_EQ(app.tasks_spawned.load(), 0) << "no resync was started";
}

// A missing token is not an error of the switch: the space becomes active, the session says it is
// not connected, and the log says why exactly once.
TEST_F(ActivationTest, ASpaceWithoutTokenIsActivatedNotConnectedWithOneWarning) {
  testing::LogCapture log;
  auto session = switch_space(app, *state, "c");
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->connected);
  EXPECT_EQ(log.matching("[WARN] espace c sans jeton dans le trousseau").size(), 1u);
}

TEST_F(ActivationTest, RefusedWhileRunningIsTakenAndNothingChanges) {
  state->running = true;
  config::Settings before = config::settings_snapshot(state->settings);
  auto session = switch_space(app, *state, "b");
  ASSERT_FALSE(session);
  EXPECT_EQ(error_to_json(session.error()).dump(),
            R"({"code":"other","message":"Une synchronisation est en cours. Réessayez dans un instant."})");
  EXPECT_EQ(config::settings_snapshot(state->settings), before);
  // The flag belongs to the run in progress. A refused activation that cleared it would let a
  // second run start beside the first.
  EXPECT_TRUE(state->running.load());
  EXPECT_EQ(app.tasks_spawned.load(), 0) << "no resync after a refusal";
}

// Activating a normally moves the previous space, also a here, into the dormant list. The matching
// id must prevent that, or a would be both active and dormant and the count would be 4.
TEST_F(ActivationTest, ReconnectingTheActiveSpaceDoesNotListItTwice) {
  config::Space again = space("a", "alice");
  auto session = activate_space(app, *state, again, std::nullopt);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->spaceCount, 3u);
  EXPECT_EQ(dormant_ids(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ActivationTest, ASpaceIdWithoutUserNameIsNotKeptInDormant) {
  // The space id a stays set while the user name is gone. A dormant record needs both, so
  // activating d leaves {b, c} instead of adding an a that has no user.
  state->settings.lock()->username.reset();
  ASSERT_TRUE(activate_space(app, *state, space("d", "dora"), std::nullopt));
  EXPECT_EQ(dormant_ids(), (std::vector<std::string>{"b", "c"}));
}

// Without the rollback the next run would pair space b's folder and zone with space a's
// client and database.
TEST_F(ActivationTest, AFailedSettingsWritePutsTheSettingsBackSoTheyStayWithTheirDatabaseAndClient) {
  // A directory that is not empty takes the place of the file, so the settings cannot be written
  // under that name.
  std::filesystem::create_directories(config_dir() / "settings.json" / "blocked");
  config::Settings before = config::settings_snapshot(state->settings);
  auto session = switch_space(app, *state, "b");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), ErrorKind::Other);
  EXPECT_EQ(config::settings_snapshot(state->settings), before);
  EXPECT_FALSE(state->running.load()) << "a later activation is not refused for running";
  // With the obstacle gone the same call succeeds. This shows that the write was the cause of the
  // failure and that b is still listed as dormant, where the switch looks for it.
  std::filesystem::remove_all(config_dir() / "settings.json");
  EXPECT_TRUE(switch_space(app, *state, "b"));
}

// Unlike a switch, the space being left is not added to the end of the list: a with {b, c} becomes
// b with {c}, so the count falls from 3 to 2. Its token is deleted as well.
TEST_F(ActivationTest, DisconnectOntoTheFirstDormantSpaceDropsTheDisconnectedOne) {
  app.credential_store.entries[{"com.lodera.desktop", "a"}] = "jeton-a";
  app.credential_store.entries[{"com.lodera.desktop", "b"}] = "jeton-b";
  auto session = disconnect(app, *state);
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_EQ(session->spaceId, "b");
  EXPECT_TRUE(session->connected);
  EXPECT_EQ(session->spaceCount, 2u);
  EXPECT_EQ(dormant_ids(), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(app.credential_store.entries.contains({"com.lodera.desktop", "a"}));
  EXPECT_EQ(on_disk().spaceId, "b");
}

TEST_F(ActivationTest, DisconnectWithNoSpaceLeftKeepsTheComputersKeysAndEndsNotConnected) {
  // With no dormant space to fall back on, disconnecting empties the account fields instead of
  // activating another space.
  state->settings.lock()->dormant.clear();
  state->settings.lock()->syncRoot = dir.path() / "Lodera";
  state->settings.lock()->forcedWritable = {"/Pro"};
  *state->dav_client.lock() = webdav::build_dav_client("http://127.0.0.1:9", "alice", "t").value();
  state->status.lock()->phase = sync::SyncPhase::Idle;
  state->status.lock()->lastSync = 9;
  // Already gone from the store: the same as deleting it.
  auto session = disconnect(app, *state);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->connected);
  EXPECT_EQ(session->spaceCount, 0u);
  config::Settings now = on_disk();
  // These fields identify the account and must all be gone from the file. The folder, zone,
  // database and writable list checked below stay.
  EXPECT_FALSE(now.username || now.org || now.spaceId || now.spaceKind || now.orgId);
  EXPECT_EQ(now.syncRoot, dir.path() / "Lodera");
  EXPECT_EQ(now.syncZone, "/Zone-a");
  EXPECT_EQ(now.spaceDb, "state-a.db");
  EXPECT_EQ(now.forcedWritable, std::vector<std::string>{"/Pro"});
  // The seeded Idle phase and last sync time of 9 are both reset, so no date from the old account
  // is left on display.
  EXPECT_EQ(sync::serialize_sync_status(*state->status.lock()),
            R"({"phase":"disabled","message":null,"lastSync":null})");
  EXPECT_FALSE(state->watcher.lock()->get());
  EXPECT_TRUE(app.events().empty()) << "no status event";
}

TEST_F(ActivationTest, DisconnectWithAFailingStoreChangesNothing) {
  // Makes the credential store fail. The disconnection must report that error before it touches
  // any setting; otherwise the user would look disconnected while the token is still stored.
  app.credential_store.failure = "trousseau verrouillé";
  config::Settings before = config::settings_snapshot(state->settings);
  auto session = disconnect(app, *state);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), ErrorKind::Keychain);
  EXPECT_EQ(config::settings_snapshot(state->settings), before);
}

// A disconnection refused while a run holds `running`, or a switch whose settings cannot
// be written, leaves the active space whole: its user, its record among the spaces and
// its watched folder. Retrying the disconnection then lands on the next space.
TEST_F(ActivationTest, ARefusedOrFailedActivationLeavesTheActiveSpaceWholeAndWatched) {
  std::filesystem::create_directories(dir.path() / "Lodera");
  state->settings.lock()->syncRoot = dir.path() / "Lodera";
  sync::start_watcher(app);
  // The later checks that a watcher is still present prove something only if one was running to
  // begin with.
  ASSERT_TRUE(state->watcher.lock()->get());
  app.credential_store.entries[{"com.lodera.desktop", "a"}] = "jeton-a";
  // Taken after the sync folder is set, so each comparison below covers that folder too.
  const config::Settings before = config::settings_snapshot(state->settings);

  state->running = true;
  auto refused = disconnect(app, *state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kSyncBusyText);
  EXPECT_EQ(config::settings_snapshot(state->settings), before) << "the user fields stay until the space changes";
  EXPECT_TRUE(state->watcher.lock()->get());
  // The test plays the run in progress, so it must also end it. With the flag left on, the switch
  // below would be refused as busy and never reach the failing write.
  state->running = false;

  std::filesystem::create_directories(config_dir() / "settings.json" / "blocked");
  ASSERT_FALSE(switch_space(app, *state, "b"));
  EXPECT_EQ(config::settings_snapshot(state->settings), before);
  EXPECT_TRUE(state->watcher.lock()->get()) << "the folder is still watched";
  std::filesystem::remove_all(config_dir() / "settings.json");

  // Space b is still first in the list because neither failed attempt moved it, so the retry lands
  // there.
  auto retried = disconnect(app, *state);
  ASSERT_TRUE(retried) << retried.error().debug();
  EXPECT_EQ(retried->spaceId, "b");
  EXPECT_EQ(dormant_ids(), (std::vector<std::string>{"c"})) << "the disconnected space is dropped";
}

// Stamps are taken in the order of the changes, while the writes may arrive in any order. A write
// whose stamp is older than the last one written reports success and leaves the file alone.
TEST(SettingsWriter, AnOlderCopyNeverLandsAfterANewerOne) {
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());
  AppState state(config::Settings{}, std::nullopt, state::StateDb());
  config::Settings older;
  older.deviceName = "ancien";
  config::Settings newer;
  newer.deviceName = "nouveau";
  std::uint64_t first = state.settings_writer.stamp();
  std::uint64_t second = state.settings_writer.stamp();
  ASSERT_TRUE(state.settings_writer.write(app.known_folders(), newer, second));
  ASSERT_TRUE(state.settings_writer.write(app.known_folders(), older, first)) << "its change is already written";
  std::ifstream in(*app_config_dir(app.known_folders()) / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(config::parse_settings(text)->deviceName, "nouveau");

  // A change that fails writes nothing; a write that fails keeps the change in memory.
  state.settings.lock()->deviceName = "en mémoire";
  // The name in memory now differs from the file without having been saved. If the refused change
  // wrote anything, that name would reach the file and the text would no longer match.
  auto refused = config::update_settings(
      state, app.known_folders(), [](config::Settings&) -> Result<void> { return fail(AppError::other("non")); });
  EXPECT_FALSE(refused);
  std::ifstream again(*app_config_dir(app.known_folders()) / "settings.json");
  std::string after((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(after, text) << "a refused change writes nothing";
  // Without its known folders the app has no place for settings.json, so the change itself is
  // accepted and the write fails.
  app.folders.unavailable = true;
  auto unwritten = config::update_settings(state, app.known_folders(), [](config::Settings& s) -> Result<void> {
    s.notifications = false;
    return {};
  });
  ASSERT_FALSE(unwritten);
  // update_settings keeps the accepted change in memory after a failed write, whereas switch_space
  // puts the old settings back. Code that needs both to agree cannot rely on update_settings
  // alone.
  EXPECT_FALSE(state.settings.lock()->notifications);
}

} // namespace
} // namespace lodera::commands
