// share_file's arguments as the shell reads them, the bytes it sends, and the secrets
// that must stay out of the log file.

#include "cloud_support.hpp"
#include "core/log.hpp"
#include "files.hpp"

namespace lodera::testing {
namespace {

// Sends `share_file` calls through the dispatcher to the loopback service and compares the JSON
// answer, the request body and the log with exact expectations. A table pairs each argument text
// with either the body it must produce or the refusal it must get, and a refused call must leave
// no request and no log line. The other tests pass recognisable secrets through refusals,
// successes and failed calls, then search the answers, the log file and the request headers and
// targets for them. The fixture supplies a fresh service and app for each test, so request counts
// start at zero.
std::string refusal(std::string_view key, std::string_view description) {
  return json_string("invalid args `" + std::string(key) + "` for command `share_file`: " + std::string(description));
}

// A fault in a member is still reported under the outer argument: a bad `scope` reads "invalid
// args `options` for command `share_file`: ...", and only the description tells which rule failed.
std::string options_refusal(std::string_view description) { return refusal("options", description); }

// One row of the table. Exactly one of `body` and `refused` must be set: the loop branches on
// `body` and dereferences `refused` without a check when `body` is empty.
struct OptionsCase {
  // Kept as raw text because a JSON object built in C++ could not hold the same key twice or an
  // arbitrary member order, and both are under test here.
  std::string args;
  // Accepted: the body sent. Refused: the shell's text (a JSON string).
  std::optional<std::string> body;
  // Left out of accepted rows, where aggregate initialisation makes it empty. The text includes
  // its JSON quotes and is compared whole with the answer.
  std::optional<std::string> refused;
};

// Adds nothing to the base fixture but gives these tests a suite name of their own.
class ShareFile : public ConnectedSpace {};

// An omitted optional member is sent as null, and unknown ones such as `password2` and `extra` are
// dropped. The array form is read by position as scope, level, expiryDays, password, requireEmail,
// so `["external","read",7,null,false]` gives 7 days and no password. The upper bound of
// `expiryDays` is pinned from both sides: 4294967295 is sent, 4294967296 is refused.
TEST_F(ShareFile, OptionsAreReadAsTheShellReadsThemAndSentInKeyOrder) {
  // Can be a fixed prefix because "action" sorts before every other key of the body.
  const std::string base = R"("action":"share",)";
  // Rows with several faults fix which one is reported. With a bad `scope`, `requireEmail` 1 and
  // `expiryDays` 1.5, the answer concerns `expiryDays`, the first in key order. Without
  // `expiryDays` it concerns `requireEmail`, although `level` is missing too: absences count only
  // once the members present have been read.
  const std::vector<OptionsCase> cases = {
      // Accepted, and exactly what goes on the wire.
      {R"({"path":"/Famille/acte.pdf","options":{"scope":"external","level":"download","requireEmail":false}})",
       "{" + base +
           R"("expiryDays":null,"level":"download","password":null,"path":"/Famille/acte.pdf","requireEmail":false,)"
           R"("scope":"external"})"},
      {R"({"options":{"requireEmail":true,"password":"mot de passe","expiryDays":0,"level":"copy","scope":"internal"},)"
       R"("path":""})",
       "{" + base +
           R"("expiryDays":0,"level":"copy","password":"mot de passe","path":"","requireEmail":true,)"
           R"("scope":"internal"})"},
      {R"({"path":" a ","options":{"scope":"internal","level":"read","requireEmail":true,"expiryDays":4294967295,)"
       R"("password":"","password2":"x","extra":{"deep":[1]}}})",
       "{" + base +
           R"("expiryDays":4294967295,"level":"read","password":"","path":" a ","requireEmail":true,)"
           R"("scope":"internal"})"},
      {R"({"path":"/p","options":["external","read",7,null,false]})",
       "{" + base +
           R"("expiryDays":7,"level":"read","password":null,"path":"/p","requireEmail":false,)"
           R"("scope":"external"})"},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"expiryDays":null,)"
       R"("password":null}})",
       "{" + base +
           R"("expiryDays":null,"level":"read","password":null,"path":"/p","requireEmail":true,)"
           R"("scope":"internal"})"},
      // Of a key given twice the last counts, at both levels.
      {R"({"path":"/x","path":"/p","options":{"scope":"bad","level":"read","requireEmail":true,"scope":"external"}})",
       "{" + base +
           R"("expiryDays":null,"level":"read","password":null,"path":"/p","requireEmail":true,)"
           R"("scope":"external"})"},

      // The arguments in order: path before options.
      {R"({"options":null})", std::nullopt, refusal("path", "command share_file missing required key path")},
      {R"({"path":5,"options":{}})", std::nullopt, refusal("path", "invalid type: an integer, expected a string")},
      {R"({"path":"/p"})", std::nullopt, options_refusal("command share_file missing required key options")},
      {R"({"path":"/p","options":null})", std::nullopt,
       options_refusal("invalid type: null, expected struct ShareOptions")},
      {R"({"path":"/p","options":true})", std::nullopt,
       options_refusal("invalid type: a boolean, expected struct ShareOptions")},
      {R"({"path":"/p","options":3})", std::nullopt,
       options_refusal("invalid type: an integer, expected struct ShareOptions")},
      {R"({"path":"/p","options":"internal"})", std::nullopt,
       options_refusal("invalid type: a string, expected struct ShareOptions")},
      {R"({"path":"/p","options":["internal","read",null,null]})", std::nullopt,
       options_refusal("invalid length 4, expected struct ShareOptions with 5 elements")},
      {R"({"path":"/p","options":["internal","read",null,null,true,1]})", std::nullopt,
       options_refusal("invalid length 6, expected struct ShareOptions with 5 elements")},
      {R"({"path":"/p","options":["internal","read",-1,null,true]})", std::nullopt,
       options_refusal("invalid value: an integer, expected u32")},
      // The elements given are judged before their count.
      {R"({"path":"/p","options":["internal","read",-1,null]})", std::nullopt,
       options_refusal("invalid value: an integer, expected u32")},
      {R"({"path":"/p","options":["internal","read",null,null,1,true]})", std::nullopt,
       options_refusal("invalid type: an integer, expected a boolean")},

      // Each member's faults.
      {R"({"path":"/p","options":{"scope":"Internal","level":"read","requireEmail":true}})", std::nullopt,
       options_refusal("unknown variant, expected `internal` or `external`")},
      {R"({"path":"/p","options":{"scope":"internal","level":"write","requireEmail":true}})", std::nullopt,
       options_refusal("unknown variant, expected one of `read`, `copy`, `download`")},
      {R"({"path":"/p","options":{"scope":1,"level":"read","requireEmail":true}})", std::nullopt,
       options_refusal("invalid type: an integer, expected enum ShareScope")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"expiryDays":4294967296}})",
       std::nullopt, options_refusal("invalid value: an integer, expected u32")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"expiryDays":-1}})",
       std::nullopt, options_refusal("invalid value: an integer, expected u32")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"expiryDays":1.5}})",
       std::nullopt, options_refusal("invalid type: a number, expected u32")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"expiryDays":2.0}})",
       std::nullopt, options_refusal("invalid type: a number, expected u32")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"expiryDays":"3"}})",
       std::nullopt, options_refusal("invalid type: a string, expected u32")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"password":["a"]}})",
       std::nullopt, options_refusal("invalid type: a sequence, expected a string")},
      // A PIN typed as a number is named by its kind alone, in both forms.
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":true,"password":918273}})",
       std::nullopt, options_refusal("invalid type: an integer, expected a string")},
      {R"({"path":"/p","options":["internal","read",null,918273,true]})", std::nullopt,
       options_refusal("invalid type: an integer, expected a string")},
      {R"({"path":"/p","options":["internal","read",null,9182.73,true]})", std::nullopt,
       options_refusal("invalid type: a number, expected a string")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":null}})", std::nullopt,
       options_refusal("invalid type: null, expected a boolean")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","requireEmail":"oui"}})", std::nullopt,
       options_refusal("invalid type: a string, expected a boolean")},
      {R"({"path":"/p","options":{"scope":"internal","level":"read","expiryDays":1,"password":"p"}})", std::nullopt,
       options_refusal("missing field `requireEmail`")},

      // Several faults: present members first, in key order; then scope, level, requireEmail.
      {R"({"path":"/p","options":{"scope":"Bad","requireEmail":1,"expiryDays":1.5}})", std::nullopt,
       options_refusal("invalid type: a number, expected u32")},
      {R"({"path":"/p","options":{"scope":"Bad","requireEmail":1}})", std::nullopt,
       options_refusal("invalid type: an integer, expected a boolean")},
      {R"({"path":"/p","options":{"scope":"Bad","level":"x"}})", std::nullopt,
       options_refusal("unknown variant, expected one of `read`, `copy`, `download`")},
      {R"({"path":"/p","options":{"requireEmail":true,"level":"read"}})", std::nullopt,
       options_refusal("missing field `scope`")},
      {R"({"path":"/p","options":{}})", std::nullopt, options_refusal("missing field `scope`")},
      {R"({"path":"/p","options":{"scope":"external"}})", std::nullopt, options_refusal("missing field `level`")},
  };
  for (const auto& c : cases) {
    // Drops the lines of earlier rows, so that the empty log expected of a refusal speaks of this
    // row alone.
    captured->clear();
    // The service keeps its requests for the whole test, so each row is judged by the growth from
    // this count, not by the total.
    auto before = service->requests().size();
    auto got = call("share_file", c.args);
    // `call` lingers 20 ms after the first answer, so this catches a callback run twice as well as
    // one never run.
    EXPECT_EQ(got.answers, 1u) << c.args;
    if (c.body) {
      EXPECT_TRUE(got.resolved()) << c.args << ": " << got.json;
      // An assertion rather than an expectation, since `back()` on the next line would be
      // undefined with no request, or would show an earlier row's body. It ends the whole table,
      // not just this row.
      ASSERT_EQ(service->requests().size(), before + 1) << c.args;
      EXPECT_EQ(service->requests().back().body, *c.body) << c.args;
    } else {
      EXPECT_FALSE(got.resolved()) << c.args;
      EXPECT_EQ(got.json, *c.refused) << c.args;
      // A refusal is decided from the arguments alone, before anything is sent.
      EXPECT_EQ(service->requests().size(), before) << c.args;
      // Refused arguments may hold a password, so not even the refusal is logged.
      EXPECT_TRUE(captured->lines().empty()) << c.args;
    }
  }
}

// `password` is missing from the keys because any text is valid there. The four others must refuse
// this text, and their message may name the kind or the accepted values but not the text received.
TEST_F(ShareFile, ARefusalNeverRepeatsATextTheCallerSent) {
  const std::string secret = "Mot-de-passe-Égaré";
  for (const std::string key : {"scope", "level", "expiryDays", "requireEmail"}) {
    nlohmann::json options = {{"scope", "internal"}, {"level", "read"}, {"requireEmail", true}};
    // Replaces a valid value, or adds `expiryDays`, which the base object lacks. Each round
    // therefore has a single fault, and the refusal must come from the member under test.
    options[key] = secret;
    auto got = call("share_file", nlohmann::json{{"path", "/p"}, {"options", options}}.dump());
    EXPECT_FALSE(got.resolved()) << key;
    // Searches for the ASCII start of the secret only: a JSON writer could escape the accented
    // letters, and a search for the full text would then miss a leak.
    EXPECT_EQ(got.json.find("Mot-de-passe"), std::string::npos) << got.json;
  }
  // The text stands in for the whole `options` object, so the refusal comes from the struct check
  // rather than from a member's.
  auto whole = call("share_file", nlohmann::json{{"path", "/p"}, {"options", secret}}.dump());
  EXPECT_EQ(whole.json.find("Mot-de-passe"), std::string::npos) << whole.json;
  EXPECT_TRUE(service->requests().empty());
}

// The log must stay free of secrets on three paths: an answer read well, a refusal by the service,
// and an answer that cannot be decoded. Error paths matter most, as they are where a body or an
// argument is easily quoted.
TEST_F(ShareFile, ThePasswordLinksAndTokenNeverReachTheLogFile) {
  auto file = log::FileOutput::create(dir.path() / "logs");
  ASSERT_TRUE(file.has_value());
  // Taken before the next line moves the pointer out of `*file`, which can no longer be
  // dereferenced afterwards.
  const auto log_path = (*file)->path();
  log::set_outputs({std::shared_ptr<log::Output>(std::move(*file))});

  const std::string password = "pw-Sésame-7781";
  const std::string link_url = "https://coffre.example/s/lien-tres-prive-4410";
  const std::string new_url = "https://coffre.example/s/nouveau-lien-9932";
  service->script("share", ActionScript{200, nlohmann::json{{"url", new_url}, {"filename", "acte.pdf"}}.dump()});
  service->script("links", ActionScript{200, R"({"links":[{"id":"l1","url":")" + link_url +
                                                 R"(","accessCount":3,"scope":"external","level":"read",)"
                                                 R"("requireEmail":true,"hasPassword":true}]})"});
  // Shared by the three `share_file` calls below, so the password is sent on the failing paths
  // too.
  const std::string share_args = nlohmann::json{
      {"path", "/Famille/acte.pdf"},
      {"options",
       {{"scope", "external"},
        {"level", "read"},
        {"requireEmail", true},
        {"expiryDays", 30},
        {"password", password}}}}.dump();
  auto shared = call("share_file", share_args);
  // Member order matters in this text comparison. The scripted body comes from a sorting `json`,
  // with `filename` first, while the answer must have `url` first, so the shell writes its own
  // JSON instead of passing the body on.
  EXPECT_EQ(shared.json, nlohmann::ordered_json({{"url", new_url}, {"filename", "acte.pdf"}}).dump());
  // The link has to reach the caller. This also proves that it went through the process, without
  // which its absence from the log would mean nothing.
  EXPECT_NE(call("list_share_links", R"({"path":"/Famille/acte.pdf"})").json.find(link_url), std::string::npos);

  // Failures carrying the same arguments: refused by the service, unreadable answers.
  service->script("share", ActionScript{403, R"({"error":")" + password + R"("})"});
  // The service echoes the password in its error text, and the status alone must lead to the code
  // `read_only`.
  EXPECT_EQ(nlohmann::json::parse(call("share_file", share_args).json).at("code"), "read_only");
  // Valid JSON without `filename`: decoding fails while the new link is in the body, which the
  // error must not quote.
  service->script("share", ActionScript{200, R"({"url":")" + new_url + R"("})"});
  auto unreadable = call("share_file", share_args);
  EXPECT_EQ(unreadable.json, unreadable_json("share"));
  // The same for the list: the entry has an id and a link but lacks the other members of the
  // earlier answer.
  service->script("links", ActionScript{200, R"({"links":[{"id":"l1","url":")" + link_url + R"("}]})"});
  EXPECT_EQ(call("list_share_links", R"({"path":"/Famille/acte.pdf"})").json, unreadable_json("links"));
  log::set_outputs({});

  const std::string logged = read_file(log_path);
  // These three lines must be present, otherwise an empty log would pass every absence check
  // below.
  EXPECT_NE(logged.find("[share] → 200 OK"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[links] → 200 OK"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[share] → 403 Forbidden"), std::string::npos) << logged;
  for (const std::string& secret : {password, link_url, new_url, FakeService::kDefaultToken}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
  // Document names are private too: the log tells the action and the status, not the file
  // concerned.
  EXPECT_EQ(logged.find("acte.pdf"), std::string::npos) << logged;
  // And the password went nowhere but into the request body.
  for (const auto& request : service->requests()) {
    // Covers the requests of failed calls as well as those that succeeded.
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find(password), std::string::npos) << name;
    EXPECT_EQ(request.target.find(password), std::string::npos);
  }
}

} // namespace
} // namespace lodera::testing
