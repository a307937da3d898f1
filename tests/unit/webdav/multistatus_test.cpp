// The multistatus reader, entries and HTTP-dates.

#include <gtest/gtest.h>

#include "webdav/propfind.hpp"

namespace lodera::webdav {
namespace {

// Unwraps a parse that a test expects to succeed. The error text is read only when the expectation
// fails; the test then goes on with an empty list, so callers that index entries first assert the
// size.
std::vector<DavEntry> read_ok(std::string_view text) {
  auto result = parse_multistatus(text);
  EXPECT_TRUE(result) << result.error().debug();
  return result ? *result : std::vector<DavEntry>{};
}

// Puts the fragment under a multistatus root that binds D to the DAV: namespace. The reader needs
// neither the root nor the declaration, as tests that pass a bare D:response show.
std::string wrap(std::string_view inner) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + std::string(inner) + "</D:multistatus>";
}

TEST(PropfindBody, IsTheFixedNineLines) {
  EXPECT_EQ(PROPFIND_BODY.size(), 197u);
  // Eight newlines separate nine lines, and the last line has none after it. Together with the
  // byte count, this catches an editor that adds a final newline.
  EXPECT_EQ(std::count(PROPFIND_BODY.begin(), PROPFIND_BODY.end(), '\n'), 8);
  EXPECT_FALSE(PROPFIND_BODY.ends_with("\n"));
}

TEST(NormalizeDavPath, StripsOnlyTrailingSlashes) {
  // Slashes inside the path stay, no leading slash is added and percent escapes are left alone.
  // Input that is empty or made only of slashes becomes the root, so the result is never empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"}, {"/", "/"}, {"///", "/"}, {"/a/", "/a"}, {"/a//", "/a"}, {"a//b/", "a//b"}, {"%20/", "%20"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_dav_path(in), out) << in;
}

TEST(FinishEntry, PathAndNameFromHref) {
  struct Case {
    std::string href;
    std::optional<std::string> display;
    std::string path;
    std::string name;
  };
  // Scheme and host are cut off, the path is percent-decoded and trailing slashes go. The name
  // comes from the decoded path, so /a/b%2Fc gives the name c, not b/c. Broken escapes and plus
  // signs stay as written, a byte that is not UTF-8 becomes U+FFFD, and neither a query nor dot
  // segments get special treatment. A display name replaces the last segment unless it is empty.
  // The strings with a NUL carry their length, since a plain literal would end there.
  const std::vector<Case> cases = {
      {"https://dav.example/Zone%20A/", {}, "/Zone A", "Zone A"},
      {"/Zone%20A/", {}, "/Zone A", "Zone A"},
      {"https://dav.example", {}, "/", ""},
      {"http://h:8080/", {}, "/", ""},
      {"a/b", {}, "a/b", "b"},
      {"/a/b%2Fc", {}, "/a/b/c", "c"},
      {"/x/%zz%4", {}, "/x/%zz%4", "%zz%4"},
      {"/a+b", {}, "/a+b", "a+b"},
      {"/%C3%A9t%c3%a9", {}, "/été", "été"},
      {"/bad%FF", {}, "/bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
      {"/q?x=1#f", {}, "/q?x=1#f", "q?x=1#f"},
      {"/a/../b/", {}, "/a/../b", "b"},
      {"/nul%00", {}, std::string("/nul\0", 5), std::string("nul\0", 4)},
      {"/f.txt", std::string("Display"), "/f.txt", "Display"},
      {"/f.txt", std::string(""), "/f.txt", "f.txt"},
  };
  for (const auto& c : cases) {
    PendingEntry pending;
    pending.href = c.href;
    pending.displayname = c.display;
    auto entry = finish_entry(pending);
    ASSERT_TRUE(entry) << c.href;
    EXPECT_EQ(entry->path, c.path) << c.href;
    EXPECT_EQ(entry->name, c.name) << c.href;
  }
  // Without an href there is no path to build, so no entry comes back.
  EXPECT_FALSE(finish_entry(PendingEntry{}));
  PendingEntry folder;
  folder.href = "/d/";
  folder.isDir = true;
  // The size is set on purpose: a server may report one for a folder, and finish_entry must drop
  // it when isDir is set while the modification time passes through.
  folder.size = 4096;
  folder.lastModified = 7;
  auto entry = finish_entry(folder);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->isDir);
  EXPECT_FALSE(entry->size);
  EXPECT_EQ(entry->lastModified, 7);
}

TEST(ParseMultistatus, EmptyAndForeignDocumentsGiveNoEntries) {
  // Text without a response element is a success with an empty list, not an error. A caller
  // therefore can't tell an HTML page from an empty folder by this result alone.
  for (std::string_view text : {"", "   ", "hello world", "<html><body>hi</body></html>", "<?xml version=\"1.0\"?>",
                                "<D:multistatus xmlns:D=\"DAV:\"/>", "\xEF\xBB\xBF<a/>"}) {
    auto result = parse_multistatus(text);
    ASSERT_TRUE(result) << text;
    EXPECT_TRUE(result->empty()) << text;
  }
}

TEST(ParseMultistatus, MalformedDocumentsAreProtocolErrors) {
  // The first group breaks the markup itself: tags that don't match, or constructs still open at
  // the end. The last four put a bad reference inside an href, where text is decoded: an unknown
  // entity, a bare ampersand, the surrogate D800 and character zero.
  for (std::string_view text :
       {"<a><b></a>", "</a>", "<a>", "<a", "<a b=\"x>", "<!-- open", "<![CDATA[ open", "<a><D:href>x</a>", "<? open",
        "<!ELEMENT x>", "< a/>", "<D:response><D:href>&unknown;</D:href></D:response>",
        "<D:response><D:href>a & b</D:href></D:response>", "<D:response><D:href>&#xD800;</D:href></D:response>",
        "<D:response><D:href>&#0;</D:href></D:response>"}) {
    auto result = parse_multistatus(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind(), ErrorKind::Protocol) << text;
    EXPECT_FALSE(result.error().text().empty());
  }
}

TEST(ParseMultistatus, ReadsApacheStyleAnswer) {
  // Properties may sit in several propstat blocks under a prefix other than D. The empty
  // displayname in the 404 block must not blank the folder's name, and the second response has no
  // status line at all, yet its properties count.
  const std::string text =
      wrap("<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">"
           "<D:href>/Zone/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>"
           "<lp1:getlastmodified>Tue, 15 Nov 1994 12:45:26 GMT</lp1:getlastmodified></D:prop>"
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
           "<D:propstat><D:prop><D:displayname/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
           "</D:response>"
           "<D:response><D:href>/Zone/a%20b.txt</D:href><D:propstat><D:prop><lp1:resourcetype/>"
           "<lp1:getcontentlength> 42 </lp1:getcontentlength>"
           "<lp1:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</lp1:getlastmodified></D:prop></D:propstat>"
           "</D:response>");
  auto entries = read_ok(text);
  ASSERT_EQ(entries.size(), 2u);
  // The date lies 9 days, 3:55:49 after the one in the next entry: 784111777 + 777600 + 14149 =
  // 784903526. The trailing slash of the href is gone from the path.
  EXPECT_EQ(entries[0], (DavEntry{"/Zone", "Zone", true, std::nullopt, 784903526}));
  EXPECT_EQ(entries[1], (DavEntry{"/Zone/a b.txt", "a b.txt", false, 42, 784111777}));
}

TEST(ParseMultistatus, AnyPrefixButOnlyUpToTheFirstColon) {
  // Elements match by local name, so no prefix, x, lp9 and d all work here although none of them
  // is declared. The third response gets its path from its second href.
  auto entries = read_ok("<multistatus><response><href>/a</href></response>"
                         "<x:response><lp9:href>/b</lp9:href></x:response>"
                         "<d:response><a:b:href>/c</a:b:href><d:href>/d</d:href></d:response></multistatus>");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/a");
  EXPECT_EQ(entries[1].path, "/b");
  EXPECT_EQ(entries[2].path, "/d");
  // Local names are case-sensitive.
  EXPECT_TRUE(read_ok("<D:Response><D:href>/a</D:href></D:Response>").empty());
}

TEST(ParseMultistatus, CollectionCountsOnlyInsideResourcetype) {
  // The three responses place collection before, inside and after resourcetype. The last one shows
  // that the closing tag must end the resourcetype state, or /c would turn into a folder.
  auto entries =
      read_ok(wrap("<D:response><D:href>/a</D:href><D:collection/></D:response>"
                   "<D:response><D:href>/b</D:href><D:resourcetype><D:collection></D:collection></D:resourcetype>"
                   "<D:getcontentlength>10</D:getcontentlength></D:response>"
                   "<D:response><D:href>/c</D:href><D:resourcetype></D:resourcetype><D:collection/></D:response>"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].isDir);
  EXPECT_TRUE(entries[1].isDir);
  EXPECT_FALSE(entries[1].size); // a folder never has a size
  EXPECT_FALSE(entries[2].isDir);
}

TEST(ParseMultistatus, TextFieldRules) {
  auto entries = read_ok(wrap(
      // Two hrefs: the last wins (a lock owner's href, for instance).
      "<D:response><D:href>/first</D:href><D:lockdiscovery><D:owner><D:href>/owner</D:href></D:owner>"
      "</D:lockdiscovery></D:response>"
      // Pieces around a comment: the last piece wins.
      "<D:response><D:href>/x<!-- c -->/y</D:href></D:response>"
      // A CDATA href is never read, so the response has no href and disappears.
      "<D:response><D:href><![CDATA[/cdata]]></D:href></D:response>"
      // Entities and character references are replaced.
      "<D:response><D:href>/a&amp;b&#x20;&#233;&lt;&gt;&apos;&quot;</D:href>"
      "<D:displayname>Tom &amp; Jerry</D:displayname></D:response>"
      // A response without href is dropped silently.
      "<D:response><D:displayname>nameless</D:displayname></D:response>"
      // An empty or self-closing displayname leaves the name to the path.
      "<D:response><D:href>/n1</D:href><D:displayname></D:displayname></D:response>"
      "<D:response><D:href>/n2</D:href><D:displayname/></D:response>"
      // Text outside a response or a known field is skipped, even with bad entities.
      "<D:response><D:href>/skip</D:href><D:other>&bogus;</D:other></D:response>"));
  std::vector<std::string> paths;
  for (auto& e : entries) paths.push_back(e.path);
  // Eight responses give six entries, because the CDATA one and the nameless one drop out. The
  // indexes below count entries, not responses, so Tom & Jerry is at 2 although it is the fourth
  // response.
  EXPECT_EQ(paths, (std::vector<std::string>{"/owner", "/y", "/a&b é<>'\"", "/n1", "/n2", "/skip"}));
  EXPECT_EQ(entries[2].name, "Tom & Jerry");
  EXPECT_EQ(entries[3].name, "n1");
  EXPECT_EQ(entries[4].name, "n2");
}

TEST(ParseMultistatus, UnfinishedResponsesNeverBecomeEntries) {
  // A response opened again before it closed drops the first.
  auto entries = read_ok(wrap("<D:response><D:href>/a</D:href><D:response><D:href>/b</D:href></D:response>"
                              "</D:response>"));
  // Two closing tags yield one entry, so closing a response when none is in progress must add
  // nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/b");
  // A document that ends inside an element is refused: a cut listing is not a listing.
  auto cut = parse_multistatus("<D:multistatus><D:response><D:href>/a</D:href></D:response><D:response>");
  // The complete /a response goes too: the caller gets an error and no partial list.
  EXPECT_FALSE(cut);
}

TEST(ParseMultistatus, DoctypeIsSkippedAndEntitiesNeverExpanded) {
  // The internal subset holds > characters within its brackets, so the reader has to skip to the
  // real end of the doctype to reach the m element.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">"
      "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>";
  EXPECT_TRUE(read_ok(laughs + "<m><D:response><D:href>/ok</D:href></D:response></m>").size() == 1);
  // Declared entities count as unknown. Expanded, b would be five times ten letters, and nested
  // further such declarations grow exponentially; ext would pull in a local file. Both references
  // fail instead.
  auto expanded = parse_multistatus(laughs + "<m><D:response><D:href>&b;</D:href></D:response></m>");
  ASSERT_FALSE(expanded);
  auto external = parse_multistatus(laughs + "<m><D:response><D:href>&ext;</D:href></D:response></m>");
  ASSERT_FALSE(external);
}

TEST(ParseMultistatus, HostileShapesEndInEntriesOrErrors) {
  std::string deep;
  // Depth must not cost call stack: a reader recursing once per element could overflow at 200000
  // levels. The same string is refused while its tags are open and accepted once the loop below
  // has closed them.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  EXPECT_FALSE(parse_multistatus(deep));
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  EXPECT_TRUE(read_ok(deep).empty());
  std::string huge = "<D:response><D:href>/" + std::string(4 << 20, 'x') + "</D:href></D:response>";
  auto entries = read_ok(huge);
  ASSERT_EQ(entries.size(), 1u);
  // 4 << 20 is 4194304 letters, plus one for the leading slash. Long text must arrive whole and in
  // one piece.
  EXPECT_EQ(entries[0].path.size(), (4u << 20) + 1);
  // A NUL in the text does not end the document. If it did, the matching pair on the next line
  // would look unclosed and fail as well. The length 8 keeps the NUL in the string.
  EXPECT_FALSE(parse_multistatus(std::string("<a>\0</b>", 8)));
  EXPECT_TRUE(read_ok(std::string("<a>\0</a>", 8)).empty());
  // The > belongs to the quoted value, so the tag is still open when the input ends.
  EXPECT_FALSE(parse_multistatus("<a attr='>'"));
}

TEST(ParseContentLength, Table) {
  // Surrounding spaces and one plus sign are allowed, and everything else must be decimal digits.
  // 18446744073709551615 is the largest 64-bit value; one more gives no value rather than wrapping
  // to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"42", 42},
      {" 42 ", 42},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", {}},
      {"-1", {}},
      {"4.2e3", {}},
      {"", {}},
      {"+", {}},
      {"1 2", {}},
      {"0x10", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_content_length(text), want) << text;
}

TEST(ParseHttpDate, ThreeFormsAndValidity) {
  const std::int64_t t = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
  // Two-digit years from 70 count as 19xx and lower ones as 20xx, so 69 is 2069. That day is 36160
  // days after 1 January 1970, a Thursday; 36160 leaves 5 when divided by 7, which makes it the
  // Tuesday the text claims. A weekday that disagrees is refused, as are second 60, a one-digit
  // day in the comma form and a time before 1970.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\n", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Sun Nov 06 08:49:37 1994", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Monday, 01-Jan-face 00:00:00 GMT", {}},
      {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000}, // 2069
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Mon, 06 Nov 1994 08:49:37 GMT", {}},        // wrong weekday
      {"Thu, 29 Feb 2001 00:00:00 GMT", {}},        // not a leap year
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400}, // a leap year
      {"Wed, 31 Dec 1969 23:59:59 GMT", {}},        // before 1970
      {"Sun, 06 Nov 1994 24:00:00 GMT", {}},
      {"Sun, 06 Nov 1994 08:60:00 GMT", {}},
      {"Sun, 06 Nov 1994 08:49:60 GMT", {}},
      {"Sun, 06 nov 1994 08:49:37 GMT", {}},
      {"Sun, 06 Nov 1994 08:49:37 UTC", {}},
      {"Sun, 6 Nov 1994 08:49:37 GMT", {}},
      {"1994-11-06T08:49:37Z", {}},
      {"", {}},
      {"Sun, 06 Nov 1994 08:49:37 GMT\xC2\xA0", {}}, // non-ASCII
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_http_date(text), want) << text;
}

// The form a write's If-Unmodified-Since goes out in, read back as the server reads it.
TEST(FormatHttpDate, ImfFixdateThatReadsBackWhateverTheLocale) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},    {1765735524, "Sun, 14 Dec 2025 18:05:24 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"}, {-5, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_http_date(seconds), text) << seconds;
    // Negative times are written as the epoch, so -5 reads back as 0. The other values survive the
    // round trip unchanged.
    EXPECT_EQ(parse_http_date(text), std::max<std::int64_t>(seconds, 0)) << text;
  }
}

TEST(DavEntryJson, KeysInOrderWithNulls) {
  // Comparing the dumped text rather than the parsed object pins the key order too. Absent values
  // appear as null instead of being left out.
  DavEntry entry{"/a", "a", false, std::nullopt, std::nullopt};
  EXPECT_EQ(dav_entry_to_json(entry).dump(),
            R"({"path":"/a","name":"a","isDir":false,"size":null,"lastModified":null})");
  entry.size = 3;
  // The JSON keeps a negative time as it is, unlike format_http_date, which raises it to 0.
  entry.lastModified = -5;
  EXPECT_EQ(dav_entry_to_json(entry).dump(), R"({"path":"/a","name":"a","isDir":false,"size":3,"lastModified":-5})");
}

} // namespace
} // namespace lodera::webdav
