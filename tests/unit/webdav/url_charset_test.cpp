// Request URLs, the HTTP layer's small rules, and decoding answers by charset.

#include <gtest/gtest.h>

#include "webdav/charset.hpp"
#include "webdav/client.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::webdav {
namespace {

// The user u and token t are what the Authorization value in the DavRequest test encodes.
DavClient client_at(std::string base) {
  auto built = build_dav_client(base, "u", "t");
  EXPECT_TRUE(built);
  return *built;
}

TEST(BuildDavClient, TrailingSlashesGoAndCredentialsStayAsGiven) {
  // Only the address is tidied. Spaces in the user name and token stay, since they may be part of
  // the credential and trimming them would change what is sent.
  auto built = build_dav_client("https://dav.example///", " user ", " tok ");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->base_url, "https://dav.example");
  EXPECT_EQ(built->username, " user ");
  EXPECT_EQ(built->token, " tok ");
  ASSERT_TRUE(built->http);
  DavClient copy = *dav_config(*built);
  EXPECT_EQ(copy.http, built->http); // copies share the connection pool
  // With no client installed, the result is a failure rather than an empty client.
  EXPECT_FALSE(dav_config(std::nullopt));
}

TEST(DavUrl, Table) {
  const DavClient c = client_at("https://B");
  // The input is a plain path, not an encoded one: a percent sign becomes %25, so a path that was
  // already escaped would be escaped twice. Slashes are kept, double and trailing ones included,
  // and one is added in front when it is missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Zone A/été #1.txt", "https://B/Zone%20A/%C3%A9t%C3%A9%20%231.txt"},
      {"docs/a", "https://B/docs/a"},
      {"", "https://B/"},
      {"/", "https://B/"},
      {"/docs/", "https://B/docs/"},
      {"a", "https://B/a"},
      {"/a//b/", "https://B/a//b/"},
      {"/#?%", "https://B/%23%3F%25"},
      {"/+&=:@!$'()*,;-._~", "https://B/+&=:@!$'()*,;-._~"},
      {"/\"<>[\\]^`{|}", "https://B/%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("/\x01\x1F\x7F", 4), "https://B/%01%1F%7F"},
      {"/😀", "https://B/%F0%9F%98%80"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(dav_url(c, path), url) << path;
}

TEST(DavSegmentSet, ExactlyTheListedBytes) {
  const std::string encoded = " \"#%<>?[\\]^`{|}";
  for (int b = 0; b < 256; ++b) {
    // Bytes from 0x7F up are all in the set, so UTF-8 text is escaped byte by byte and é becomes
    // %C3%A9. The slash is not in it, which keeps the segments of a path apart.
    bool expected = b <= 0x1F || b >= 0x7F || encoded.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(in_dav_segment_set(static_cast<unsigned char>(b)), expected) << b;
  }
}

TEST(DavRequest, CarriesSensitiveBasicAuthorization) {
  const DavClient c = client_at("http://127.0.0.1:1");
  http::Request request = dav_request(c, "PROPFIND", "/a b");
  EXPECT_EQ(request.method(), "PROPFIND");
  EXPECT_EQ(request.url(), "http://127.0.0.1:1/a%20b");
  ASSERT_EQ(request.headers().size(), 1u);
  EXPECT_EQ(request.headers()[0].name, "Authorization");
  EXPECT_EQ(request.headers()[0].value, "Basic dTp0"); // u:t
  EXPECT_EQ(request.headers()[0].sensitive, http::Sensitive::Yes);
  EXPECT_FALSE(request.fault());
  // Building the request resolves dot segments, so the server is asked for /b.
  EXPECT_EQ(dav_request(c, "GET", "/a/../b").url(), "http://127.0.0.1:1/b");
  // A client with an empty address can be built; the mistake shows only here, where /x alone is
  // not an absolute URL.
  EXPECT_TRUE(dav_request(client_at(""), "GET", "/x").fault());
}

TEST(HttpRequest, FaultsAreRecorded) {
  // A bad request doesn't throw: the object is still built and carries the fault, so the sender
  // has to look at it. In header values a newline, NUL and 0x7F are refused, while a tab and
  // non-ASCII text pass.
  EXPECT_FALSE(http::Request("GET", "https://h/x").fault());
  EXPECT_TRUE(http::Request("GET", "not a url").fault());
  EXPECT_TRUE(http::Request("GET", "file:///etc/passwd").fault());
  EXPECT_TRUE(http::Request("BAD METHOD", "https://h/").fault());
  EXPECT_TRUE(http::Request("GET", "https://h/").header("X", "a\nb").fault());
  EXPECT_TRUE(http::Request("GET", "https://h/").header("X", std::string("a\0b", 3)).fault());
  EXPECT_TRUE(http::Request("GET", "https://h/").header("X", "a\x7F").fault());
  EXPECT_TRUE(http::Request("GET", "https://h/").header("Bad Name", "v").fault());
  EXPECT_FALSE(http::Request("GET", "https://h/").header("X", "tab\tok é").fault());
}

TEST(HttpLayer, ReasonPhrasesAndLoopbackHosts) {
  EXPECT_EQ(http::status_text(207), "207 Multi-Status");
  EXPECT_EQ(http::status_text(204), "204 No Content");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::USER_AGENT, "LoderaDesktop/0.2.0");
  // The whole 127.x.x.x range counts, IPv6 needs its brackets and localhost matches in any case.
  // The name is compared whole, so localhost.example is not loopback.
  for (std::string_view host : {"127.0.0.1", "127.255.0.9", "[::1]", "localhost", "LocalHost"})
    EXPECT_TRUE(http::is_loopback_host(host)) << host;
  for (std::string_view host : {"128.0.0.1", "10.0.0.1", "[::2]", "localhost.example", "example.org", "", "127.0.0"})
    EXPECT_FALSE(http::is_loopback_host(host)) << host;
}

TEST(Charset, FromContentType) {
  // The label comes back in lower case and without quotes. One malformed part spoils the whole
  // value: latin1 is lost when "; broken" follows it. An empty result means no usable label, which
  // decode_body reads as UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/xml; charset=ISO-8859-1", "iso-8859-1"},
      {"text/xml;charset=\"utf-8\"", "utf-8"},
      {"application/xml; foo=bar; CHARSET=latin1", "latin1"},
      {"text/xml", ""},
      {"text/xml; charset=", ""},
      {"textxml; charset=latin1", ""},
      {"text/xml; charset=latin1; broken", ""},
      {"text/xml; charset=\"unterminated", ""},
      {"text/xml; charset=caf\xC3\xA9", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(charset_of_content_type(value), want) << value;
}

TEST(Charset, WhatwgLabels) {
  // Labels ignore case and surrounding spaces. Latin-1 and ASCII both map to windows-1252, as the
  // WHATWG table has it, and an unknown label gives an empty name.
  EXPECT_EQ(whatwg_encoding_for_label("ISO-8859-1"), "windows-1252");
  EXPECT_EQ(whatwg_encoding_for_label(" latin1 "), "windows-1252");
  EXPECT_EQ(whatwg_encoding_for_label("us-ascii"), "windows-1252");
  EXPECT_EQ(whatwg_encoding_for_label("UTF8"), "utf-8");
  EXPECT_EQ(whatwg_encoding_for_label("sjis"), "shift_jis");
  EXPECT_EQ(whatwg_encoding_for_label("utf-16"), "utf-16le");
  EXPECT_EQ(whatwg_encoding_for_label("nonsense"), "");
}

TEST(Charset, DecodeBody) {
  // windows-1252 rules for iso-8859-1: 0x80 is the euro sign, 0xE9 is é.
  EXPECT_EQ(decode_body("caf\xE9 \x80", "iso-8859-1"), "café €");
  EXPECT_EQ(decode_body("caf\xC3\xA9", ""), "café");
  EXPECT_EQ(decode_body("caf\xC3\xA9", "no-such-label"), "café");
  EXPECT_EQ(decode_body("bad\xFF", "utf-8"), "bad\xEF\xBF\xBD");
  // A byte order mark decides over the label and is removed.
  EXPECT_EQ(decode_body("\xEF\xBB\xBF"
                        "caf\xC3\xA9",
                        "iso-8859-1"),
            "café");
  EXPECT_EQ(decode_body(std::string("\xFF\xFEh\0i\0", 6), "utf-8"), "hi");
  EXPECT_EQ(decode_body(std::string("\xFE\xFF\0h\0i", 6), ""), "hi");
  // D83D and DE00 form one surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. On the next
  // line the second half is missing, so the lone unit becomes U+FFFD.
  EXPECT_EQ(decode_body(std::string("h\0\x3D\xD8\x00\xDE", 6), "utf-16le"), "h😀");
  EXPECT_EQ(decode_body(std::string("h\0\x3D\xD8", 4), "utf-16le"), "h\xEF\xBF\xBD");
  EXPECT_EQ(decode_body("\xC0\xE1", "koi8-r"), "юА");
  EXPECT_EQ(decode_body("\x82\xA0", "shift_jis"), "あ");
  // WHATWG maps this label to its replacement encoding, so the body is not decoded at all and a
  // single U+FFFD stands for it.
  EXPECT_EQ(decode_body("x", "iso-2022-kr"), "\xEF\xBF\xBD");
}

} // namespace
} // namespace lodera::webdav

#include "composition/app_state.hpp"

namespace lodera::webdav {
namespace {

TEST(DavClientFromState, CopiesTheInstalledClientOrIsNotConnected) {
  AppState state(config::Settings{}, std::nullopt, state::StateDb());
  auto none = dav_client_from_state(state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotConnected);

  auto built = build_dav_client("https://dav.example/", "alice", "tok");
  ASSERT_TRUE(built);
  *state.dav_client.lock() = *built;
  // The results of lock() are used as temporaries and not kept in a variable, so the test holds no
  // guard while this call reads the client.
  auto copy = dav_client_from_state(state);
  ASSERT_TRUE(copy);
  // The copy outlives the installed client and keeps its own address and credentials.
  state.dav_client.lock()->reset();
  EXPECT_EQ(copy->base_url, "https://dav.example");
  EXPECT_EQ(copy->username, "alice");
  EXPECT_EQ(copy->token, "tok");
  // The copy shares the HTTP object instead of opening its own, and still has it after the state
  // has dropped its client.
  EXPECT_EQ(copy->http, built->http);
}

} // namespace
} // namespace lodera::webdav
