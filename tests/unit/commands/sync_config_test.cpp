// The configuration commands: when they claim `running` and empty the rows, what they
// store, and their refusals.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/activation.hpp"
#include "commands/sync_config.hpp"
#include "composition/app_state.hpp"
#include "headless_app.hpp"
#include "sync/owner.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

constexpr std::string_view kBusy =
    R"({"code":"other","message":"Une synchronisation est en cours. Réessayez dans un instant."})";

// Calls a command as the page does: a change refused because the resync started by the
// previous command still runs is tried again a moment later.
template <class Call>
auto once_free(Call call) {
  // Bounds the retries: at 20 ms a wait, about 500 attempts fit in the ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto answer = call();
    // Only the busy refusal is retried. Success or another error returns at once, and past the
    // deadline the busy error itself is returned, so the caller's assertion fails instead of the
    // test hanging.
    if (answer || answer.error() != sync_busy() || std::chrono::steady_clock::now() > deadline) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts each test with an account bound to a folder, a zone and a host, and with one row in the
// database. That row is the witness: `rows()` still being 1 means the binding was kept, 0 means
// the command emptied the table.
class SyncConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder is created without an owner marker; a test that needs one writes it itself.
    std::filesystem::create_directories(folder);
    config::Settings settings;
    settings.webdavUrl = "http://127.0.0.1:9";
    settings.username = "marie";
    settings.spaceId = "s1";
    settings.syncRoot = folder;
    settings.syncZone = "/Famille";
    auto db = state::open_state_db(dir.path() / "state.db");
    // A fatal failure in `SetUp` keeps the test body from running, so no test goes on without
    // `state`.
    ASSERT_TRUE(db);
    state = std::make_shared<AppState>(settings, webdav::build_dav_client("http://127.0.0.1:9", "marie", "t").value(),
                                       state::StateDb(std::move(*db)));
    app.manage(state);
    add_row();
  }

  void add_row() { ASSERT_TRUE(state::upsert_entry(state::state_db_handle(*state), {"/Famille/a.txt", false})); }
  std::size_t rows() { return state::read_entries(state::state_db_handle(*state)).value().size(); }
  // Used after a change that starts a resync in the background: waits for a status event, ten
  // seconds at most.
  void settle() { app.wait_for_events("sync:status", 1, std::chrono::seconds(10)); }
  // Must match the user, host, zone and token "t" given in `SetUp`; otherwise a marker written
  // from it would describe another binding.
  sync::Owner mine() { return {"marie", "http://127.0.0.1:9", "/Famille", sync::fingerprint("t")}; }

  testing::TempDir dir;
  testing::HeadlessApp app{dir.path()};
  std::filesystem::path folder = dir.path() / "Lodera";
  std::shared_ptr<AppState> state;
};

TEST_F(SyncConfigTest, TheSameFolderNeedsNoClaimAndKeepsTheRows) {
  // The marker has to be there: without it, choosing the same folder again empties the rows, as
  // the next test shows.
  ASSERT_TRUE(sync::ensure_owner_marker(folder, mine()));
  state->running = true; // a run under way does not stop a non-change
  // Appending an empty component adds a trailing separator, so "…/Lodera" and "…/Lodera/" must
  // both be recognised as the current folder.
  for (auto path : {folder, folder / ""}) {
    auto session = set_sync_root(app, *state, path, false);
    ASSERT_TRUE(session) << session.error().debug();
    EXPECT_EQ(rows(), 1u);
  }
  // The command neither claimed the flag nor released one held by somebody else, yet the settings
  // file was written.
  EXPECT_TRUE(state->running.load());
  EXPECT_TRUE(std::filesystem::exists(*app_config_dir(app.known_folders()) / "settings.json"));
}

// The rows of a folder that lost its marker make every pass refuse it; choosing it
// again, as the refusal asks, must start it afresh instead of refusing for ever.
TEST_F(SyncConfigTest, ReChoosingTheSameFolderWithoutItsMarkerOrByAdoptingItEmptiesTheRows) {
  // The path is unchanged and adoption is off, so the missing marker alone causes the fresh start.
  auto session = once_free([&] { return set_sync_root(app, *state, folder, false); });
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_EQ(rows(), 0u);
  settle();
  // Puts a row back so that the second half has something to empty. This time the marker is valid
  // and adoption alone must cause the emptying.
  add_row();
  ASSERT_TRUE(sync::ensure_owner_marker(folder, mine()));
  session = once_free([&] { return set_sync_root(app, *state, folder, true); });
  ASSERT_TRUE(session) << session.error().debug();
  EXPECT_EQ(rows(), 0u);
}

// A change of binding under a run would leave the run's pass working against rows that
// no longer describe its folder: every file would become a conflict copy.
TEST_F(SyncConfigTest, ABindingChangeIsRefusedWhileARunHoldsTheFlagAndEmptiesTheRowsOnlyAfter) {
  std::filesystem::path other = dir.path() / "Autre";
  std::filesystem::create_directories(other);
  // Setting the flag by hand plays the part of a run that lasts as long as the test wants.
  state->running = true;
  auto refused = set_sync_root(app, *state, other, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_to_json(refused.error()).dump(), kBusy);
  EXPECT_FALSE(set_sync_zone(app, *state, "/Pro"));
  EXPECT_FALSE(set_hosts(app, *state, "http://127.0.0.1:10", "http://x"));
  // Rows and all three settings are untouched, so the flag has to be claimed before anything is
  // stored or emptied.
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(state->settings.lock()->syncRoot, folder);
  EXPECT_EQ(state->settings.lock()->syncZone, "/Famille");
  EXPECT_EQ(state->settings.lock()->webdavUrl, "http://127.0.0.1:9");
  EXPECT_EQ(app.tasks_spawned.load(), 0) << "a refused change starts no resync";

  // The same call now succeeds, which shows that the flag was the only obstacle.
  state->running = false;
  auto moved = set_sync_root(app, *state, other, false);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->syncRoot, other.string());
  EXPECT_EQ(rows(), 0u);
  settle();
}

TEST_F(SyncConfigTest, AMarkedFolderOfAnotherAccountIsRefusedUnlessAdopted) {
  std::filesystem::path marked = dir.path() / "Marque";
  std::filesystem::create_directories(marked);
  ASSERT_TRUE(sync::ensure_owner_marker(marked, sync::Owner{"paul", "h", "/Z", sync::fingerprint("autre")}));
  auto refused = set_sync_root(app, *state, marked, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WrongOwner);
  // The ownership check must come before the emptying: a refused folder leaves the current rows
  // alone.
  EXPECT_EQ(rows(), 1u);

  auto adopted = set_sync_root(app, *state, marked, true);
  ASSERT_TRUE(adopted);
  // Adoption deletes the other account's marker, and with it the reason for the refusal.
  EXPECT_FALSE(std::filesystem::exists(marked / ".lodera-owner"));
  // This folder is never created by the test, so adoption also has to cope with finding no marker.
  EXPECT_TRUE(once_free([&] { return set_sync_root(app, *state, dir.path() / "SansMarque", true); }))
      << "no marker to remove is fine";
  settle();
}

TEST_F(SyncConfigTest, ZoneChangesCompareAsTextAndEmptyTheRows) {
  ASSERT_TRUE(set_sync_zone(app, *state, "/Famille"));
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(app.tasks_spawned.load(), 1) << "the stored zone still starts a resync";
  // Only a final slash is added, but the comparison is on text: "/Famille/" is a new zone, empties
  // the rows and is stored exactly as given.
  ASSERT_TRUE(once_free([&] { return set_sync_zone(app, *state, "/Famille/"); }));
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(state->settings.lock()->syncZone, "/Famille/");
  settle();
}

TEST_F(SyncConfigTest, ForcedZonesListEachZoneOnceOrNowhere) {
  // Puts "/Z" in both lists, so clearing it with `nullopt` must remove it from each and leave its
  // neighbours in place.
  state->settings.lock()->forcedWritable = {"/A", "/Z"};
  state->settings.lock()->forcedReadonly = {"/Z", "/B"};
  ASSERT_TRUE(set_zone_writable(app, *state, "/Z", std::nullopt));
  EXPECT_EQ(state->settings.lock()->forcedWritable, std::vector<std::string>{"/A"});
  EXPECT_EQ(state->settings.lock()->forcedReadonly, std::vector<std::string>{"/B"});
  ASSERT_TRUE(set_zone_writable(app, *state, "/Z", true));
  // Repeated on purpose: "/Z" must not be listed twice.
  ASSERT_TRUE(set_zone_writable(app, *state, "/Z", true));
  EXPECT_EQ(state->settings.lock()->forcedWritable, (std::vector<std::string>{"/A", "/Z"}));
  // Forcing the other way moves the zone: "/A" goes to the end of the read-only list, giving "/B",
  // "/A".
  ASSERT_TRUE(set_zone_writable(app, *state, "/A", false));
  EXPECT_EQ(state->settings.lock()->forcedReadonly, (std::vector<std::string>{"/B", "/A"}));
  EXPECT_TRUE(app.events().empty()) << "no resync";
  EXPECT_EQ(app.tasks_spawned.load(), 0) << "no resync";
}

TEST_F(SyncConfigTest, HostsLoseTrailingSlashesAndOnlyANewWebDavAddressEmptiesTheRows) {
  // Filed under the space id from `SetUp`. It differs from the client's first token "t", so seeing
  // it in the client proves a rebuild.
  app.credential_store.entries[{"com.lodera.desktop", "s1"}] = "jeton-neuf";
  // Trimmed, the first address equals the stored one, so the rows stay; the app address loses all
  // three slashes.
  auto same = set_hosts(app, *state, "http://127.0.0.1:9/", "http://app.example///");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->appUrl, "http://app.example");
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(state->dav_client.lock()->value().token, "jeton-neuf") << "the client is rebuilt anyway";

  // Port 10 instead of 9 is a real change once the slashes are gone, and the app address stays the
  // same, so the WebDAV address alone empties the rows.
  auto moved = once_free([&] { return set_hosts(app, *state, "http://127.0.0.1:10///", "http://app.example"); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->webdavUrl, "http://127.0.0.1:10");
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(state->dav_client.lock()->value().base_url, "http://127.0.0.1:10");
  settle();
}

TEST_F(SyncConfigTest, HostsWithoutAStoredTokenKeepTheFormerClient) {
  // The credential store is empty here. The call still succeeds and stores the new address, but
  // the client keeps port 9.
  auto moved = set_hosts(app, *state, "http://127.0.0.1:10", "http://app.example");
  ASSERT_TRUE(moved);
  EXPECT_EQ(state->settings.lock()->webdavUrl, "http://127.0.0.1:10");
  EXPECT_EQ(state->dav_client.lock()->value().base_url, "http://127.0.0.1:9");
  settle();
}

TEST_F(SyncConfigTest, NotificationsAndStatus) {
  auto session = set_notifications(app, *state, false);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->notifications);
  // Written straight into the shared status, which shows that the command reports the state's
  // current phase.
  state->status.lock()->phase = sync::SyncPhase::Syncing;
  EXPECT_EQ(get_sync_status(*state).phase, sync::SyncPhase::Syncing);
  ASSERT_TRUE(reveal_sync_root(app, *state));
  EXPECT_EQ(app.opener_fake.opened.size(), 1u);
}

} // namespace
} // namespace lodera::commands
