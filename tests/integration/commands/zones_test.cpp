// Listing zones against the real Apache WebDAV server and against a scripted server for
// the Allow headers a real server will not send.

#include <algorithm>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "apache_dav.hpp"
#include "commands/zones.hpp"
#include "composition/app_state.hpp"
#include "core/log.hpp"
#include "fake_service.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace lodera::commands {
namespace {

using testing::Cut;
using testing::LoopbackServer;
using testing::RawReply;
using testing::ServiceRequest;

// Gives null when no client can be built from the arguments. `url` also overwrites `webdavUrl` in
// the settings, so the client and the settings name the same server whatever the caller passed.
std::unique_ptr<AppState> state_with_client(const std::string& url, const std::string& user,
                                            const std::string& password, config::Settings settings = {}) {
  auto client = webdav::build_dav_client(url, user, password);
  if (!client) return nullptr;
  settings.webdavUrl = url;
  return std::make_unique<AppState>(std::move(settings), std::move(*client), state::StateDb());
}

TEST(ZonesOnApache, FoldersAtTheRootAreZonesAndFilesAreLeftOut) {
  auto dav = testing::ApacheDav::start();
  ASSERT_TRUE(dav.has_value()) << dav.error();
  const std::string read_only(testing::ApacheDav::kReadOnlyZone);
  (*dav)->make_dir("Famille");
  (*dav)->make_dir(read_only);
  (*dav)->put_file("Famille/acte.pdf", "pdf");
  (*dav)->put_file("lisez-moi.txt", "texte");

  config::Settings settings;
  // The forced lists hold zone paths, so the name gets its leading "/" here.
  settings.forcedWritable = {"/" + read_only};
  auto state = state_with_client((*dav)->base_url(), (*dav)->user(), (*dav)->password(), settings);
  ASSERT_NE(state, nullptr);
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());

  auto answer = list_zones(app, *state);
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  ASSERT_EQ(answer->size(), 2u) << answer->dump();
  // Keyed by path, so the test does not depend on the order in which the server lists its folders.
  std::map<std::string, nlohmann::ordered_json> by_path;
  for (const auto& zone : *answer) by_path[zone["path"].get<std::string>()] = zone;
  // Has to pass before the lookups below: `operator[]` on a missing path would insert a null value
  // and hide which zone was absent.
  ASSERT_TRUE(by_path.contains("/Famille") && by_path.contains("/" + read_only)) << answer->dump();

  // The test vault answers as the service does: PUT announced on a writable zone, not on
  // the read-only one, which only a forced entry makes writable.
  const std::string apache_allow = "OPTIONS,GET,HEAD,POST,DELETE,TRACE,PROPFIND,PROPPATCH,COPY,MOVE,LOCK,UNLOCK";
  // Comparing the dumps of ordered JSON pins the order of the keys as well as their values. The
  // header text is expected as received, with its uneven spacing: no blank after the first commas,
  // one before PUT.
  EXPECT_EQ(by_path["/Famille"].dump(), nlohmann::ordered_json({{"path", "/Famille"},
                                                                {"name", "Famille"},
                                                                {"writable", true},
                                                                {"serverWritable", true},
                                                                {"forced", false},
                                                                {"allow", apache_allow + ", PUT"}})
                                            .dump());
  // The forced entry changes `writable` only; `serverWritable` still reports what the server
  // announced, and `forced` tells the two apart.
  EXPECT_EQ(by_path["/" + read_only].dump(), nlohmann::ordered_json({{"path", "/" + read_only},
                                                                     {"name", read_only},
                                                                     {"writable", true},
                                                                     {"serverWritable", false},
                                                                     {"forced", true},
                                                                     {"allow", apache_allow}})
                                                 .dump());
}

TEST(ZonesOnApache, WrongCredentialsFailTheListing) {
  auto dav = testing::ApacheDav::start();
  ASSERT_TRUE(dav.has_value()) << dav.error();
  (*dav)->make_dir("Famille");
  // Only the password is wrong: the URL, the user and the folder are good, so the failure can come
  // from nothing but the credentials.
  auto state = state_with_client((*dav)->base_url(), (*dav)->user(), "mauvais-jeton");
  auto zones = collect_zones(*state);
  ASSERT_FALSE(zones.has_value());
  EXPECT_EQ(zones.error(), AppError::unauthorized());
}

// A scripted WebDAV server: a fixed multistatus for the root, and per zone the answer to
// OPTIONS (raw header bytes, a status, or a cut connection).
class ScriptedZones : public ::testing::Test {
protected:
  // `name` serves twice: it makes the default href, and it is what answer() compares an OPTIONS
  // target with. A zone with its own `href` is listed under that one instead.
  struct Zone {
    std::string name;
    RawReply options;
    std::string href = {}; // as written in the answer; "/{name}/" when empty
  };

  // Everything the handler reads is filled in before the server starts and stays unchanged
  // afterwards, so answer() needs the mutex for `m_seen` alone. A test calls this before list(),
  // which needs the running server.
  void serve(std::vector<Zone> zones, std::uint16_t propfind_status = 207) {
    m_zones = std::move(zones);
    std::string xml = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
    // The `collection` element is what makes an entry a folder.
    auto folder = [](const std::string& href) {
      return "<D:response><D:href>" + href +
             "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
             "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    };
    // A listing of a folder also describes the folder itself, so the root comes first here and
    // must not turn into a zone.
    xml += folder("/");
    // A plain file: its `resourcetype` is empty. It is in every scripted listing, so each test
    // also checks that files are left out.
    xml += "<D:response><D:href>/notes.txt</D:href><D:propstat><D:prop><D:resourcetype/>"
           "<D:getcontentlength>5</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
           "</D:propstat></D:response>";
    // The href goes in as it stands, neither percent-encoded nor escaped for XML. A test that
    // wants an encoded name writes the encoding itself, as in "/Zone%20A/".
    for (const auto& zone : m_zones) xml += folder(zone.href.empty() ? "/" + zone.name + "/" : zone.href);
    xml += "</D:multistatus>";
    m_multistatus = xml;
    m_propfind_status = propfind_status;
    auto server = LoopbackServer::start([this](const ServiceRequest& request) { return answer(request); });
    ASSERT_TRUE(server.has_value()) << server.error();
    m_server = std::move(*server);
  }

  // The request is noted before an answer is chosen, so one whose connection is then cut still
  // shows in seen().
  RawReply answer(const ServiceRequest& request) {
    {
      std::lock_guard guard(m_mutex);
      m_seen.push_back(request.method + " " + request.target);
    }
    if (request.method == "PROPFIND") {
      // The body is the same whatever the status: a 401 still carries the full list of folders, so
      // a listing that ignored the status would be noticed.
      return RawReply{m_propfind_status, {{"Content-Type", "application/xml; charset=utf-8"}}, m_multistatus};
    }
    for (const auto& zone : m_zones) {
      // The target is compared without decoding. A zone named "Zone A" is asked for as
      // "/Zone%20A", matches no entry here and gets the 404 below.
      if (request.method == "OPTIONS" && request.target == "/" + zone.name) return zone.options;
    }
    return RawReply{404, {}, ""};
  }

  std::vector<std::string> seen() {
    std::lock_guard guard(m_mutex);
    return m_seen;
  }

  // Each call builds its own state, which ends with the call; only the server and its record of
  // requests carry over.
  Result<std::vector<ZoneInfo>> list(config::Settings settings = {}) {
    auto state = state_with_client(m_server->base_url(), "alice", "jeton", std::move(settings));
    return collect_zones(*state);
  }

  // One header line per value: {"GET", "PUT"} sends two separate Allow headers, while {"GET, PUT"}
  // sends one.
  static RawReply allow(std::vector<std::string> values) {
    RawReply reply;
    for (auto& value : values) reply.headers.emplace_back("Allow", std::move(value));
    return reply;
  }

  std::vector<Zone> m_zones;
  std::string m_multistatus;
  std::uint16_t m_propfind_status = 207;
  std::unique_ptr<LoopbackServer> m_server;
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
};

// PUT counts only as a whole item between commas, in either case and with blanks or tabs around
// it: "get, put" is writable, "PUTX" and "PUT;x" are not. Without a usable Allow the zone is taken
// as writable.
TEST_F(ScriptedZones, AllowHeaderTable) {
  struct Expect {
    // No value and an empty value differ: a header that is there but empty (zone e) means not
    // writable, a header that is absent (zone i) means writable.
    std::optional<std::string> allow;
    bool server_writable;
  };
  // These replies carry an Allow that must not be read, since their status is an error: with "GET"
  // taken from the 403, zone j would come out as not writable.
  RawReply refused{403, {{"Allow", "GET"}}, ""};
  RawReply not_allowed{405, {}, ""};
  RawReply broken{500, {{"Allow", "PUT"}}, "erreur"};
  RawReply cut{200, {{"Allow", "GET"}}, "", Cut::BeforeAnswer};
  // In row g a byte that is not ASCII makes the whole header unusable, although PUT is in it. In
  // row h only the first of two Allow headers counts, so the PUT in the second is not seen.
  std::vector<std::pair<Zone, Expect>> table = {
      {{"a", allow({"OPTIONS, GET, PUT"})}, {"OPTIONS, GET, PUT", true}},
      {{"b", allow({"get, put"})}, {"get, put", true}},
      {{"c", allow({"GET, PUTX"})}, {"GET, PUTX", false}},
      {{"d", allow({"PUT;x"})}, {"PUT;x", false}},
      {{"e", allow({""})}, {"", false}},
      {{"f", allow({"GET,\tPUT"})}, {"GET,\tPUT", true}},
      {{"g", allow({"GET, PUT, caf\xC3\xA9"})}, {std::nullopt, true}},
      {{"h", allow({"GET", "PUT"})}, {"GET", false}},
      {{"i", RawReply{}}, {std::nullopt, true}},
      {{"j", refused}, {std::nullopt, true}},
      {{"k", not_allowed}, {std::nullopt, true}},
      {{"l", broken}, {std::nullopt, true}},
      {{"m", cut}, {std::nullopt, true}},
  };
  std::vector<Zone> zones;
  for (const auto& row : table) zones.push_back(row.first);
  serve(zones);
  testing::LogCapture captured;
  auto listed = list();

  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  // Asserted before the loop, which uses the same index in both lists.
  ASSERT_EQ(listed->size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& zone = (*listed)[i];
    const auto& expect = table[i].second;
    EXPECT_EQ(zone.path, "/" + table[i].first.name);
    EXPECT_EQ(zone.allow, expect.allow) << zone.path;
    EXPECT_EQ(zone.serverWritable, expect.server_writable) << zone.path;
    // With no forced lists, `writable` simply follows the server.
    EXPECT_EQ(zone.writable, expect.server_writable) << zone.path;
    EXPECT_FALSE(zone.forced);
  }
  // The file at the root is never probed; the zones are probed one by one, in order,
  // each once (the cut zone's request is not sent again on a fresh connection).
  auto requests = seen();
  std::vector<std::string> expected = {"PROPFIND /"};
  for (const auto& row : table) expected.push_back("OPTIONS /" + row.first.name);
  EXPECT_EQ(requests, expected);
  auto lines = captured.lines();
  auto has = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("[lodera_desktop_lib::commands][INFO] zone /a — Allow: OPTIONS, GET, PUT"));
  // The newline in the searched text shows that nothing follows the colon for an empty header,
  // unlike the wording used when there is none.
  EXPECT_TRUE(has("zone /e — Allow: \n"));
  EXPECT_TRUE(has("zone /i — Allow: (aucun en-tête)"));
}

// The first nine entries are dropped and the last four kept. The name is judged after decoding:
// "%2e%2e" is "..", and "a%2Fb" holds a slash. An absolute URL counts by its path alone, and
// "..cache" is an ordinary name, as only a whole "." or ".." is refused.
TEST_F(ScriptedZones, OnlyFoldersThatAreOneCleanNameUnderTheRootAreZones) {
  // Anything else would be probed as another resource than the one listed, and offered
  // as a zone the mirror would then walk out of.
  serve({{"../../etc", allow({"PUT"})},
         {"", allow({"PUT"}), "/a/../../../b/"},
         {"", allow({"PUT"}), "%2e%2e/%2e%2e/c/"},
         {"", allow({"PUT"}), "/%2e%2e/"},
         {"", allow({"PUT"}), "/./"},
         {"", allow({"PUT"}), "/deux/niveaux/"},
         {"", allow({"PUT"}), "/a%2Fb/"},
         {"", allow({"PUT"}), "/nul%00/"},
         {"", allow({"PUT"}), "/mal%FFcode/"},
         {"Propre", allow({"PUT"}), "http://ailleurs.example/Propre/"},
         {"Zone A", allow({"GET"}), "/Zone%20A/"},
         {"..cache", allow({"PUT"})},
         {"z\n[2026-01-01][00:00:00][lodera_desktop_lib::sync][ERROR] faux", allow({"PUT"}),
          "/z%0A[2026-01-01][00:00:00][lodera_desktop_lib::sync][ERROR]%20faux/"}});
  testing::LogCapture captured;
  auto listed = list();
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  std::vector<std::string> paths;
  for (const auto& zone : *listed) paths.push_back(zone.path);
  // The path keeps the real newline; only the log writes it differently.
  const std::string forged = "/z\n[2026-01-01][00:00:00][lodera_desktop_lib::sync][ERROR] faux";
  EXPECT_EQ(paths, (std::vector<std::string>{"/Propre", "/Zone A", "/..cache", forged}));
  std::vector<std::string> probed;
  for (const auto& request : seen())
    if (request.starts_with("OPTIONS ")) probed.push_back(request);
  // The probe's target is encoded afresh from the decoded name, not copied from the href: the
  // brackets stood bare in the listing and come out here as %5B and %5D.
  EXPECT_EQ(probed, (std::vector<std::string>{"OPTIONS /Propre", "OPTIONS /Zone%20A", "OPTIONS /..cache",
                                              "OPTIONS /z%0A%5B2026-01-01%5D%5B00:00:00%5D%5B"
                                              "lodera_desktop_lib::sync%5D%5BERROR%5D%20faux"}));
  // The server's newline is written out: its zone's record stays one line.
  auto lines = captured.lines();
  // One line for the PROPFIND and two for each of the four zones: 1 + 4 × 2 = 9.
  ASSERT_EQ(lines.size(), 9u); // the PROPFIND, then per zone its OPTIONS and its own line
  for (const auto& line : lines) EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(lines.back().find("[INFO] zone /z\\n[2026-01-01][00:00:00][lodera_desktop_lib::sync][ERROR] faux — Allow:"),
            std::string::npos)
      << lines.back();
}

TEST_F(ScriptedZones, ForcedListsOverrideTheServer) {
  serve({{"both", allow({"GET, PUT"})},
         {"forced", allow({"GET"})},
         {"slash", allow({"GET"})},
         {"plain", allow({"GET"})}});
  config::Settings settings;
  settings.forcedWritable = {"/both", "/forced", "/slash/"};
  settings.forcedReadonly = {"/both"};
  auto listed = list(settings);
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  ASSERT_EQ(listed->size(), 4u);
  // After path and name come `writable`, `serverWritable` and `forced`. With the zone in both
  // lists read-only wins, even against a server that allows PUT.
  EXPECT_EQ((*listed)[0], (ZoneInfo{"/both", "both", false, true, true, "GET, PUT"}));
  EXPECT_EQ((*listed)[1], (ZoneInfo{"/forced", "forced", true, false, true, "GET"}));
  // The lists compare the exact text: a trailing "/" does not name the zone.
  EXPECT_EQ((*listed)[2], (ZoneInfo{"/slash", "slash", false, false, false, "GET"}));
  EXPECT_EQ((*listed)[3], (ZoneInfo{"/plain", "plain", false, false, false, "GET"}));
}

TEST_F(ScriptedZones, AFailingPropfindFailsTheListingBeforeAnyProbe) {
  serve({{"a", allow({"PUT"})}}, 401);
  auto listed = list();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), AppError::unauthorized());
  // The 401's body lists zone "a" all the same, yet no OPTIONS follows.
  EXPECT_EQ(seen(), std::vector<std::string>{"PROPFIND /"});
}

// The multistatus still holds the root and the file, so an empty list is a success here and not a
// sign of an empty answer.
TEST_F(ScriptedZones, ARootWithoutFoldersGivesAnEmptyList) {
  serve({});
  auto listed = list();
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  EXPECT_TRUE(listed->empty());
}

} // namespace
} // namespace lodera::commands
