/*
 * Exercises the serving of embedded web assets from a request URL to a finished response: path
 * decoding, lookup, content type, and the content security policy written into HTML. The fixture
 * tests run on the table built into the program and take the script and stylesheet names from its
 * own document, so a rebuild that renames them needs no edit here. The other tests either build a
 * small table with one undecodable page and one page of nonce placeholders, or call the single
 * steps directly with tables of cases. Expected hashes are recomputed from the decoded bytes, and
 * policies are compared as sets of directives, so directive order is not checked.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

#include "appconfig/assets.hpp"
#include "appconfig/context.hpp"

namespace lodera::appconfig {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Returns a view, not a copy: the text must outlive the span. The content type test passes strings
// held by its case table, which stay alive through the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> brotli(std::string_view plain) {
  // The size is both input and output: the encoder reads it as the capacity of the buffer and
  // overwrites it with the number of bytes written. The resize below depends on that second value
  // to cut off the unused tail.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Builds a policy source expression, quotes included. EVP_EncodeBlock returns the length without
// the terminating zero it also writes, so exactly the Base64 text is copied: 32 digest bytes give
// 44 characters.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Splits a policy at "; " into whole directives. The order of sources inside a directive still
// counts, because each directive is kept as one string. The loop condition includes equality, so
// an empty policy gives a set holding one empty string, and so does the part after a trailing ";
// ".
std::set<std::string> directives(std::string_view policy) {
  std::set<std::string> out;
  std::size_t begin = 0;
  while (begin <= policy.size()) {
    auto end = policy.find("; ", begin);
    if (end == std::string_view::npos) end = policy.size();
    out.emplace(policy.substr(begin, end - begin));
    begin = end + 2;
  }
  return out;
}

// The names of the script and the stylesheet, as our own built document links them.
struct PageNames {
  std::string script, style;
};

// Depends on the exact attribute order of the two tags. A tag that does not match leaves its name
// empty instead of failing here; the first fixture test asserts that both were found. A missing
// document makes value() throw.
PageNames names_from_document(const AssetProvider& assets) {
  const std::string html = text_of(assets.lookup("/index.html").value());
  std::smatch m;
  PageNames names;
  // The backslash before the last quote is needed by C++, not by the pattern: a bracket directly
  // followed by a quote would end the raw string early.
  if (std::regex_search(html, m, std::regex(R"(<script type="module" crossorigin src="([^"]+)\")")))
    names.script = m[1];
  if (std::regex_search(html, m, std::regex(R"(<link rel="stylesheet" crossorigin href="([^"]+)\")")))
    names.style = m[1];
  return names;
}

class EmbeddedPage : public ::testing::Test {
protected:
  EmbeddedPage() : assets(embedded_asset_table()), names(names_from_document(assets)) {}
  // Must stay declared before the names: members are initialised in declaration order, and the
  // names are read out of this object.
  EmbeddedAssets assets;
  PageNames names;
  std::string policy = content_security_policy();
};

TEST_F(EmbeddedPage, HoldsExactlyTheBuiltDocumentScriptAndStylesheet) {
  ASSERT_FALSE(names.script.empty());
  ASSERT_FALSE(names.style.empty());
  EXPECT_TRUE(std::regex_match(names.script, std::regex(R"(/assets/index-[A-Za-z0-9]{8}\.js)"))) << names.script;
  EXPECT_TRUE(std::regex_match(names.style, std::regex(R"(/assets/index-[A-Za-z0-9]{8}\.css)"))) << names.style;
  std::set<std::string> keys;
  // Comparing the collected keys with a set of exactly three also catches a stray extra file, such
  // as a source map or an icon, that slipped into the table.
  for (const auto& [key, stored] : assets.list_files()) {
    keys.emplace(key);
    EXPECT_FALSE(stored.empty());
  }
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", names.script, names.style}));

  // The document: script before stylesheet, both in the head, no inline script or style.
  const std::string html = text_of(assets.lookup("/index.html").value());
  EXPECT_TRUE(html.starts_with("<!doctype html>")) << html;
  EXPECT_NE(html.find("<html lang=\"fr\">"), std::string::npos);
  // Both names were taken from this same text, so the searches find them and the comparison is
  // about position.
  EXPECT_LT(html.find(names.script), html.find(names.style));
  EXPECT_LT(html.find(names.style), html.find("</head>"));
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  // Looks for a script tag followed directly by anything but "<", which means an inline body. A
  // tag closed at once by its end tag does not match.
  EXPECT_EQ(std::regex_search(html, std::regex("<script[^>]*>[^<]")), false);

  // One global script hash: the SHA-256 of the plain script; "/index.html" adds nothing.
  const auto hashes = assets.policy_hashes("/index.html");
  // An assertion that stops the test, since the next lines read the first element.
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, HashKind::Script);
  EXPECT_EQ(hashes[0].source, sha256_source(assets.lookup(names.script).value()));
  // The 53 characters are 8 for the opening quote and "sha256-", 44 of Base64 and 1 closing quote.
  EXPECT_EQ(hashes[0].source.size(), 53u);
}

TEST_F(EmbeddedPage, AnswersEachRequestByTheResolutionRules) {
  struct Case {
    std::string url;
    std::string key;
    std::string type;
  };
  std::string style_escaped = names.style;
  // Escapes the last dot, turning ".css" into "%2Ecss". The case passes only if the path is
  // percent-decoded before the lookup.
  style_escaped.replace(style_escaped.rfind('.'), 1, "%2E");
  const std::vector<Case> cases{
      {"lodera://localhost/", "/index.html", "text/html"},
      {"lodera://localhost", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"}, // recognised as HTML before the extension
      {"/INDEX.HTML", "/index.html", "text/html"},  // keys are case-sensitive: the last candidate
      {"/unknown/route?x=1", "/index.html", "text/html"},
      {"lodera://localhost" + names.script + "?v=2#top", names.script, "text/javascript"},
      {names.script, names.script, "text/javascript"},
      {names.style, names.style, "text/css"},
      {style_escaped, names.style, "text/css"},
      {names.script + "/", names.script, "text/javascript"},
  };
  for (const Case& c : cases) {
    const AssetResponse r = answer_asset_request(assets, c.url, policy, kPageOrigin);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.resolved_key, c.key) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(r.allow_origin, kPageOrigin);
    // The policy goes with the document alone; script and stylesheet responses must leave it
    // unset.
    EXPECT_EQ(r.policy.has_value(), c.key == "/index.html") << c.url;
    // The document is left out because its body gains a policy tag and so differs from the stored
    // bytes. The next test compares it.
    if (c.key != "/index.html") EXPECT_EQ(r.body, assets.lookup(c.key).value()) << c.url;
  }
}

TEST_F(EmbeddedPage, TheDocumentCarriesTheConfiguredPolicyPlusTheScriptHashFirstInItsHead) {
  const AssetResponse r = answer_asset_request(assets, "/", policy, kPageOrigin);
  ASSERT_TRUE(r.policy);
  const std::string hash = sha256_source(assets.lookup(names.script).value());
  std::set<std::string> expected = directives(policy);
  // The configured policy has 8 directives and the answer must have 9. This also requires that the
  // configured policy has no script-src of its own, since merging would extend that one instead of
  // adding another.
  EXPECT_EQ(expected.size(), 8u);
  expected.insert("script-src 'self' " + hash);
  EXPECT_EQ(directives(*r.policy), expected);

  const std::string html = text_of(r.body);
  const std::string meta = "<head><meta http-equiv=\"Content-Security-Policy\" content=\"";
  const auto at = html.find(meta);
  ASSERT_NE(at, std::string::npos) << html;
  // The search starts behind the opening quote of the attribute, so it finds the closing one.
  const auto end = html.find('"', at + meta.size());
  std::string content = html.substr(at + meta.size(), end - at - meta.size());
  // The attribute is the policy with its quotes escaped for HTML (none needed: sources
  // use single quotes).
  EXPECT_EQ(content, *r.policy);
  // Everything else of the document is unchanged.
  std::string rest = html;
  // Skips the 6 characters of "<head>" and erases up to and including the next ">", which is the
  // whole inserted tag as long as the policy holds no ">".
  rest.erase(at + 6, html.find('>', at + 6) + 1 - (at + 6));
  EXPECT_EQ(rest, text_of(assets.lookup("/index.html").value()));
}

TEST_F(EmbeddedPage, EveryRequestDecodesAFreshBuffer) {
  const AssetResponse a = answer_asset_request(assets, names.script, policy, kPageOrigin);
  const AssetResponse b = answer_asset_request(assets, names.script, policy, kPageOrigin);
  EXPECT_EQ(a.body, b.body);
  // Both responses are alive here, so different addresses prove that the two bodies do not share
  // storage.
  EXPECT_NE(a.body.data(), b.body.data());
}

// A small table of our own, for the failure paths.
struct OwnTable {
  std::vector<std::uint8_t> index = brotli("<!DOCTYPE html><html><head><title>t</title></head><body></body></html>");
  std::vector<std::uint8_t> broken{0x1b, 0x03, 0x00, 0x00, 0xff, 0xff};
  // The style placeholder stands between the two script placeholders, which lets the nonce test
  // see the numbering order. The upper-case HEAD with an attribute checks that the insertion point
  // is not found by a plain search for "<head>".
  std::vector<std::uint8_t> nonce_page =
      brotli("<html><HEAD lang=x><script nonce=\"__LODERA_SCRIPT_NONCE__\"></script>"
             "<style nonce=\"__LODERA_STYLE_NONCE__\"></style><script nonce=\"__LODERA_SCRIPT_NONCE__\"></script>");
  std::vector<AssetFile> files;
  std::vector<PolicyHash> global{{HashKind::Style, "'sha256-style'"}};
  std::vector<PolicyHash> page_list{{HashKind::Script, "'sha256-page'"}};
  std::vector<PageHashes> pages;
  // Clears the list first, so repeated calls do not pile up entries. Without the index, the last
  // fallback of the lookup is gone. The page hashes are tied to "/n.html", while the global style
  // hash applies to the table as a whole.
  AssetTable table(bool with_index) {
    files.clear();
    if (with_index) files.push_back({"/index.html", index, 0});
    files.push_back({"/a.html", broken, 0});
    files.push_back({"/n.html", nonce_page, 0});
    pages = {{"/n.html", page_list}};
    return AssetTable{files, global, pages};
  }
};

TEST(AssetServing, AStreamThatDoesNotDecodeCountsAsMissing) {
  OwnTable own;
  EmbeddedAssets assets(own.table(true));
  EXPECT_EQ(assets.lookup("/a.html"), std::nullopt);
  // "/a" leads to "/a.html", whose stream fails to decode, so the search goes on to the document
  // and still answers 200.
  const AssetResponse r = answer_asset_request(assets, "/a", "default-src 'self'", kPageOrigin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.resolved_key, "/index.html");
}

TEST(AssetServing, WithoutADocumentTheAnswerIs500WithThePath) {
  OwnTable own;
  EmbeddedAssets assets(own.table(false));
  const AssetResponse r = answer_asset_request(assets, "/no/such%20thing?q", "default-src 'self'", kPageOrigin);
  EXPECT_EQ(r.status, 500);
  // The message shows the path after processing: leading slash removed, query cut off, "%20"
  // decoded.
  EXPECT_EQ(text_of(r.body), "asset not found: no/such thing");
  EXPECT_FALSE(r.policy);
}

TEST(AssetServing, NoncePlaceholdersGetOneFreshNumberEachAndJoinThePolicy) {
  OwnTable own;
  EmbeddedAssets assets(own.table(true));
  int counter = 0;
  const AssetResponse r = answer_asset_request(assets, "/n", "default-src 'self'; style-src 'unsafe-inline'",
                                               kPageOrigin, [&] { return std::to_string(++counter); });
  ASSERT_TRUE(r.policy);
  // Scripts are numbered before styles, so the style gets 3 although it stands between scripts 1
  // and 2. Nonces come before hashes. The configured style-src lacks 'self' and gets it appended
  // after its own source.
  EXPECT_EQ(directives(*r.policy),
            (std::set<std::string>{"default-src 'self'", "script-src 'self' 'nonce-1' 'nonce-2' 'sha256-page'",
                                   "style-src 'unsafe-inline' 'self' 'nonce-3' 'sha256-style'"}));
  const std::string html = text_of(r.body);
  EXPECT_EQ(html.find("__LODERA_"), std::string::npos);
  EXPECT_NE(html.find("<HEAD lang=x><meta http-equiv=\"Content-Security-Policy\""), std::string::npos) << html;
  EXPECT_NE(html.find("nonce=\"2\""), std::string::npos);

  // Without a generator the nonces are random 64-bit decimals, different each time.
  const AssetResponse a = answer_asset_request(assets, "/n", "", kPageOrigin);
  const AssetResponse b = answer_asset_request(assets, "/n", "", kPageOrigin);
  EXPECT_NE(a.policy, b.policy);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, hence the upper limit.
  EXPECT_TRUE(std::regex_search(*a.policy, std::regex("'nonce-[0-9]{1,20}'")));
}

TEST(AssetServing, PolicyMerging) {
  struct Case {
    std::string configured;
    std::vector<PolicyHash> hashes;
    std::set<std::string> expected;
  };
  // Blank pieces between semicolons vanish and spaces are trimmed. 'self' is added once, only
  // where a hash joins a directive that lacks it: "script-src x" with two hashes becomes
  // "script-src x 'self' 'h1' 'h2'", while "script-src b" without hashes stays as it is. A hash
  // whose directive is absent creates it.
  const std::vector<Case> cases{
      {"default-src 'self'", {}, {"default-src 'self'"}},
      {" default-src 'self' ;; img-src data: ", {}, {"default-src 'self'", "img-src data:"}},
      {"script-src a; script-src b", {}, {"script-src b"}}, // a later directive replaces an earlier one
      {"script-src 'self' x", {{HashKind::Script, "'h'"}}, {"script-src 'self' x 'h'"}},
      {"script-src x", {{HashKind::Script, "'h1'"}, {HashKind::Script, "'h2'"}}, {"script-src x 'self' 'h1' 'h2'"}},
      {"", {{HashKind::Style, "'s'"}}, {"style-src 'self' 's'"}},
      {"upgrade-insecure-requests", {}, {"upgrade-insecure-requests"}},
  };
  for (const Case& c : cases) {
    const std::string merged = merge_policy(c.configured, c.hashes);
    EXPECT_EQ(directives(merged), c.expected) << c.configured << " -> " << merged;
  }
}

TEST(AssetServing, ContentTypes) {
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // A recognised signature in the body wins over the extension, except for svg. HTML detection
  // skips leading whitespace and ignores case, but the tag name must end there: "<htmlx>" falls
  // back to the json extension. When neither body nor extension is known, the answer is text/html.
  const std::vector<Case> cases{
      {"a.txt", std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"a", "GIF89a...", "image/gif"},
      {"a.bin", "%PDF-1.7", "application/pdf"},
      {"a.svg", "<html><body>", "image/svg+xml"}, // no signature check for svg
      {"a.json", " \n\t<HtMl>x", "text/html"},
      {"a.json", "<htmlx>", "application/json"},
      {"a.json", "<!-- c -->", "text/html"},
      {"a.css", "body{}", "text/css"},
      {"a.less", "", "text/css"},
      {"a.csv", "1,2", "text/csv"},
      {"a.ico", "", "image/vnd.microsoft.icon"},
      {"a.js", "export {}", "text/javascript"},
      {"a.mjs", "export {}", "text/javascript"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "", "video/mp4"},
      {"a.rtf", "{\\rtf", "application/rtf"},
      {"a.txt", "plain", "text/plain"},
      {"a.tar.JS", "x", "text/html"}, // unknown (case counts) and no signature
      {"noext", "x", "text/html"},
      {"dir.v2/file", "x", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path, bytes_of(c.body)), c.type) << c.path;
}

TEST(AssetServing, RequestPaths) {
  // The path ends at the first "?" or "#", whichever comes first, so "/a#b?c" gives "a". Malformed
  // escapes such as "%zz" and a cut-off "%4" stay as written, while a decoded byte that is not
  // valid UTF-8 becomes the replacement character U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"lodera://localhost", "index.html"},
      {"lodera://localhost/", "index.html"},
      {"lodera://localhost?x#y", "index.html"},
      {"/", "index.html"},
      {"//", ""}, // one trailing and one leading "/" removed: resolves to the document
      {"/a/b/", "a/b"},
      {"/a%2Fb", "a/b"},
      {"/%41%zz%4", "A%zz%4"},
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/%FF.js", "\xEF\xBF\xBD.js"},
      {"/a#b?c", "a"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(request_path(url), path) << url;
}

} // namespace
} // namespace lodera::appconfig
