// The display order of a folder listing and the thinning of duplicate paths.

#include <gtest/gtest.h>

#include "files/listing.hpp"

namespace lodera::files {
namespace {

using webdav::DavEntry;

// Small listings are built in memory and handed to arrange_listing, which sorts and thins them in
// place and returns how many entries it dropped. Because it changes its argument, each case works
// on a copy of its input. The helpers make the entries and flatten a result into strings, so that
// order and surviving entry are compared in one step. lower_name is checked apart, on single
// names.
DavEntry file(std::string path, std::string name, std::optional<std::int64_t> time = std::nullopt) {
  return DavEntry{std::move(path), std::move(name), false, 1, time};
}
DavEntry folder(std::string path, std::string name) { return DavEntry{std::move(path), std::move(name), true, {}, {}}; }

std::vector<std::string> paths(const std::vector<DavEntry>& entries) {
  std::vector<std::string> out;
  // An entry with a time reads "/d/x@30" and one without reads "/d/x", so the expected strings
  // also tell which duplicate survived.
  for (const auto& e : entries) out.push_back(e.path + (e.lastModified ? "@" + std::to_string(*e.lastModified) : ""));
  return out;
}

TEST(ListingOrder, FoldersFirstThenLowerCasedNamesAsBytes) {
  struct Case {
    const char* what;
    std::vector<DavEntry> in;
    std::vector<std::string> out;
  };
  // Lower-cased, "Été.pdf" begins with byte 0xC3 and "zèbre.pdf" with 0x7A, which puts z first.
  // Where the lower-cased names are equal the path bytes decide: "/d/Foo" comes before "/d/foo"
  // because F is 0x46 and f is 0x66, although the input has them the other way round.
  const std::vector<Case> cases = {
      {"folder first, names ignoring ASCII case",
       {file("/d/b.txt", "b.txt"), file("/d/A.txt", "A.txt"), file("/d/c.txt", "c.txt"), folder("/d/Z", "Z")},
       {"/d/Z", "/d/A.txt", "/d/b.txt", "/d/c.txt"}},
      {"é sorts after every ASCII letter",
       {file("/d/Été.pdf", "Été.pdf"), file("/d/zèbre.pdf", "zèbre.pdf")},
       {"/d/zèbre.pdf", "/d/Été.pdf"}},
      {"equal lower-cased names keep their path order",
       {file("/d/foo", "foo"), file("/d/Foo", "Foo")},
       {"/d/Foo", "/d/foo"}},
      {"the display name decides, not the path",
       {file("/d/a.txt", "zz"), file("/d/z.txt", "aa")},
       {"/d/z.txt", "/d/a.txt"}},
      // "Σ" lowers to "ς" (0xCF 0x82) at the end of a word, the apostrophe skipped, and
      // to "σ" (0xCF 0x83) elsewhere: "ΑΣ'" sorts before "ασ".
      {"final sigma", {file("/d/2", "ΑΣ'"), file("/d/1", "ασ")}, {"/d/2", "/d/1"}},
      {"zero and one entry come back as they are", {file("/d/x", "x")}, {"/d/x"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    auto entries = c.in;
    EXPECT_EQ(arrange_listing(entries), 0u) << c.what;
    EXPECT_EQ(paths(entries), c.out) << c.what;
  }
}

TEST(ListingOrder, LowerCasingIsTheFullUnicodeMapping) {
  EXPECT_EQ(lower_name("RAPPORT"), "rapport");
  EXPECT_EQ(lower_name("ÉTÉ"), "été");
  EXPECT_EQ(lower_name("İ"), "i\u0307"); // two characters
  EXPECT_EQ(lower_name("ΟΔΟΣ"), "οδος");
  // Each word is judged by itself: the space ends the first one, so both sigmas take the final
  // form.
  EXPECT_EQ(lower_name("ΟΔΟΣ ΑΣ"), "οδος ας");
  EXPECT_EQ(lower_name("Σ"), "σ");       // no cased letter before it
  EXPECT_EQ(lower_name("ΑΣ'Α"), "ασ'α"); // the apostrophe is skipped: a letter follows
  EXPECT_EQ(lower_name("ΑΣ'"), "ας'");
}

TEST(ListingOrder, DuplicatePathsKeepTheNewestAndAreCounted) {
  struct Case {
    const char* what;
    std::vector<DavEntry> in;
    std::size_t dropped;
    std::vector<std::string> out;
  };
  // In the first case the times are 10, 30 and none: the entry with 30 stays and the two others
  // are counted as dropped.
  const std::vector<Case> cases = {
      {"three of one path: the latest time wins",
       {file("/d/x", "x", 10), file("/d/x", "x", 30), file("/d/x", "x"), file("/d/a", "a")},
       2,
       {"/d/a", "/d/x@30"}},
      {"same time: the first of the answer wins",
       {DavEntry{"/d/x", "premier", false, 1, 5}, DavEntry{"/d/x", "second", false, 2, 5}},
       1,
       {"/d/x@5"}},
      {"a time beats none", {file("/d/x", "x"), file("/d/x", "x", 1)}, 1, {"/d/x@1"}},
      {"none with a time: the first wins",
       {DavEntry{"/d/x", "premier", false, 1, {}}, DavEntry{"/d/x", "second", false, 2, {}}},
       1,
       {"/d/x"}},
  };
  for (const auto& c : cases) {
    auto entries = c.in;
    EXPECT_EQ(arrange_listing(entries), c.dropped) << c.what;
    EXPECT_EQ(paths(entries), c.out) << c.what;
    // Both entries of these cases have the same path and time, so paths() cannot tell them apart
    // and only the name can. The cases are picked by their label, which has to be the same text
    // here and in the table.
    if (c.what == std::string("same time: the first of the answer wins") ||
        c.what == std::string("none with a time: the first wins"))
      EXPECT_EQ(entries[0].name, "premier") << c.what;
  }
}

} // namespace
} // namespace lodera::files
