// The shared text helpers, and one name that is not UTF-8 seen from both sides of a pass.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "core/local_fs.hpp"
#include "core/text.hpp"
#include "files.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"
#include "sync/transfer.hpp"
#include "temp_dir.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Table-driven checks of the byte-level text helpers, then of the descriptor owner and the bounded
// file reader that sit beside them. Each test stands alone; this constant and the temporary folder
// helper are what they have in common. The test with the longest path encodes a raw name into an
// href, lets the listing code turn it into a remote path, maps that to a local file and scans the
// folder, so that the keys of both sides meet in one comparison.
const std::string R = "\xEF\xBF\xBD"; // U+FFFD

TEST(LossyUtf8, EachMaximalInvalidSequenceBecomesOneReplacement) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The count follows the longest start that could still become a valid sequence. E2 82 is such a
  // start, so it gives one replacement; in E0 80 AF the 80 may not follow E0, so E0 ends alone and
  // the two other bytes count one each: three.
  const Case cases[] = {
      {"", ""},
      {"ok", "ok"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + R}, // Latin-1
      {"\xE2\x82", R},        // truncated sequence: one, not two
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R}, // truncated four-byte sequence
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                 // overlong lead is invalid alone
      {"\xE0\x80\xAF", R + R + R},         // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\x80\xBF", R + R},                 // lone continuation bytes
      {"\xFE\xFF", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // The rows carry no label, so the printed bytes identify the one that failed.
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    // Holds for the output of every row, whatever text the table expects: bad bytes in must still
    // give valid UTF-8 out.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

// The planner keys both sides by text. A name that is not UTF-8 reaches it from the
// vault's listing (percent-decoded href); the local copy that the download makes of it
// must come back from the local scan under that very key, or one file would be two.
TEST(LossyUtf8, ANameThatIsNotUtf8ReadsTheSameFromTheListingAndTheLocalScan) {
  // "\x98" and "b" are separate literals because a hex escape takes in every hex digit that
  // follows it, and b is one.
  const std::string names[] = {"caf\xE9",
                               "a\xE2\x82",
                               "\xF0\x9F\x98"
                               "b",
                               "\xC0\xAF",
                               "x\xED\xA0\x80y",
                               "\xFF"};
  for (const std::string& raw : names) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    std::string href = "/Z/";
    // Every byte is escaped, letters too: "caf\xE9" becomes "%63%61%66%E9". The loop variable is
    // unsigned so that a byte above 0x7F formats as two digits and not as a negative number.
    for (unsigned char c : raw) href += fmt::format("%{:02X}", c);
    href += ".txt";
    webdav::PendingEntry pending;
    pending.href = href;
    auto remote = webdav::finish_entry(pending);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->path, lossy_utf8("/Z/" + raw + ".txt"));

    TempDir dir;
    // The zone "/Z" stands for the root itself, so the mapped file lands directly in the folder,
    // under the name with replacement characters.
    auto local_path = sync::map_sync_path(dir.path(), "/Z", remote->path);
    ASSERT_TRUE(local_path) << local_path.error().message();
    testing::write_file(*local_path, "downloaded");
    // The file as another program wrote it, under the raw bytes: not a second entry.
    testing::write_file(dir.path() / (raw + ".txt"), "raw");

    sync::SyncContext context;
    context.root = dir.path();
    context.zone = "/Z";
    context.local = std::make_shared<PosixFs>();
    auto scan = sync::scan_local(context);
    ASSERT_TRUE(scan) << scan.error().message();
    // The folder now holds two files whose names differ in bytes but read as the same text. The
    // key set is compared whole, so a second key for the raw name would fail the test just as a
    // missing one would.
    std::set<std::string> keys;
    for (const auto& [key, entry] : *scan) keys.insert(key);
    EXPECT_EQ(keys, std::set<std::string>{remote->path});
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // E2 80 is how several of the white space characters begin (U+2003 is E2 80 83), so the last row
  // shows that a cut sequence is not trimmed on the strength of its first bytes.
  const Case cases[] = {
      {"\u2003\t a b \r\n\u00a0", "a b"},
      {"\u200bx", "\u200bx"}, // a zero-width space is no white space
      {"x\xC3", "x\xC3"},     // a cut sequence at the end stays
      {"\xC3x", "\xC3x"},
      {"\u3000", ""},
      {"", ""},
      {"\u0085a\u2028\u2029\u202f\u205f\u1680", "a"},
      {" \xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << ::testing::PrintToString(c.text);

  // C3 A9 decodes to (0x03 << 6) | 0x29 = 0xE9. A length of 0 says that nothing could be decoded,
  // which covers a cut sequence, a wrong continuation byte and an index at the end of the text; a
  // loop that advances by the length must therefore test for 0 first.
  EXPECT_EQ(decode_utf8_at("a\xC3\xA9", 1).code_point, 0xE9u);
  EXPECT_EQ(decode_utf8_at("a\xC3\xA9", 1).length, 2u);
  EXPECT_EQ(decode_utf8_at("\xC3", 0).length, 0u);
  EXPECT_EQ(decode_utf8_at("\xE2\x28\xA1", 0).length, 0u) << "a byte that does not continue";
  EXPECT_EQ(decode_utf8_at("x", 1).length, 0u);
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // The two bytes of É lie above 0x7F and pass through unchanged, so folding never breaks a UTF-8
  // sequence.
  EXPECT_EQ(ascii_lower("Content-Type: UTF-8 É"), "content-type: utf-8 É");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('['), '[');
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Thumbs.db", "THUMBS.DB", true},
      {"localhost", "LocalHost", true},
      {"", "", true},
      {"put", "PUT ", false},
      {"a", "b", false},
      {"@", "`", false}, // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false}, // é and É: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ascii_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(starts_with_ascii_nocase("<html lang=fr>", "<HTML"));
  // A text shorter than the prefix does not match, even though all of its characters agree.
  EXPECT_FALSE(starts_with_ascii_nocase("<ht", "<HTML"));
}

TEST(HttpToken, TokenCharactersOfRfc9110) {
  for (unsigned char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(is_http_token_char(c)) << c;
  static constexpr char kOthers[] = "\0 \"(),/:;<=>?@[\\]{}\x7f\x80\xff";
  // The explicit length keeps the leading NUL among the tested characters: built from the pointer
  // alone, the view would be empty and the loop would check nothing. The -1 leaves out the
  // terminator.
  for (unsigned char c : std::string_view(kOthers, sizeof kOthers - 1)) EXPECT_FALSE(is_http_token_char(c)) << int(c);
}

TEST(PercentDecode, DecodesEscapesOfEitherCaseAndLeavesTheRest) {
  struct Case {
    std::string_view in, out;
  };
  // A percent sign counts as an escape only with two hex digits behind it; otherwise it is copied
  // as it stands, and so is "+", which does not become a space here.
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"caf%E9", "caf\xE9"}, // bytes, not text
      {"100%", "100%"},
      {"%4", "%4"},
      {"%41", "A"}, // an escape that ends the text
      {"%zz%4g", "%zz%4g"},
      {"a+b", "a+b"},
      {"%252F", "%2F"}, // decoded once only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(hex_digit_value('f'), 15);
  // -1 marks a character that is no hex digit, as 0 is a valid value.
  EXPECT_EQ(hex_digit_value('G'), -1);
}

TEST(Quoted, JsonAndDescribedForms) {
  struct Case {
    std::string text;
    std::string json;
    std::string described;
  };
  // The two styles part ways on control characters. JSON has short names for \b and \f and pads
  // the others to four digits, while the described form names only \n, \r and \t and writes the
  // rest in braces without padding. 0x7F goes out raw in both.
  const Case cases[] = {
      {"plain é", "\"plain é\"", "\"plain é\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
      {"\b\f", "\"\\b\\f\"", "\"\\u{8}\\u{c}\""},
      {std::string("\0\x1f", 2), "\"\\u0000\\u001f\"", "\"\\u{0}\\u{1f}\""},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string json, described;
    append_quoted(json, c.text);
    append_quoted(described, c.text, QuoteStyle::Described);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(described, c.described);
  }
}

TEST(SystemText, TheSystemsDescriptionOfAnErrorNumber) {
  // The wording is that of glibc in its default locale, so these lines depend on the C library and
  // on the process not having switched its message language.
  EXPECT_EQ(system_text(ENOENT), "No such file or directory");
  EXPECT_EQ(system_text(EACCES), "Permission denied");
  EXPECT_EQ(system_text(std::make_error_code(std::errc::file_exists)), "File exists");
  EXPECT_EQ(system_text(0), "Success");
}

TEST(OwnedFd, ClosesOnceWhateverPathItTakes) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  testing::write_file(file, "x");
  // F_GETFD only asks about the descriptor and fails once the number is closed. The answer holds
  // as long as no other open has taken the number in between.
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };

  int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    OwnedFd held(raw);
    OwnedFd moved(std::move(held));
    EXPECT_FALSE(held.valid());
    EXPECT_EQ(moved.get(), raw);
    OwnedFd assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(is_open(raw));
  }
  // Three owners have been destroyed by now, and only the last assigned one still held the number;
  // the check inside the block shows that neither move closed it.
  EXPECT_FALSE(is_open(raw)) << "closed when the last owner went";

  raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    OwnedFd held(raw);
    EXPECT_EQ(held.release(), raw);
  }
  EXPECT_TRUE(is_open(raw)) << "released: the caller closes it";
  OwnedFd other(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const int second = other.get();
  // raw is still open, so the second open was given a different number. reset closes that one and
  // takes over raw, which gives the released descriptor an owner again.
  other.reset(raw);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(other.get(), raw);
}

TEST(ReadRegularFile, WholeRegularFilesOnly) {
  TempDir dir;
  testing::write_file(dir.path() / "small", "0123456789");
  EXPECT_EQ(read_regular_file(dir.path() / "small"), "0123456789");
  // The limit is inclusive: ten bytes pass a limit of 10. One byte too many gives no content at
  // all, not the first nine bytes.
  EXPECT_EQ(read_regular_file(dir.path() / "small", 10), "0123456789");
  EXPECT_EQ(read_regular_file(dir.path() / "small", 9), std::nullopt) << "above the limit";
  EXPECT_EQ(read_regular_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_regular_file(dir.path()), std::nullopt) << "a folder";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until a writer comes, and none ever does
  // here.
  EXPECT_EQ(read_regular_file(dir.path() / "fifo"), std::nullopt) << "a FIFO must not hang the reader";
  fs::create_symlink(dir.path() / "small", dir.path() / "link");
  // The link is followed: what counts is that its target is a regular file.
  EXPECT_EQ(read_regular_file(dir.path() / "link"), "0123456789");
}

} // namespace
} // namespace lodera
