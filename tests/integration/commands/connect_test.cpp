// Connecting an account against a real Apache store and the fake service: the proof of
// the token, the space the service names, the key, the stored token and the activation.

#include <gtest/gtest.h>

#include "apache_dav.hpp"
#include "commands/connect.hpp"
#include "composition/app_state.hpp"
#include "fake_service.hpp"
#include "headless_app.hpp"
#include "sync/owner.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

// Runs `connect_with_token` against a real Apache store and the fake service, then inspects the
// returned session, the credential store and the settings. Both servers accept the same token,
// because the service is started with Apache's password. The app and the tests share one
// `AppState`, so what a connection changes is visible here directly.
class ConnectTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = testing::ApacheDav::start();
    ASSERT_TRUE(started) << started.error();
    dav = std::move(*started);
    // Apache has to be running first, as its password is what the service is given.
    auto service_started = testing::FakeService::start(dav->password());
    ASSERT_TRUE(service_started) << service_started.error();
    service = std::move(*service_started);
    config::Settings settings;
    settings.webdavUrl = dav->base_url();
    settings.appUrl = service->base_url();
    settings.deviceName = "Poste";
    // Starts with no space and no client, so an activated space can only come from the call under
    // test.
    state = std::make_shared<AppState>(settings, std::nullopt, state::StateDb());
    app.manage(state);
  }
  // Gives a `sync:status` event up to five seconds while the app and both servers still exist,
  // since members are destroyed only after this.
  void TearDown() override { app.wait_for_events("sync:status", 1, std::chrono::seconds(5)); }

  // A missing entry gives an empty string, so a comparison with a real token fails plainly.
  std::string stored(const std::string& key) {
    auto found = app.credential_store.entries.find({"com.lodera.desktop", key});
    return found == app.credential_store.entries.end() ? std::string() : found->second;
  }

  std::unique_ptr<testing::ApacheDav> dav;
  std::unique_ptr<testing::FakeService> service;
  testing::TempDir dir;
  // Declared after `dir`, whose path it takes, and therefore destroyed before it.
  testing::HeadlessApp app{dir.path()};
  std::shared_ptr<AppState> state;
};

TEST_F(ConnectTest, ATrimmedTokenIsProvedStoredUnderTheSpaceKeyAndActivated) {
  // The padding includes a no-break space, so trimming must go beyond ASCII blanks.
  auto session = connect_with_token(app, *state, " alice\t", "\u00a0s3cret-token\n");
  ASSERT_TRUE(session) << session.error().debug();
  std::string key = space_key(service->base_url(), "alice", "org-fake-01");
  // The key joins address, user and organisation with bars. It uses the trimmed "alice", so stray
  // blanks cannot create a second space.
  EXPECT_EQ(key, sync::fingerprint(service->base_url() + "|alice|org-fake-01"));
  EXPECT_EQ(session->spaceId, key);
  EXPECT_TRUE(session->connected);
  EXPECT_EQ(session->org, "Famille Martin");
  EXPECT_EQ(session->spaceKind, config::SpaceKind::Family);
  EXPECT_EQ(stored(key), "s3cret-token");
  EXPECT_EQ(state->settings.lock()->spaceDb, "state-" + key + ".db");
  EXPECT_EQ(state->settings.lock()->orgId, "org-fake-01");

  // Found again: the folder and zone stay, nothing is listed twice.
  state->settings.lock()->syncZone = "/Famille";
  // The same three parts give the same key, so the existing space is updated: its zone survives
  // and the count stays at 1.
  auto again = connect_with_token(app, *state, "alice", "s3cret-token");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->spaceId, key);
  EXPECT_EQ(again->syncZone, "/Famille");
  EXPECT_EQ(again->spaceCount, 1u);
}

TEST_F(ConnectTest, ARefusedTokenStoresNothing) {
  auto session = connect_with_token(app, *state, "alice", "pas-le-bon");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), AppError::unauthorized());
  EXPECT_TRUE(app.credential_store.entries.empty());
  EXPECT_FALSE(state->settings.lock()->spaceId);
  // Each pair leaves one field empty after trimming, the second through an ideographic space.
  for (auto [user, token] : {std::pair{"  ", "t"}, std::pair{"alice", " \t\u3000"}}) {
    auto empty = connect_with_token(app, *state, user, token);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Renseignez votre e-mail et votre jeton.");
  }
}

TEST_F(ConnectTest, WithoutTheServicesAnswerTheKeyComesFromTheToken) {
  // A 404 leaves the organisation unknown without failing the connection.
  service->script("space", testing::ActionScript{.status = 404, .body = "{}"});
  auto session = connect_with_token(app, *state, "alice", "s3cret-token");
  ASSERT_TRUE(session) << session.error().debug();
  // The token takes the organisation's place in the key, so another token would give another
  // space.
  EXPECT_EQ(session->spaceId, space_key(service->base_url(), "alice", "s3cret-token"));
  EXPECT_FALSE(session->spaceKind);
  EXPECT_FALSE(session->org);
}

} // namespace
} // namespace lodera::commands
