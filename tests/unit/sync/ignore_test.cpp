#include <gtest/gtest.h>

#include "sync/aside.hpp"
#include "sync/ignore.hpp"

namespace lodera::sync {
namespace {

TEST(IgnoreRules, NamesTable) {
  const char* ignored[] = {"Thumbs.db",          "THUMBS.DB",
                           "Desktop.ini",        ".ds_store",
                           ".DS_Store",          ".localized",
                           ".temporaryitems",    "~$Budget.xlsx",
                           ".~lock.lettre.odt#", "._photo.jpg",
                           ".lodera-owner",      ".lodera",
                           ".lodera-anything",   "rapport.pdf.lodera-part",
                           ".lodera-part"};
  const char* kept[] = {"Thumbs.db.old",
                        ".Lodera-owner",
                        "rapport.LODERA-PART",
                        "~Budget.xlsx",
                        "_photo.jpg",
                        "lodera.txt",
                        "",
                        "Thumbs.dbx",
                        "xThumbs.db",
                        "desktop.in",
                        ".~Lock.x",
                        "Thumbs\xC3\xA9.db",
                        "photo.lodera-part.jpg"};
  for (auto name : ignored) EXPECT_TRUE(is_ignored_name(name)) << name;
  for (auto name : kept) EXPECT_FALSE(is_ignored_name(name)) << name;
}

// A folder set aside for deletion: ignored by every run, and its own name read back
// from it by the next pass, even when the name had to be cut to fit in 255 bytes.
TEST(IgnoreRules, FoldersSetAsideKeepTheirNameAndAreIgnored) {
  const std::string long_name = std::string(231, 'a') + "\xC3\xA9t\xC3\xA9"; // the cut falls inside the first "é"
  struct Case {
    std::string name;
    std::string read_back;
  };
  const Case cases[] = {{"Impôts 2024", "Impôts 2024"}, {".env", ".env"}, {long_name, std::string(231, 'a')}};
  for (const auto& c : cases) {
    const std::string aside = aside_name(c.name, 0x00c0ffee);
    EXPECT_TRUE(aside.starts_with(".lodera-aside-00c0ffee-")) << aside;
    EXPECT_LE(aside.size(), 255u);
    EXPECT_TRUE(is_ignored_name(aside));
    EXPECT_EQ(aside_original(aside), c.read_back);
  }
  // Only the engine's own pattern is read back: a name a person gave is never taken for one.
  for (const char* other : {".lodera-aside-", ".lodera-aside-0c0ffee-x", ".lodera-aside-00c0ffeg-x",
                            ".lodera-aside-00c0ffee-", ".lodera-aside-00c0ffee_x", ".lodera-aside-00c0ffee-..",
                            ".lodera-owner", "Impôts 2024", ".Lodera-aside-00c0ffee-x"})
    EXPECT_EQ(aside_original(other), std::nullopt) << other;
}

} // namespace
} // namespace lodera::sync
