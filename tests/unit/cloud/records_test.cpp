// The strict readers and the writers of the service's records: one table per rule.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/records.hpp"

namespace lodera::cloud {
namespace {

// Reads `body` as the record named by `record` and answers whether it was accepted.
bool accepts(std::string_view record, std::string_view body) {
  // The record type is a template argument, so a table row can only choose it through a name; this
  // chain turns the name into the matching call. A new record needs a line here before a table can
  // use it.
  if (record == "SpaceInfo") return read_answer<SpaceInfo>(body).has_value();
  if (record == "Processing") return read_answer<Processing>(body).has_value();
  if (record == "ProcessingList") return read_answer<ProcessingList>(body).has_value();
  if (record == "Device") return read_answer<Device>(body).has_value();
  if (record == "Devices") return read_answer<Devices>(body).has_value();
  if (record == "Guide") return read_answer<Guide>(body).has_value();
  if (record == "GuideCard") return read_answer<GuideCard>(body).has_value();
  if (record == "Guides") return read_answer<Guides>(body).has_value();
  if (record == "ShareLink") return read_answer<ShareLink>(body).has_value();
  if (record == "Links") return read_answer<Links>(body).has_value();
  if (record == "NewShare") return read_answer<NewShare>(body).has_value();
  if (record == "Storage") return read_answer<Storage>(body).has_value();
  // Returning false alone would let a misspelt name pass in rows that expect a refusal, so the
  // failure is recorded as well.
  ADD_FAILURE() << "unknown record " << record;
  return false;
}

struct Case {
  std::string_view record;
  // An owned string, since some rows build their body by joining pieces; the record name can be a
  // view because the rows use literals.
  std::string body;
  bool accepted;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // An `EXPECT`, so one wrong row does not hide those after it; the printed record and body
    // identify the row.
    EXPECT_EQ(accepts(c.record, c.body), c.accepted) << c.record << " " << c.body;
  }
}

// A smallest accepted link: the three times may be left out, but `accessCount` may not, as the
// missing-member table shows. It has no outer list, so tests can join it into one.
const std::string kLink = R"({"id":"l1","url":"https://x/l1","accessCount":0,"scope":"internal","level":"read",)"
                          R"("requireEmail":false,"hasPassword":false})";

TEST(RecordReaders, TextAroundTheValue) {
  check({
      {"NewShare", R"({"url":"u","filename":"f"})", true},
      {"NewShare", " \t\r\n{\"url\":\"u\",\"filename\":\"f\"} \n", true},
      {"NewShare", R"({"url":"u","filename":"f"} x)", false},
      {"NewShare", R"({"url":"u","filename":"f"}{})", false},
      {"NewShare", "\xEF\xBB\xBF{\"url\":\"u\",\"filename\":\"f\"}", false},
      {"NewShare", "", false},
      {"NewShare", "   ", false},
      {"NewShare", "null", false},
      {"NewShare", "<html>oops</html>", false},
      // Text that is not UTF-8, raw or escaped.
      {"NewShare", "{\"url\":\"\xff\",\"filename\":\"f\"}", false},
      {"NewShare", "{\"url\":\"u\",\"filename\":\"f\",\"x\":\"\xc3\"}", false},
      {"NewShare", R"({"url":"\ud800","filename":"f"})", false},
      {"NewShare", R"({"url":"\ud83d\ude00","filename":"\u00e9"})", true},
  });
}

TEST(RecordReaders, MembersUnknownDuplicateMissing) {
  // Repeats are treated by whether the key is known: `extra` may come twice, `url` may not. A
  // first value of null does not free the key for a second one, as the `label` row shows.
  check({
      // Members in any order, unknown keys skipped whatever their value, even repeated.
      {"NewShare", R"({"filename":"f","extra":[1,{"a":null}],"url":"u","extra":2})", true},
      {"Devices", R"({"devices":[{"id":"d","current":true,"os":"linux"}],"total":1})", true},
      // A known key twice.
      {"NewShare", R"({"url":"u","filename":"f","url":"v"})", false},
      {"Devices", R"({"devices":[],"devices":[]})", false},
      {"Device", R"({"id":"d","current":true,"label":null,"label":"x"})", false},
      // Keys compare exactly.
      {"NewShare", R"({"URL":"u","filename":"f"})", false},
      // Required members missing.
      {"NewShare", R"({"url":"u"})", false},
      {"Device", R"({"current":true})", false},
      {"Storage", R"({"quotaBytes":5})", false},
      {"ShareLink",
       R"({"id":"l1","url":"u","scope":"internal","level":"read","requireEmail":false,"hasPassword":false})", false},
      {"Links", R"({})", false},
      // Not an object at all.
      {"NewShare", R"("u")", false},
      {"Storage", "12", false},
  });
}

TEST(RecordReaders, OptionalMembersAbsentOrNull) {
  // Covers both ways of having no value in one body: `createdAt` is null, while `label`,
  // `lastUsedAt` and `revokedAt` are absent. All must read as `nullopt`.
  auto device = read_answer<Device>(R"({"id":"d1","createdAt":null,"current":false})");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(*device, (Device{"d1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  // The writer does not remember which members were absent: each `nullopt` goes out as an explicit
  // null, so the output has all six keys.
  EXPECT_EQ(to_json(*device).dump(),
            R"({"id":"d1","label":null,"createdAt":null,"lastUsedAt":null,"revokedAt":null,"current":false})");

  auto storage = read_answer<Storage>(R"({"usedBytes":0})");
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(*storage, (Storage{0, std::nullopt}));
  EXPECT_EQ(to_json(*storage).dump(), R"({"usedBytes":0,"quotaBytes":null})");

  auto space = read_answer<SpaceInfo>(R"({"id":"org-1","name":null,"kind":"family"})");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->name, std::nullopt);

  // Being optional widens the accepted values by null only: a subtitle of 3 is still refused, not
  // treated as missing.
  check({
      // A required text may not be null.
      {"SpaceInfo", R"({"id":null,"kind":"family"})", false},
      {"GuideCard", R"({"slug":"s","title":null})", false},
      {"GuideCard", R"({"slug":"s","title":"t","subtitle":null,"category":null})", true},
      {"GuideCard", R"({"slug":"s","title":"t","subtitle":3})", false},
      {"Device", R"({"id":"d","current":null})", false},
  });
}

TEST(RecordReaders, IntegersWithoutFractionOrExponentWithinRange) {
  // Takes the numbers as raw JSON text, so that a row controls the exact spelling; passing C++
  // numbers would lose the difference between `3`, `3.0` and `3e0`.
  auto processing = [](std::string_view bytes, std::string_view since) {
    return std::string(R"({"id":"p","name":"n","stage":"ocr","bytes":)") + std::string(bytes) + R"(,"since":)" +
           std::string(since) + "}";
  };
  // `bytes` is unsigned 64-bit, up to 2^64-1 = 18446744073709551615; `since` is signed 64-bit or
  // null. One step past either end is refused, not wrapped or clamped. Spelling counts as well as
  // value: `3.0` and `1e3` are whole numbers yet refused, and so are numbers in quotes.
  check({
      {"Processing", processing("0", "null"), true},
      {"Processing", processing("18446744073709551615", "-9223372036854775808"), true},
      {"Processing", processing("18446744073709551616", "0"), false},
      {"Processing", processing("-1", "0"), false},
      {"Processing", processing("1.5", "0"), false},
      {"Processing", processing("3.0", "0"), false},
      {"Processing", processing("1e3", "0"), false},
      {"Processing", processing("\"12\"", "0"), false},
      {"Processing", processing("12", "9223372036854775807"), true},
      {"Processing", processing("12", "9223372036854775808"), false},
      {"Processing", processing("12", "-9223372036854775809"), false},
      {"Processing", processing("12", "-1.0"), false},
      {"Processing", processing("12", "true"), false},
      {"Device", R"({"id":"d","createdAt":-5,"current":true})", true},
      {"Device", R"({"id":"d","createdAt":"5","current":true})", false},
      {"Storage", R"({"usedBytes":1,"quotaBytes":2E2})", false},
  });
  // Both extremes must come back digit for digit. A detour through a double, with its 53 bits of
  // precision, would round them.
  auto big = read_answer<Processing>(processing("18446744073709551615", "-9223372036854775808"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(to_json(*big).dump(),
            R"({"id":"p","name":"n","bytes":18446744073709551615,"stage":"ocr","since":-9223372036854775808})");
}

TEST(RecordReaders, EnumerationsMatchExactly) {
  // The quotes belong to the arguments, so that a row can also put null or a bare number where the
  // text is expected.
  auto link = [](std::string_view scope, std::string_view level) {
    return std::string(R"({"id":"l","url":"u","accessCount":3,"requireEmail":true,"hasPassword":false,"scope":)") +
           std::string(scope) + R"(,"level":)" + std::string(level) + "}";
  };
  // No trimming and no case folding: `Read`, ` read` and `External` are refused like an unknown
  // word. Null is refused too, as neither member is optional.
  check({
      {"ShareLink", link("\"internal\"", "\"read\""), true},
      {"ShareLink", link("\"external\"", "\"copy\""), true},
      {"ShareLink", link("\"external\"", "\"download\""), true},
      {"ShareLink", link("\"external\"", "\"Read\""), false},
      {"ShareLink", link("\"external\"", "\"write\""), false},
      {"ShareLink", link("\"external\"", "\" read\""), false},
      {"ShareLink", link("\"External\"", "\"read\""), false},
      {"ShareLink", link("null", "\"read\""), false},
      {"ShareLink", link("\"internal\"", "0"), false},
  });
}

TEST(RecordReaders, PositionalArrayForm) {
  // A record may also come as an array of its members in declared order. Nothing can be left out
  // there: an optional member needs its null, so a device takes six elements and five are refused.
  // The outer array stands for the record, so `[[]]` is an empty device list while `[]` lacks its
  // one member.
  check({
      {"NewShare", R"(["u","f"])", true},
      {"NewShare", R"(["u"])", false},
      {"NewShare", R"(["u","f","x"])", false},
      {"Device", R"(["d",null,null,null,null,true])", true},
      {"Device", R"(["d",null,null,null,true])", false},
      {"Storage", R"([10,null])", true},
      {"GuideCard", R"(["s","t",null,null])", true},
      {"GuideCard", R"(["s",null,null,null])", false},
      {"Devices", R"([[]])", true},
      {"Devices", R"([[["d",null,1,2,3,false]]])", true},
      {"Devices", R"([])", false},
      {"Links", "[[" + kLink + "]]", true},
      {"ProcessingList", R"([[["p","n",1,"s",null]]])", true},
  });
  // The seven in sixth place is `accessCount`, after the three times; swapping two times in the
  // declaration would still parse, and only the written form below would show it.
  auto share = read_answer<ShareLink>(R"(["l","u",1,null,3,7,"external","download",true,true])");
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(to_json(*share).dump(),
            R"({"id":"l","url":"u","createdAt":1,"expiresAt":null,"lastAccessAt":3,"accessCount":7,)"
            R"("scope":"external","level":"download","requireEmail":true,"hasPassword":true})");
}

TEST(RecordReaders, ListMembers) {
  // An empty list is fine, but null or an object in its place is refused: the list member is not
  // optional.
  check({
      {"Guides", R"({"guides":[]})", true},
      {"Guides", R"({"guides":null})", false},
      {"Guides", R"({"guides":{}})", false},
      {"Links", R"({"links":[)" + kLink + "," + kLink + "]}", true},
      // One refused element refuses the whole answer.
      {"Links", R"({"links":[)" + kLink + R"(,{"id":"x"}]})", false},
      {"ProcessingList", R"({"processing":[{"id":"p","name":"n","bytes":-1,"stage":"s"}]})", false},
      {"ProcessingList", R"({"processing":[{"id":"p","name":"n","bytes":1.5,"stage":"s"}]})", false},
  });
  // One list may mix both forms: the first guide is an object without a subtitle, the second an
  // array. The writer gives objects for both.
  auto guides = read_answer<Guides>(R"({"guides":[{"slug":"a","title":"A","category":"impots"},["b","B",null,null]]})");
  ASSERT_TRUE(guides.has_value());
  EXPECT_EQ(to_json_array(guides->guides).dump(), R"([{"slug":"a","title":"A","subtitle":null,"category":"impots"},)"
                                                  R"({"slug":"b","title":"B","subtitle":null,"category":null}])");
  // No guides must be written as an empty array, not as null.
  EXPECT_EQ(to_json_array(read_answer<Guides>(R"({"guides":[]})")->guides).dump(), "[]");
}

TEST(RecordReaders, NestingLimitCountsTheOutermostValue) {
  // Gives `depth` opening brackets and as many closing ones, so `nested(2)` is `[[]]` and the
  // innermost array is empty.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The outermost array counts as level one, so 128 levels are the most accepted.
  EXPECT_TRUE(read_any_value(nested(128)).has_value());
  EXPECT_FALSE(read_any_value(nested(129)).has_value());
  // A deep value under a skipped member counts too.
  std::string deep = R"({"url":"u","filename":"f","x":)" + nested(127) + "}";
  // The object itself is one level, and 127 arrays under `x` bring the total to 128, just within
  // the limit.
  EXPECT_TRUE(read_answer<NewShare>(deep).has_value());
  std::string deeper = R"({"url":"u","filename":"f","x":)" + nested(128) + "}";
  // One array more makes 1 + 128 = 129, refused although the value of `x` would be thrown away.
  EXPECT_FALSE(read_answer<NewShare>(deeper).has_value());
}

TEST(RecordReaders, AnyValueForAnswersThatAreDropped) {
  // A top-level value need not be an object: a bare literal, text or number is enough.
  for (std::string_view body : {"{}", "null", "true", " [1,2] ", "\"ok\"", "-0.5"}) {
    EXPECT_TRUE(read_any_value(body).has_value()) << body;
  }
  // Accepting any value does not relax the syntax: there must be exactly one complete value, so
  // blank text, two objects and a cut-off `nul` are refused.
  for (std::string_view body : {"", " ", "{} {}", "nul", "{\"a\":}"}) {
    EXPECT_FALSE(read_any_value(body).has_value()) << body;
  }
}

TEST(RecordWriters, KeysInDeclaredOrderWithNulls) {
  // The expected texts are compared whole, so the order of the keys is part of the contract:
  // `slug` comes first here, where sorting would put `content` first.
  EXPECT_EQ(to_json(Guide{"s", "t", std::nullopt, "c"}).dump(),
            R"({"slug":"s","title":"t","subtitle":null,"content":"c"})");
  EXPECT_EQ(to_json(NewShare{"u", "f"}).dump(), R"({"url":"u","filename":"f"})");
  EXPECT_EQ(to_json(SpaceInfo{"o", std::nullopt, "business"}).dump(), R"({"id":"o","name":null,"kind":"business"})");
  EXPECT_EQ(to_json(Devices{{Device{"d", "PC", 1, 2, 3, true}}}).dump(),
            R"({"devices":[{"id":"d","label":"PC","createdAt":1,"lastUsedAt":2,"revokedAt":3,"current":true}]})");
  // Zero and the empty password stay distinct from null. The keys follow the declaration here,
  // whereas a request body made by `share_body` goes out with sorted keys.
  EXPECT_EQ(to_json(ShareOptions{ShareScope::external, ShareLevel::copy, 0u, "", true}).dump(),
            R"({"scope":"external","level":"copy","expiryDays":0,"password":"","requireEmail":true})");
}

// `options` of share_file: the refusals, and which fault is named first.
TEST(ShareOptionsReader, AcceptsAndRefuses) {
  struct OptionCase {
    std::string args;
    std::optional<std::string> error; // nullopt: accepted
  };
  // Values present are judged in sorted key order: expiryDays, level, password, requireEmail,
  // scope. With both `scope` and `level` bad, `level` is therefore named. Missing keys follow the
  // declared order instead: `{"requireEmail":true}` names `scope`, not `level`. In the array form,
  // a false in the password's place is named before the count of four. The expiry is an unsigned
  // 32-bit number, so 4294967295 passes and 4294967296 does not.
  const std::vector<OptionCase> cases = {
      {R"({"scope":"external","level":"download","requireEmail":false})", std::nullopt},
      {R"({"scope":"internal","level":"read","requireEmail":true,"expiryDays":4294967295,"password":""})",
       std::nullopt},
      {R"({"scope":"internal","level":"read","requireEmail":true,"extra":{"x":1}})", std::nullopt},
      {R"(["internal","copy",null,null,false])", std::nullopt},
      {R"(["internal","copy",null,"p"])", "invalid length 4, expected struct ShareOptions with 5 elements"},
      // In the array form too, the elements given are judged before their count.
      {R"(["internal","copy",null,false])", "invalid type: boolean `false`, expected a string"},
      {R"(["Internal","copy",null,null])", "unknown variant `Internal`, expected `internal` or `external`"},
      {R"(["internal","copy",null,null,"oui",1])", "invalid type: string \"oui\", expected a boolean"},
      {R"(["internal","copy",null,null,true,1])", "invalid length 6, expected struct ShareOptions with 5 elements"},
      {"null", "invalid type: null, expected struct ShareOptions"},
      {"\"internal\"", "invalid type: string \"internal\", expected struct ShareOptions"},
      {R"({"scope":"internal","level":"read"})", "missing field `requireEmail`"},
      {R"({"requireEmail":true})", "missing field `scope`"},
      {R"({"scope":"Internal","level":"read","requireEmail":true})",
       "unknown variant `Internal`, expected `internal` or `external`"},
      {R"({"scope":"internal","level":"write","requireEmail":true})",
       "unknown variant `write`, expected one of `read`, `copy`, `download`"},
      {R"({"scope":"internal","level":"read","requireEmail":true,"expiryDays":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"scope":"internal","level":"read","requireEmail":true,"expiryDays":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"scope":"internal","level":"read","requireEmail":true,"expiryDays":2.0})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"scope":"internal","level":"read","requireEmail":true,"expiryDays":"3"})",
       "invalid type: string \"3\", expected u32"},
      {R"({"scope":"internal","level":"read","requireEmail":null})", "invalid type: null, expected a boolean"},
      {R"({"scope":"internal","level":"read","requireEmail":true,"password":5})",
       "invalid type: integer `5`, expected a string"},
      // Present values are judged in key order before any missing key is named.
      {R"({"scope":"internal","expiryDays":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"scope":"bad","level":"bad","requireEmail":true})",
       "unknown variant `bad`, expected one of `read`, `copy`, `download`"},
  };
  for (const auto& c : cases) {
    // This parser's objects sort their keys, so this pass cannot show what happens when the
    // caller's order differs; the second loop covers that.
    auto read = read_share_options(nlohmann::json::parse(c.args));
    if (!c.error) {
      // The streamed `read.error()` is evaluated only when the check fails. Calling it on a
      // success would be undefined.
      EXPECT_TRUE(read.has_value()) << c.args << ": " << read.error();
    } else {
      // Must stop here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(read.has_value()) << c.args;
      EXPECT_EQ(read.error(), *c.error) << c.args;
    }
  }
  // As the bridge hands the argument over: a parsed node, members in the caller's order.
  for (const auto& c : cases) {
    auto node = json::parse(c.args);
    ASSERT_TRUE(node.has_value());
    auto read = read_share_options(*node);
    EXPECT_EQ(read.has_value(), !c.error) << c.args;
    // Guarded because the check above does not stop the loop: on an unexpected success there is no
    // error to read, and the mismatch is already recorded.
    if (c.error && !read) EXPECT_EQ(read.error(), *c.error) << c.args;
  }
  // Out of order, the first fault in key order is named; a repeated key counts once, last.
  auto node = json::parse(R"({"scope":"nope","level":"read","requireEmail":true,"expiryDays":-2})");
  // `scope` is bad as well and stands first in the text, but `expiryDays` sorts before it, so the
  // -2 is what the caller hears about.
  EXPECT_EQ(read_share_options(*node).error(), "invalid value: integer `-2`, expected u32");
  auto repeated = json::parse(R"({"scope":"bad","level":"read","requireEmail":true,"scope":"internal"})");
  // The first `scope`, "bad", would be refused if it were judged; the later "internal" has
  // replaced it. The strict `read_answer` readers differ here: they refuse a repeated known key.
  EXPECT_TRUE(read_share_options(*repeated).has_value());

  auto full = read_share_options(nlohmann::json::parse(
      R"({"scope":"external","level":"download","requireEmail":true,"expiryDays":0,"password":"p"})"));
  ASSERT_TRUE(full.has_value());
  // Accepting is not enough: this checks that each value lands in its own field, and that an
  // expiry of 0 is kept as a value and not read as absent.
  EXPECT_EQ(*full, (ShareOptions{ShareScope::external, ShareLevel::download, 0u, "p", true}));
}

} // namespace
} // namespace lodera::cloud
