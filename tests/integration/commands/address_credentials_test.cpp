// An address typed with its credentials in it ("http://user:password@host/"): the
// requests go out as they are, but no log line and no answer shows the password, neither
// for the cloud commands nor for the file commands, nor in the texts of their failures.

#include <fmt/format.h>

#include "cloud_support.hpp"
#include "scripted_http.hpp"
#include "webdav/client.hpp"
#include "webdav/http.hpp"

namespace lodera::testing {
namespace {

const std::string kPassword = "motdepasse";

std::string with_credentials(const std::string& base_url) {
  return "http://marie:" + kPassword + "@" + base_url.substr(std::string_view("http://").size());
}

class CredentialsInTheAppAddress : public ConnectedSpace {};

TEST_F(CredentialsInTheAppAddress, ReachNoLogLineAndNoAnswer) {
  state().settings.lock()->appUrl = with_credentials(service->base_url()) + "/";
  std::vector<std::string> answers;
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"list_processing", "{}"},
           {"get_storage", "{}"},
           {"list_devices", "{}"},
           {"revoke_device", R"({"id":"d1"})"},
           {"list_guides", "{}"},
           {"get_guide", R"({"slug":"g"})"},
           {"share_file", R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":false}})"},
           {"list_share_links", R"({"path":"/p"})"},
           {"revoke_share_link", R"({"id":"l1"})"}})
    answers.push_back(call(command, args).json);
  EXPECT_EQ(service->requests().size(), answers.size()) << "every request went out";

  // Failures whose texts name the address.
  service->script("devices", ActionScript{.cut = Cut::BeforeAnswer});
  auto unsent = call("list_devices");
  EXPECT_EQ(unsent.json,
            error_json("network", "Réseau indisponible : error sending request for url (" + endpoint() + ")"));
  service->script("devices", ActionScript{.body = R"({"devices":[]})", .cut = Cut::DuringBody});
  auto cut = call("list_devices");
  EXPECT_EQ(cut.json, error_json("protocol", "Réponse WebDAV illisible : réponse de « devices » illisible : "
                                             "request or response body error for url (" +
                                                 endpoint() + ")"));
  answers.push_back(unsent.json);
  answers.push_back(cut.json);

  for (const auto& answer : answers) EXPECT_EQ(answer.find(kPassword), std::string::npos) << answer;
  const auto lines = captured->lines();
  EXPECT_EQ(captured->matching("POST " + endpoint() + " [").size(), 10u);
  for (const auto& line : lines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST(CredentialsInTheWebdavAddress, ReachNoLogLineAndNoAnswer) {
  ScriptedHttp server([](const ScriptedHttp::Request& request) {
    if (request.method == "PROPFIND")
      return ScriptedHttp::Reply::make(207, "Multi-Status", {},
                                       R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"/>)");
    if (request.method == "MKCOL") return ScriptedHttp::Reply{"", true};
    return ScriptedHttp::Reply::cut(200, "OK", {}, std::string(1000, 'x'), 10);
  });
  TempDir dir;
  HeadlessApp app(dir.path());
  config::Settings settings = config::default_settings();
  settings.webdavUrl = with_credentials(server.base_url());
  settings.syncRoot = dir.path() / "Coffre";
  auto client = webdav::build_dav_client(settings.webdavUrl, "alice", "jeton");
  ASSERT_TRUE(client.has_value());
  app.manage(std::make_shared<AppState>(std::move(settings), std::move(*client), state::StateDb()));
  LogCapture captured;

  const std::string base = server.base_url();
  struct Case {
    std::string command;
    std::string args;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"list_dir", R"({"path":"/Docs"})", "[]"},
      {"create_folder", R"({"path":"/Docs/Neuf"})",
       error_json("network", "Réseau indisponible : error sending request for url (" + base + "/Docs/Neuf)")},
      {"download_file", R"({"path":"/Docs/a.pdf"})",
       error_json("network", "Réseau indisponible : request or response body error for url (" + base + "/Docs/a.pdf)")},
  };
  for (const auto& c : cases) {
    auto got = call_command(app, c.command, c.args);
    EXPECT_EQ(got.json, c.json) << c.command;
    EXPECT_EQ(got.json.find(kPassword), std::string::npos) << got.json;
  }
  EXPECT_EQ(server.requests().size(), cases.size()) << "every request went out";
  EXPECT_EQ(captured.matching("PROPFIND " + base + "/Docs → 207 Multi-Status").size(), 1u);
  EXPECT_EQ(captured.matching("GET " + base + "/Docs/a.pdf → 200 OK").size(), 1u);
  for (const auto& line : captured.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST(ShownAddress, LosesItsUserInformationAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://marie:motdepasse@127.0.0.1:8080/dav/x", "http://127.0.0.1:8080/dav/x"},
      {"https://marie@coffre.example/", "https://coffre.example/"},
      {"http://marie:mot@de@passe@h/a@b?c=d@e#f@g", "http://h/a@b?c=d@e#f@g"},
      {"http://:@h", "http://h"},
      {"http://h/x", "http://h/x"},
      {"marie:motdepasse@h/x", "h/x"},
      {"", ""},
      // A password holding a raw "/", "?" or "#" cuts the authority short: not an
      // address any part of which may be shown.
      {"http://marie:mot/de?passe#9@coffre.example/dav", "http://…"},
      {"http://marie:mot/de@h/x", "http://…"},
      {"https://marie:mot?de@h", "https://…"},
      {"http://marie:mot#de@h", "http://…"},
      {"marie:mot/de@h/x", "…"},
      {"http://marie:p%2Fa%40ss@h:8080/a%20b", "http://h:8080/a%20b"},
      {"http://marie@ex:mot@de@h.example:443/", "http://h.example:443/"},
      {"http://marie:mdp@[::1]:8080/dav", "http://[::1]:8080/dav"},
      {"http://[fe80::1%25eth0]/x", "http://[fe80::1%25eth0]/x"},
      {"http://marie:mdp@[::1/x", "http://…"},
      {"http://h%41te/x", "http://h%41te/x"},
      {"http://h%4/x", "http://…"},
      {"http://marie:mdp@h:80x/", "http://…"},
      {"webdav+https://marie:mdp@h/x", "webdav+https://h/x"},
      {"h.example:8080/x", "h.example:8080/x"},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(http::without_user_info(given), shown) << given;
}

} // namespace
} // namespace lodera::testing
