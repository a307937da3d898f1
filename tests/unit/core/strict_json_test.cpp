/*
 * Feeds the strict JSON parser good and bad texts, and reads values back through the typed
 * readers. Parsing yields a tree of nodes that keep their kind and position, so a reader can
 * refuse a value later and still say where it stood. Error texts are compared literally, so their
 * wording is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "core/strict_json.hpp"

namespace lodera::json {
namespace {

TEST(StrictJson, SyntaxProblemsArePositioned) {
  struct Case {
    std::string text;
    std::string error; // empty: accepted
  };
  const Case cases[] = {
      {"{}", ""},
      {" [1, -2, 3.5, 1e3, true, false, null, \"\\u00e9\\ud83d\\ude00\"] ", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number"},
      {"-", "invalid number"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"abc", "EOF while parsing a string"},
      {"tru", "EOF while parsing a value"},
      {"nul1", "expected ident"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1e999", "number out of range"},
      {"\"é\" x", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << " -> " << parsed.error().to_string();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_NE(parsed.error().to_string().find(c.error), std::string::npos)
          << c.text << " -> " << parsed.error().to_string();
    }
  }
}

// The outermost array is level 1, so 128 brackets pass and 129 fail.
TEST(StrictJson, DepthLimitCountsTheOutermostValue) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description, "recursion limit exceeded");
  EXPECT_FALSE(parse(nested(100000))); // no stack overflow
}

TEST(StrictJson, NumbersKeepTheirKind) {
  // 18446744073709551615 is the largest 64-bit unsigned value; one more no longer fits and becomes
  // a Float, as does the number one below the smallest i64. The 5.0 stays a Float too, and
  // read_i64 refuses it despite its whole value.
  auto doc = parse("[5, -5, 5.0, 1e2, 18446744073709551615, 18446744073709551616, -9223372036854775809]");
  ASSERT_TRUE(doc);
  const auto& n = doc->items;
  EXPECT_EQ(n[0].type, NodeType::Unsigned);
  EXPECT_EQ(n[1].type, NodeType::Integer);
  EXPECT_EQ(n[2].type, NodeType::Float);
  EXPECT_EQ(n[3].type, NodeType::Float);
  EXPECT_EQ(n[4].unsigned_, UINT64_MAX);
  EXPECT_EQ(n[5].type, NodeType::Float);
  EXPECT_EQ(n[6].type, NodeType::Float);
  EXPECT_EQ(read_i64(n[1]).value(), -5);
  EXPECT_EQ(read_i64(n[2]).error().description, "invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(read_u64(n[1]).error().description, "invalid value: integer `-5`, expected u64");
}

TEST(StrictJson, FieldsInDocumentOrderWithDuplicates) {
  constexpr std::string_view fields[] = {"a", "b"};
  auto doc = parse(R"({"b": 1, "x": 2, "x": 3, "a": "s"})");
  ASSERT_TRUE(doc);
  // Results follow the order of the fields array, not the document: index 0 is "a" although "b"
  // comes first. The unknown "x" is ignored, even twice.
  auto found = read_fields(*doc, fields, "struct T");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0]->text, "s");
  EXPECT_EQ((*found)[1]->unsigned_, 1u);
  auto dup = parse(R"({"a": 1,
 "a": 2})");
  auto refused = read_fields(*dup, fields, "struct T");
  ASSERT_FALSE(refused);
  // Column 4 is the closing quote of the second key, after a space, a quote and the letter.
  EXPECT_EQ(refused.error().to_string(), "duplicate field `a` at line 2 column 4");
  EXPECT_EQ(read_fields(*parse("[]"), fields, "struct T").error().description,
            "invalid type: sequence, expected struct T");
}

} // namespace
} // namespace lodera::json
