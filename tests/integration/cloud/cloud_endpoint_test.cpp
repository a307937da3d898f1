// The endpoint client against the loopback fake of the service.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "core/log.hpp"
#include "fake_service.hpp"
#include "log_capture.hpp"

namespace lodera::cloud {
namespace {

using testing::ActionScript;
using testing::FakeService;

class CloudEndpointTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = FakeService::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    service = std::move(*started);
    captured = std::make_unique<testing::LogCapture>();
    auto built = build_cloud_client(service->base_url() + "/", FakeService::kDefaultToken);
    ASSERT_TRUE(built.has_value());
    client = std::move(*built);
  }
  void TearDown() override { captured.reset(); }

  std::string endpoint() const { return service->base_url() + "/api/drive/desktop"; }

  std::unique_ptr<FakeService> service;
  std::unique_ptr<testing::LogCapture> captured;
  CloudClient client;
};

TEST_F(CloudEndpointTest, EveryActionReadsItsRecord) {
  auto space = post_action<SpaceInfo>(client, action_body("space"));
  ASSERT_TRUE(space.has_value()) << space.error().debug();
  EXPECT_EQ(space->kind, "family");

  auto processing = post_action<ProcessingList>(client, action_body("processing"));
  ASSERT_TRUE(processing.has_value());
  EXPECT_EQ(processing->processing.at(0).bytes, 48213u);

  auto storage = post_action<Storage>(client, action_body("storage"));
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->quotaBytes, std::optional<std::uint64_t>(10737418240u));

  auto devices = post_action<Devices>(client, action_body("devices"));
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->devices.at(0).current);

  auto guides = post_action<Guides>(client, action_body("guides"));
  ASSERT_TRUE(guides.has_value());
  auto guide_body = action_body("guide");
  guide_body["slug"] = "bien-demarrer";
  auto guide = post_action<Guide>(client, guide_body);
  ASSERT_TRUE(guide.has_value());
  EXPECT_EQ(guide->slug, "bien-demarrer");

  auto links_body = action_body("links");
  links_body["path"] = "/Famille/acte.pdf";
  auto links = post_action<Links>(client, links_body);
  ASSERT_TRUE(links.has_value());
  EXPECT_TRUE(links->links.empty());

  auto share = post_action<NewShare>(
      client,
      share_body("/Famille/acte.pdf", {ShareScope::external, ShareLevel::download, 7u, "secret-partage", true}));
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(share->filename, "acte.pdf");

  auto revoke = action_body("revokeDevice");
  revoke["id"] = "dev-1";
  EXPECT_TRUE(post_action_unit(client, revoke).has_value());
  auto revoke_link = action_body("revokeLink");
  revoke_link["id"] = "l1";
  EXPECT_TRUE(post_action_unit(client, revoke_link).has_value());

  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/drive/desktop");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + FakeService::kDefaultToken);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "LoderaDesktop/0.2.0");
  }
  EXPECT_EQ(requests[0].body, R"({"action":"space"})");
  EXPECT_EQ(requests[7].body, R"({"action":"share","expiryDays":7,"level":"download","password":"secret-partage",)"
                              R"("path":"/Famille/acte.pdf","requireEmail":true,"scope":"external"})");
  EXPECT_EQ(requests[8].body, R"({"action":"revokeDevice","id":"dev-1"})");

  // One line per answered request; no token, password or body in any of them.
  auto lines = captured->lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[0].find("[lodera_desktop_lib::cloud][INFO] POST " + endpoint() + " [space] → 200 OK"),
            std::string::npos)
      << lines[0];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(FakeService::kDefaultToken), std::string::npos);
    EXPECT_EQ(line.find("secret-partage"), std::string::npos);
    EXPECT_EQ(line.find("acte.pdf"), std::string::npos);
  }
}

TEST_F(CloudEndpointTest, FailingStatusesAreLoggedThenMappedWithoutReadingTheBody) {
  struct Case {
    std::uint16_t status;
    std::string body;
    AppError expected;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {401, "not json at all", AppError::unauthorized(), "401 Unauthorized"},
      {403, "{", AppError::read_only(), "403 Forbidden"},
      {404, "", AppError::not_found(), "404 Not Found"},
      {507, "\xff\xfe", AppError::quota_exceeded(), "507 Insufficient Storage"},
      {500, "<html>erreur</html>", AppError::http(500), "500 Internal Server Error"},
      {599, "{}", AppError::http(599), "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    service->script("devices", ActionScript{c.status, c.body});
    auto devices = post_action<Devices>(client, action_body("devices"));
    ASSERT_FALSE(devices.has_value()) << c.status;
    EXPECT_EQ(devices.error(), c.expected) << c.status;
    EXPECT_NE(captured->lines().back().find("POST " + endpoint() + " [devices] → " + c.logged), std::string::npos)
        << captured->lines().back();
  }
}

TEST_F(CloudEndpointTest, UnreadableAnswersAreProtocolErrors) {
  const std::string unreadable =
      "Réponse WebDAV illisible : réponse de « devices » illisible : error decoding response body";
  const std::vector<std::string> bodies = {
      "",
      "   ",
      "pas du json",
      R"({"devices":[]} trailing)",
      "\xEF\xBB\xBF{\"devices\":[]}",
      R"({"devices":[],"devices":[]})",
      R"({"devices":[{"id":"d"}]})",
      R"({"devices":[{"id":"d","current":true,"createdAt":1.0}]})",
      R"({"other":[]})",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& body : bodies) {
    service->script("devices", ActionScript{200, body});
    auto devices = post_action<Devices>(client, action_body("devices"));
    ASSERT_FALSE(devices.has_value()) << body;
    EXPECT_EQ(devices.error().kind(), ErrorKind::Protocol) << body;
    EXPECT_EQ(devices.error().message(), unreadable) << body;
  }
}

TEST_F(CloudEndpointTest, UnitAnswersTakeAnyValueButNotAnEmptyBody) {
  auto body = action_body("revokeDevice");
  body["id"] = "dev-9";
  for (std::string answer : {"{}", "null", "true", "[1,{\"a\":2}]", " 12 "}) {
    service->script("revokeDevice", ActionScript{200, answer});
    EXPECT_TRUE(post_action_unit(client, body).has_value()) << answer;
  }
  for (std::uint16_t status : {200, 204}) {
    service->script("revokeDevice", ActionScript{status, ""});
    auto unit = post_action_unit(client, body);
    ASSERT_FALSE(unit.has_value());
    EXPECT_EQ(unit.error(), AppError::protocol("réponse de « revokeDevice » illisible : error decoding response body"));
  }
  service->script("revokeDevice", ActionScript{200, "{} {}"});
  EXPECT_FALSE(post_action_unit(client, body).has_value());
}

TEST_F(CloudEndpointTest, ABodyWithoutAStringActionIsLoggedWithAQuestionMark) {
  ActionBody body = ActionBody::object();
  body["action"] = 5;
  auto answer = post_action_unit(client, body);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), AppError::http(400)); // the fake refuses it
  EXPECT_NE(captured->lines().back().find(" [?] → 400 Bad Request"), std::string::npos) << captured->lines().back();
}

TEST_F(CloudEndpointTest, TransportFailuresAreNetworkWithoutALogLine) {
  service->script("storage", ActionScript{200, "{}", "application/json", ActionScript::Cut::BeforeAnswer});
  auto cut = post_action<Storage>(client, action_body("storage"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(captured->lines().empty());

  // A body that breaks off after the head: the answer came, so it is logged, and the
  // body cannot be read.
  service->script("storage", ActionScript{200, R"({"usedBytes":12345678,"quotaBytes":null})", "application/json",
                                          ActionScript::Cut::DuringBody});
  auto half = post_action<Storage>(client, action_body("storage"));
  ASSERT_FALSE(half.has_value());
  // Named as the HTTP layer names a body that breaks off, not as a decoding fault.
  EXPECT_EQ(half.error(), AppError::protocol("réponse de « storage » illisible : request or response body error "
                                             "for url (" +
                                             service->base_url() + "/api/drive/desktop)"));
  EXPECT_EQ(captured->lines().size(), 1u);

  // Nothing listens there any more.
  std::string closed_url = service->base_url();
  service.reset();
  auto gone = build_cloud_client(closed_url, "t");
  auto refused = post_action<Storage>(*gone, action_body("storage"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::network("error sending request for url (" + closed_url + "/api/drive/desktop)"));
}

TEST_F(CloudEndpointTest, ATokenWithAControlCharacterIsNeverSent) {
  auto bad = build_cloud_client(service->base_url(), "jeton\r\nX-Injecte: 1");
  ASSERT_TRUE(bad.has_value());
  auto answer = post_action<Storage>(*bad, action_body("storage"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(answer.error().text().starts_with("builder error")) << answer.error().text();
  EXPECT_EQ(answer.error().text().find("jeton"), std::string::npos);
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(captured->lines().empty());
}

TEST_F(CloudEndpointTest, AWrongTokenIsRefusedByTheService) {
  auto other = build_cloud_client(service->base_url(), "un-autre-jeton");
  auto answer = post_action<Storage>(*other, action_body("storage"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), AppError::unauthorized());
}

} // namespace
} // namespace lodera::cloud
