#include <gtest/gtest.h>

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

} // namespace
} // namespace lodera::sync
