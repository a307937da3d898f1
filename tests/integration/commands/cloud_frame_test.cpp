// The frame the nine cloud commands share, called through the dispatcher against the
// loopback fake of the service.

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cloud/client.hpp"
#include "cloud_support.hpp"

namespace lodera::testing {
namespace {

// The nine commands with valid arguments, the body each sends and its answer to the
// fake's own records.
struct CommandCase {
  std::string name;
  std::string args;
  std::string action;
  std::string body;
  std::string answer; // "{base}" stands for the fake's address
};

std::vector<CommandCase> nine_commands() {
  return {
      {"list_processing", "{}", "processing", R"({"action":"processing"})",
       R"([{"id":"p1","name":"facture.pdf","bytes":48213,"stage":"ocr","since":1765000000}])"},
      {"get_storage", R"({"ignored":true})", "storage", R"({"action":"storage"})",
       R"({"usedBytes":1048576,"quotaBytes":10737418240})"},
      {"list_devices", "{}", "devices", R"({"action":"devices"})",
       R"([{"id":"dev-1","label":"Poste de travail","createdAt":1765000000,"lastUsedAt":1765100000,)"
       R"("revokedAt":null,"current":true}])"},
      {"revoke_device", R"({"id":"dev-1"})", "revokeDevice", R"({"action":"revokeDevice","id":"dev-1"})", "null"},
      {"list_guides", "{}", "guides", R"({"action":"guides"})",
       R"([{"slug":"bien-demarrer","title":"Bien démarrer","subtitle":null,"category":"essentiel"}])"},
      {"get_guide", R"({"slug":"bien-demarrer"})", "guide", R"({"action":"guide","slug":"bien-demarrer"})",
       R"({"slug":"bien-demarrer","title":"Bien démarrer","subtitle":null,"content":"Rangez vos papiers dans le coffre."})"},
      {"share_file",
       R"({"path":"/Famille/acte.pdf","options":{"scope":"external","level":"download","requireEmail":false}})",
       "share",
       R"({"action":"share","expiryDays":null,"level":"download","password":null,"path":"/Famille/acte.pdf",)"
       R"("requireEmail":false,"scope":"external"})",
       R"({"url":"{base}/s/partage-1","filename":"acte.pdf"})"},
      {"list_share_links", R"({"path":" /Famille/acte.pdf "})", "links",
       R"({"action":"links","path":" /Famille/acte.pdf "})", "[]"},
      {"revoke_share_link", R"({"id":""})", "revokeLink", R"({"action":"revokeLink","id":""})", "null"},
  };
}

std::string with_base(std::string text, const std::string& base) {
  for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}")) text.replace(at, 6, base);
  return text;
}

class CloudFrame : public ConnectedSpace {};

TEST_F(CloudFrame, EachCommandSendsItsBodyOnceAndAnswersTheRecord) {
  const std::regex line_form(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[lodera_desktop_lib::cloud\]\[INFO\] )"
                             R"(POST (\S+) \[(\w+)\] → 200 OK\n?$)");
  for (const auto& c : nine_commands()) {
    captured->clear();
    auto before = service->requests().size();
    auto got = call(c.name, c.args);
    EXPECT_EQ(got.answers, 1u) << c.name;
    EXPECT_TRUE(got.resolved()) << c.name << ": " << got.json;
    EXPECT_EQ(got.json, with_base(c.answer, service->base_url())) << c.name;

    auto requests = service->requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const auto& request = requests.back();
    EXPECT_EQ(request.body, c.body) << c.name;
    EXPECT_TRUE(request.raw.starts_with("POST /api/drive/desktop HTTP/1.1\r\n")) << request.raw;
    EXPECT_TRUE(request.raw.ends_with("\r\n\r\n" + c.body)) << request.raw;
    EXPECT_EQ(request.header("Authorization"), "Bearer " + FakeService::kDefaultToken);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "LoderaDesktop/0.2.0");

    auto lines = captured->lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[0], parts, line_form)) << lines[0];
    EXPECT_EQ(parts[1], endpoint());
    EXPECT_EQ(parts[2], c.action);
  }
}

TEST_F(CloudFrame, FailuresBeforeTheRequestSendNothingAndLogNothing) {
  struct Setup {
    std::string what;
    std::function<void(AppState&, MemoryCredentialStore&)> apply;
    std::string expected;
  };
  const std::vector<Setup> setups = {
      {"no space id", [](AppState& s, MemoryCredentialStore&) { s.settings.lock()->spaceId.reset(); },
       error_json("not_connected", "Aucun compte connecté.")},
      {"no token", [](AppState&, MemoryCredentialStore& store) { store.entries.clear(); },
       error_json("not_connected", "Aucun compte connecté.")},
      {"token under another space",
       [](AppState& s, MemoryCredentialStore&) { s.settings.lock()->spaceId = "fedcba9876543210"; },
       error_json("not_connected", "Aucun compte connecté.")},
      {"store failing",
       [](AppState&, MemoryCredentialStore& store) { store.failure = "Platform secure storage failure: bus fermé"; },
       error_json("keychain", "Trousseau système inaccessible : Platform secure storage failure: bus fermé")},
  };
  for (const auto& setup : setups) {
    TearDown();
    SetUp();
    setup.apply(state(), app->credential_store);
    for (const auto& c : nine_commands()) {
      auto got = call(c.name, c.args);
      EXPECT_EQ(got.answers, 1u);
      EXPECT_FALSE(got.resolved()) << setup.what << " " << c.name;
      EXPECT_EQ(got.json, setup.expected) << setup.what << " " << c.name;
    }
    EXPECT_TRUE(service->requests().empty()) << setup.what;
    EXPECT_TRUE(captured->lines().empty()) << setup.what;
  }
}

TEST_F(CloudFrame, TheEndpointIsTheSameWhateverTheTrailingSlashes) {
  for (std::string suffix : {"", "/", "//"}) {
    state().settings.lock()->appUrl = service->base_url() + suffix;
    captured->clear();
    auto got = call("get_storage");
    EXPECT_TRUE(got.resolved()) << suffix << ": " << got.json;
    EXPECT_EQ(service->requests().back().target, "/api/drive/desktop") << suffix;
    ASSERT_EQ(captured->lines().size(), 1u);
    EXPECT_NE(captured->lines()[0].find("POST " + endpoint() + " [storage] → 200 OK"), std::string::npos)
        << captured->lines()[0];
  }
}

TEST_F(CloudFrame, AFailingStatusIsLoggedAndMappedWithoutReadingTheBody) {
  struct StatusCase {
    std::uint16_t status;
    std::string logged;
    std::string answer;
  };
  const std::vector<StatusCase> cases = {
      {401, "401 Unauthorized", error_json("unauthorized", "Identifiants refusés. Le jeton a peut-être été révoqué.")},
      {404, "404 Not Found", error_json("not_found", "Introuvable.")},
      {423, "423 Locked", error_json("locked", "Le fichier est en cours d'analyse. Il sera repris dans un instant.")},
      {500, "500 Internal Server Error", error_json("http", "Le serveur a répondu 500.")},
  };
  for (const auto& c : nine_commands()) {
    for (const auto& s : cases) {
      // The body breaks off half-way: reading it would fail differently.
      service->script(c.action, ActionScript{s.status, R"({"error":"refusé par le service"})", "application/json",
                                             Cut::DuringBody});
      captured->clear();
      auto got = call(c.name, c.args);
      EXPECT_EQ(got.json, s.answer) << c.name << " " << s.status;
      ASSERT_EQ(captured->lines().size(), 1u);
      EXPECT_NE(captured->lines()[0].find("[" + c.action + "] → " + s.logged), std::string::npos)
          << captured->lines()[0];
    }
  }
}

TEST_F(CloudFrame, AnAnswerPastTheCapIsAProtocolErrorWhateverItHolds) {
  struct CapCase {
    std::string command;
    std::string args;
    std::string action;
    std::string value; // a valid answer, padded with blanks to the size tried
  };
  const std::vector<CapCase> cases = {
      {"list_devices", "{}", "devices", R"({"devices":[]})"},
      {"revoke_share_link", R"({"id":"l1"})", "revokeLink", "{}"},
  };
  for (const auto& c : cases) {
    std::string at_cap = c.value + std::string(cloud::CLOUD_ANSWER_MAX_BYTES - c.value.size(), ' ');
    service->script(c.action, ActionScript{200, at_cap});
    auto fits = call(c.command, c.args);
    EXPECT_TRUE(fits.resolved()) << c.command << " " << fits.json.substr(0, 300);

    service->script(c.action, ActionScript{200, at_cap + " "});
    EXPECT_EQ(call(c.command, c.args).json,
              error_json("protocol", "Réponse WebDAV illisible : réponse de « " + c.action +
                                         " » illisible : plus de 4194304 octets"))
        << c.command;
  }
}

TEST_F(CloudFrame, NoStatusIsANetworkErrorWithoutALogLine) {
  service->script("devices", ActionScript{200, "{}", "application/json", Cut::BeforeAnswer});
  auto cut = call("list_devices");
  EXPECT_FALSE(cut.resolved());
  EXPECT_EQ(nlohmann::json::parse(cut.json).at("code"), "network") << cut.json;

  std::string closed = service->base_url();
  service.reset();
  auto gone = call("revoke_share_link", R"({"id":"l1"})");
  EXPECT_EQ(gone.json, error_json("network", "Réseau indisponible : error sending request for url (" + closed +
                                                 "/api/drive/desktop)"));
  EXPECT_TRUE(captured->lines().empty());
}

TEST_F(CloudFrame, CallsRunSideBySideEachWithItsOwnRequest) {
  constexpr int kCalls = 12;
  std::vector<std::thread> callers;
  std::vector<CallAnswer> answers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back(
        [&, i] { answers[i] = call_command(*app, "get_guide", fmt::format(R"({{"slug":"g{}"}})", i)); });
  }
  for (auto& caller : callers) caller.join();
  std::set<std::string> slugs;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i].answers, 1u);
    EXPECT_EQ(nlohmann::json::parse(answers[i].json).at("slug"), fmt::format("g{}", i));
  }
  for (const auto& request : service->requests()) slugs.insert(request.body);
  EXPECT_EQ(slugs.size(), static_cast<std::size_t>(kCalls));
}

} // namespace
} // namespace lodera::testing
