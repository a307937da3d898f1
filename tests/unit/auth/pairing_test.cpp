// The browser pairing's pure parts: the invitation address, the callback's query rules,
// the state token and the answer page's bytes.

#include <gtest/gtest.h>

#include <set>

#include "auth/pairing.hpp"

namespace lodera::auth {
namespace {

TEST(Invitation, OneSlashBeforeTheDevicePageAndEveryByteButLettersAndDigitsEncoded) {
  // Three trailing slashes shrink to the single one before `fr/device`, and a space in the name
  // becomes %20, not a plus sign.
  EXPECT_EQ(invitation_url("https://app.example///", 49152, "ab12", "Poste de travail"),
            "https://app.example/fr/device?port=49152&state=ab12&name=Poste%20de%20travail");
  // é is two UTF-8 bytes and gives %C3%A9. The marks - _ . ~ are encoded as well, although URL
  // rules would let them stand, so a general-purpose encoder would not produce this text.
  EXPECT_EQ(invitation_url("http://127.0.0.1:8080", 80, "x", "Léa-PC_2.~"),
            "http://127.0.0.1:8080/fr/device?port=80&state=x&name=L%C3%A9a%2DPC%5F2%2E%7E");
}

TEST(StateToken, SixtyFourLowerCaseHexDigitsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = draw_state_token();
    // The draw can come back empty, so this must stop the test before the token is dereferenced.
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  // The set drops repeats, so a size of 20 means that no two draws were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(CallbackQuery, SplitDecodeAndLastOneWins) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string target;
    Map expected;
  };
  // The target is cut at its first `?`, then at `&`, then each piece at its first `=`. A piece
  // without `=` is dropped, while an empty value is kept. A plus sign becomes a space in a value
  // but stays as it is in a key; percent codes are decoded in both. Broken codes such as `%zz`
  // stay literal, and a decoded byte that is not UTF-8, here FF, turns into U+FFFD (EF BF BD).
  const std::vector<Case> cases = {
      {"/favicon.ico", {}},
      {"/?", {}},
      {"/?token=a+b%2Bc", {{"token", "a b+c"}}},
      {"/?user+name=x&username=y", {{"user+name", "x"}, {"username", "y"}}},
      {"/?user%2Bname=x", {{"user+name", "x"}}},
      {"/?token=1&token=2", {{"token", "2"}}},
      {"/?org=&token=t", {{"org", ""}, {"token", "t"}}},
      {"/?token&state=s", {{"state", "s"}}},
      {"/?&&a=b=c&", {{"a", "b=c"}}},
      {"/cb?x=%zz%4", {{"x", "%zz%4"}}},
      {"/?n=%C3%A9%FF", {{"n", "é\xEF\xBF\xBD"}}},
      {"/a?b=1?c=2", {{"b", "1?c=2"}}},
      {"/?%74oken=T", {{"token", "T"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_query(c.target), c.expected) << c.target;
}

TEST(PairingPage, ExactBytes) {
  const std::string expected =
      "<!doctype html><meta charset=\"utf-8\"><title>Lodera</title>\n"
      "<style>\n"
      "  body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;\n"
      "       background:#0f2137;color:#eef2f8;font:16px/1.5 Montserrat,system-ui,sans-serif}\n"
      "  .card{max-width:380px;padding:34px 32px;border:1px solid rgba(255,255,255,.1);\n"
      "        border-radius:16px;background:rgba(255,255,255,.04);text-align:center}\n"
      "  .mark{width:38px;height:38px;margin:0 auto 16px;border-radius:11px;background:#1d3a57;\n"
      "        color:#fff;display:flex;align-items:center;justify-content:center;font-weight:700}\n"
      "  p{margin:0;color:#9fb0c6;font-size:15px}\n"
      "</style>\n"
      "<div class=\"card\"><div class=\"mark\">L</div><p>Requête inattendue.</p></div>";
  EXPECT_EQ(pairing_page("Requête inattendue."), expected);
  // Counts the line ends of the expected text itself: ten, with none after the closing `</div>`.
  // It guards the literal above against an edit that adds or loses one.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 10);
}

} // namespace
} // namespace lodera::auth
