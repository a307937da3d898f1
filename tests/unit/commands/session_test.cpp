/*
 * Checks what the session commands report about an account: the snapshot, its JSON text and the
 * list of spaces. Settings built by two helper functions go into an `AppState` that the fixture
 * registers with a headless app. From there a test either reads the state directly with
 * `session_snapshot` or sends a command name through the dispatcher and compares the JSON that
 * comes back. Whether the account counts as connected depends on the client in the state, while
 * the other session fields are filled from the settings.
 */
#include <gtest/gtest.h>

#include <optional>

#include "commands/dispatcher.hpp"
#include "commands/session.hpp"
#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "headless_app.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

// Every varying field derives from the id: "b" gives org "Atelier b", user "user-b" and database
// "state-b.db". `orgId`, `syncRoot` and `syncZone` are left unset, and the list of spaces must
// then write them as null.
config::Space dormant_space(std::string id) {
  config::Space space;
  space.id = id;
  space.kind = config::SpaceKind::Business;
  space.org = "Atelier " + id;
  space.username = "user-" + id;
  space.webdavUrl = "https://dav.example";
  space.appUrl = "https://app.example";
  space.db = "state-" + id + ".db";
  return space;
}

// A complete active space: it needs both `username` and `spaceId`, and tests drop one or the other
// to make it vanish. `spaceDb` stays unset so that the fallback database name shows.
// `forcedWritable` is deliberately out of alphabetical order, so a list that got sorted on the way
// would fail the comparisons.
config::Settings account_settings() {
  config::Settings s = config::default_settings();
  s.webdavUrl = "https://dav.example";
  s.appUrl = "https://app.example";
  s.deviceName = "Poste \"salon\"";
  s.username = "marie";
  s.org = "Famille Dupont";
  s.orgId = "o-1";
  s.spaceId = "s-1";
  s.spaceKind = config::SpaceKind::Family;
  s.syncRoot = std::filesystem::path("/home/marie/Coffre");
  s.syncZone = "/Maison";
  s.forcedWritable = {"/B", "/A"};
  s.notifications = false;
  return s;
}

// Puts one `AppState` in the app and keeps a shared pointer to it, so a direct snapshot and a
// dispatched command look at the same object. `connected` only decides whether a client exists; it
// changes nothing in the settings.
struct Fixture {
  explicit Fixture(config::Settings settings, bool connected = false) : app(dir.path()) {
    std::optional<webdav::DavClient> client;
    if (connected) client = webdav::DavClient{};
    state = std::make_shared<AppState>(std::move(settings), std::move(client), state::StateDb());
    app.manage(state);
  }
  // Calls a synchronous command through the dispatcher; answers {resolved, json}.
  std::pair<bool, std::string> call(std::string_view name) {
    std::optional<std::pair<bool, std::string>> got;
    // The callback fills a local variable, so this suits only commands that answer before
    // `invoke_handler` returns. If no answer came, the check below fails and the caller gets
    // {false, ""} instead of reading an empty optional.
    invoke_handler(app, name, "{}", [&](Outcome o, std::string json) { got.emplace(o == Outcome::Resolved, json); });
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::pair{false, std::string()});
  }
  // Must stay above `app`: members are built in declaration order, and `app` takes its path from
  // this directory.
  testing::TempDir dir;
  testing::HeadlessApp app;
  std::shared_ptr<AppState> state;
};

TEST(SessionInfoJson, KeysInOrderCompactWithNulls) {
  SessionInfo info;
  info.connected = true;
  info.username = "marie";
  info.webdavUrl = "https://dav.example";
  info.appUrl = "https://app.example";
  info.deviceName = "Poste \"salon\"";
  info.syncZone = "/Maison";
  info.notifications = false;
  info.spaceId = "s-1";
  info.spaceKind = config::SpaceKind::Family;
  info.spaceCount = 3;
  // The whole text is compared, which pins key order, the absence of spaces, the escaped quotes in
  // the device name, and null for `org` and `syncRoot`, which were never set.
  EXPECT_EQ(write_session_info(info),
            R"({"connected":true,"username":"marie","org":null,"webdavUrl":"https://dav.example",)"
            R"("appUrl":"https://app.example","deviceName":"Poste \"salon\"","syncRoot":null,"syncZone":"/Maison",)"
            R"("notifications":false,"spaceId":"s-1","spaceKind":"family","spaceCount":3})");
  info.spaceKind = config::SpaceKind::Business;
  EXPECT_NE(write_session_info(info).find(R"("spaceKind":"business")"), std::string::npos);
  // An absent kind must keep its key with a null value; dropping the key would fail here.
  info.spaceKind.reset();
  EXPECT_NE(write_session_info(info).find(R"("spaceKind":null)"), std::string::npos);
}

TEST(SessionSnapshot, NoAccount) {
  config::Settings s = config::default_settings();
  Fixture f(s);
  const SessionInfo info = session_snapshot(*f.state);
  EXPECT_FALSE(info.connected);
  EXPECT_EQ(info.username, std::nullopt);
  EXPECT_EQ(info.org, std::nullopt);
  EXPECT_EQ(info.spaceId, std::nullopt);
  EXPECT_EQ(info.spaceKind, std::nullopt);
  EXPECT_EQ(info.spaceCount, 0u);
  // Having no account is not an error for the command: it resolves, with an empty array.
  EXPECT_EQ(f.call("list_spaces"), (std::pair<bool, std::string>{true, "[]"}));
}

TEST(SessionSnapshot, ConnectedComesFromTheClientNotTheSettings) {
  // Both fixtures get identical settings, so the client is the only possible cause of the
  // different `connected` value. Account fields are still reported without a client.
  Fixture without(account_settings(), false);
  const SessionInfo a = session_snapshot(*without.state);
  EXPECT_FALSE(a.connected);
  EXPECT_EQ(a.username, "marie");
  EXPECT_EQ(a.spaceId, "s-1");
  EXPECT_EQ(a.syncRoot, "/home/marie/Coffre");

  Fixture with(account_settings(), true);
  EXPECT_TRUE(session_snapshot(*with.state).connected);
  auto [ok, json] = with.call("get_session");
  EXPECT_TRUE(ok);
  // The command must add nothing of its own: its answer is exactly the snapshot passed through the
  // writer.
  EXPECT_EQ(json, write_session_info(session_snapshot(*with.state)));
}

TEST(Spaces, ActiveFirstThenDormantInStoredOrder) {
  config::Settings s = account_settings();
  // Stored as "b" then "a", so that sorting by id would be noticed.
  s.dormant = {dormant_space("b"), dormant_space("a")};
  const auto spaces = config::collect_spaces(s);
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(spaces[0].id, "s-1");
  EXPECT_EQ(spaces[0].db, "state.db"); // no spaceDb
  EXPECT_EQ(spaces[0].forcedWritable, (std::vector<std::string>{"/B", "/A"}));
  EXPECT_EQ(spaces[1].id, "b");
  EXPECT_EQ(spaces[2].id, "a");

  Fixture f(s);
  // One active space plus two dormant ones gives 3.
  EXPECT_EQ(session_snapshot(*f.state).spaceCount, 3u);
  auto [ok, json] = f.call("list_spaces");
  ASSERT_TRUE(ok);
  // The text stops inside the second object, which is enough to prove that "b" directly follows
  // the active space.
  EXPECT_TRUE(json.starts_with(
      R"([{"id":"s-1","kind":"family","org":"Famille Dupont","orgId":"o-1","username":"marie",)"
      R"("webdavUrl":"https://dav.example","appUrl":"https://app.example","syncRoot":"/home/marie/Coffre",)"
      R"("syncZone":"/Maison","forcedWritable":["/B","/A"],"forcedReadonly":[],"db":"state.db"},{"id":"b",)"))
      << json;
  // The pattern ends with the closing bracket of the array, so it also proves that "a" comes last.
  EXPECT_NE(json.find(R"({"id":"a","kind":"business","org":"Atelier a","orgId":null,"username":"user-a",)"
                      R"("webdavUrl":"https://dav.example","appUrl":"https://app.example","syncRoot":null,)"
                      R"("syncZone":null,"forcedWritable":[],"forcedReadonly":[],"db":"state-a.db"}])"),
            std::string::npos)
      << json;
}

TEST(Spaces, AnIdAloneOrAUserAloneMakesNoActiveSpace) {
  // Pass 0 removes the user and keeps the id, pass 1 does the reverse. Either way only the dormant
  // space is left in the list, so its size is 1 and not 2.
  for (int which = 0; which < 2; ++which) {
    config::Settings s = account_settings();
    if (which == 0)
      s.username.reset();
    else
      s.spaceId.reset();
    s.dormant = {dormant_space("d")};
    EXPECT_EQ(config::active_space_record(s), std::nullopt);
    const auto spaces = config::collect_spaces(s);
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0].id, "d");
  }
  config::Settings s = account_settings();
  // A stored `spaceDb` replaces the default "state.db".
  s.spaceDb = "state-s-1.db";
  EXPECT_EQ(config::active_space_record(s)->db, "state-s-1.db");
}

TEST(Spaces, AFolderPathThatIsNotUtf8) {
  config::Settings s = account_settings();
  // The literal is split because a hex escape takes in every hex digit that follows: the "d" of
  // "dossier" would otherwise become part of it.
  s.syncRoot = std::filesystem::path("/home/marie/\xff"
                                     "dossier");
  Fixture f(s);
  // The session shows it with a replacement character ...
  EXPECT_EQ(session_snapshot(*f.state).syncRoot, "/home/marie/\xEF\xBF\xBD"
                                                 "dossier");
  auto [ok, json] = f.call("get_session");
  EXPECT_TRUE(ok);
  EXPECT_NE(json.find("\"syncRoot\":\"/home/marie/\xEF\xBF\xBD"
                      "dossier\""),
            std::string::npos);
  // ... but the list of spaces cannot be written and is refused by the bridge's own text.
  EXPECT_EQ(f.call("list_spaces"),
            (std::pair<bool, std::string>{false, R"("JSON error: path contains invalid UTF-8 characters")"}));

  // Same for a dormant space's folder.
  config::Settings d = config::default_settings();
  // With no account there is no active space, so the refusal can come only from the dormant
  // folder's path.
  d.dormant = {dormant_space("x")};
  d.dormant[0].syncRoot = std::filesystem::path("/\xfe");
  Fixture g(d);
  EXPECT_FALSE(g.call("list_spaces").first);
}

} // namespace
} // namespace lodera::commands
