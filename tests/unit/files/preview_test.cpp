// The class of a file by its extension, the preview answer, and the streamed reading of
// a text preview.

#include <fstream>

#include <gtest/gtest.h>

#include "files/preview.hpp"
#include "temp_dir.hpp"

namespace lodera::files {
namespace {

// Covers the three steps of a preview: choosing a class from the path, writing the answer as JSON,
// and reading a text up to a number of characters. read_text_preview answers in two layers: the
// outer one fails when the file cannot be read, the inner one is empty when the bytes are not
// UTF-8. The tests therefore check the outer layer before they look into the inner one. The
// fixture writes each case to a real file.
TEST(PreviewMediaTable, TheExtensionAfterTheLastDotDecides) {
  using M = PreviewMedia;
  // Only the last part of the path is searched for a dot, so "rapports.2024/lisezmoi" has no
  // extension, while ".pdf" is one with nothing before it. The match is exact apart from ASCII
  // case: a space at the end or full-width letters make it a different extension.
  const std::vector<std::pair<std::string, std::optional<M>>> cases = {
      {"/d/RAPPORT.PDF", M::Pdf},
      {"/d/photo.JpEg", M::Image},
      {"/d/.pdf", M::Pdf},
      {"/d/a.png", M::Image},
      {"/d/a.jpg", M::Image},
      {"/d/a.gif", M::Image},
      {"/d/a.webp", M::Image},
      {"/d/a.avif", M::Image},
      {"/d/a.bmp", M::Image},
      {"/d/a.svg", M::Image},
      {"/d/a.txt", M::Text},
      {"/d/a.md", M::Text},
      {"/d/a.json", M::Text},
      {"/d/a.yaml", M::Text},
      {"/d/a.yml", M::Text},
      {"/d/a.csv", M::Text},
      {"/d/a.log", M::Text},
      {"/d/a.XML", M::Text},
      {"/d/notes", std::nullopt},
      {"/d/notes.", std::nullopt},
      {"/d/", std::nullopt},
      {"/zone/rapports.2024/lisezmoi", std::nullopt},
      {"/d/archive.tar.gz", std::nullopt},
      {"/d/notes.txt.bak", std::nullopt},
      {"/d/a.docx", std::nullopt},
      {"/d/a.PDF ", std::nullopt},
      {"/d/a.ＰＤＦ", std::nullopt},
  };
  for (const auto& [path, media] : cases) EXPECT_EQ(preview_media(path), media) << path;
}

TEST(PreviewAnswer, EachKindWritesItsKeysInOrder) {
  Preview ready;
  ready.kind = Preview::Kind::Ready;
  ready.path = "/tmp/x.pdf";
  // Deliberately at odds with the .pdf path: the answer takes the class from this field and does
  // not work it out again.
  ready.media = PreviewMedia::Image;
  EXPECT_EQ(preview_to_json(ready).dump(), R"({"kind":"ready","path":"/tmp/x.pdf","media":"image"})");
  Preview text;
  text.kind = Preview::Kind::Text;
  text.text = "é";
  text.truncated = true;
  EXPECT_EQ(preview_to_json(text).dump(), R"({"kind":"text","text":"é","truncated":true})");
  EXPECT_EQ(preview_to_json(Preview::unsupported()).dump(), R"({"kind":"unsupported"})");
  Preview large;
  large.kind = Preview::Kind::TooLarge;
  large.bytes = 30000000;
  EXPECT_EQ(preview_to_json(large).dump(), R"({"kind":"tooLarge","bytes":30000000})");
}

class TextPreviewRead : public ::testing::Test {
protected:
  std::filesystem::path write(const std::string& bytes) {
    // The counter gives each call its own file within a test, and starts again at 0 for the next
    // one because the fixture is built anew.
    auto path = dir.path() / ("t" + std::to_string(++m_count) + ".txt");
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testing::TempDir dir;

private:
  int m_count = 0;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(TextPreviewRead, CountsCharactersNotBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
    bool truncated;
  };
  // 40000 times "é" is 80000 bytes and still not truncated. The flag is set only when something
  // was left out, so a text of exactly the limit does not carry it.
  const std::vector<Case> cases = {
      {"empty", "", "", false},
      {"exactly the limit", repeat("a", 40000), repeat("a", 40000), false},
      {"one more", repeat("a", 40001), repeat("a", 40000), true},
      {"two-byte characters", repeat("é", 40000), repeat("é", 40000), false},
      {"four-byte characters cut at the limit", repeat("😀", 40001), repeat("😀", 40000), true},
      {"byte-order mark kept",
       "\xEF\xBB\xBF"
       "bonjour\r\n",
       "\xEF\xBB\xBF"
       "bonjour\r\n",
       false},
      // 65535 ASCII bytes put a 3-byte character across the reader's first buffer.
      {"a character across the read buffer", repeat("a", 65535) + "€", repeat("a", 40000), true},
  };
  for (const auto& c : cases) {
    auto read = read_text_preview(write(c.bytes));
    ASSERT_TRUE(read.has_value()) << c.what;
    ASSERT_TRUE(read->has_value()) << c.what;
    // Compared inside EXPECT_TRUE, so that a failure does not print tens of thousands of
    // characters.
    EXPECT_TRUE((*read)->text == c.text) << c.what;
    EXPECT_EQ((*read)->truncated, c.truncated) << c.what;
  }
  // The last case above is cut before its "€" and cannot show that the character came through
  // whole. These 65536 characters stay under a limit of 70000, so here it must appear in the text.
  auto small = read_text_preview(write(repeat("a", 65535) + "€"), 70000);
  ASSERT_TRUE(small && *small);
  EXPECT_EQ((*small)->text, repeat("a", 65535) + "€");
}

TEST_F(TextPreviewRead, InvalidUtf8AnywhereIsNoText) {
  // The bad byte behind 50000 letters lies beyond the part that would be shown, so the whole file
  // has to be checked, not just its first 40000 characters. A sequence still incomplete at the end
  // of the file counts as invalid too.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Latin-1", "caf\xE9"},
      {"after the limit", repeat("a", 50000) + "\xFF"},
      {"cut at the end", "abc\xE2\x82"},
      {"overlong", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lone continuation", "\x80"},
  };
  for (const auto& [what, bytes] : cases) {
    auto read = read_text_preview(write(bytes));
    // The reading itself succeeded; content that is no text is an answer, not an error.
    ASSERT_TRUE(read.has_value()) << what;
    EXPECT_FALSE(read->has_value()) << what;
  }
}

TEST_F(TextPreviewRead, AFileThatCannotBeReadNamesItself) {
  auto missing = dir.path() / "absent.txt";
  auto read = read_text_preview(missing);
  ASSERT_FALSE(read.has_value());
  // The whole error is compared, so both the path and the system's wording belong to the message.
  EXPECT_EQ(read.error(), AppError::other("lecture de " + missing.string() + " : No such file or directory"));
}

} // namespace
} // namespace lodera::files
