// The names of the engine's own files beside the documents: one of its own for every
// download, within the name limit, hidden from both sides, and read back for what they
// say (which kind, which download, which document).

#include <set>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "files/download.hpp"
#include "sync/ignore.hpp"
#include "sync/part_files.hpp"

namespace lodera::sync {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(EngineFileNames, FreshHiddenWithinTheLimitAndReadBack) {
  const fs::path folder = "/home/u/Coffre";
  const std::vector<std::string> names = {
      "rapport.pdf",
      "Doc.txt",
      "doc.txt",
      std::string(243, 'n'),
      std::string(250, 'n'),
      std::string(255, 'n'),
      repeat("é", 127) + "x",  // 255 bytes of two-byte characters
      repeat("€", 85),         // three-byte characters
      repeat("𝄞", 63) + "abc", // four-byte characters
  };
  constexpr std::uint64_t kInode = 0x1234abcdULL;
  std::set<fs::path> made;
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path target = folder / name;
    for (const auto& [path, kind] : {std::pair{part_path_of(target), EngineFileName::Kind::Part},
                                     std::pair{part_path_of(target), EngineFileName::Kind::Part},
                                     std::pair{kept_path_of(target, kInode), EngineFileName::Kind::Kept},
                                     std::pair{kept_path_of(target, 0), EngineFileName::Kind::Kept}}) {
      EXPECT_TRUE(made.insert(path).second) << path; // never twice the same name
      EXPECT_EQ(path.parent_path(), folder);
      const std::string file_name = path.filename().string();
      EXPECT_LE(file_name.size(), 255u);
      EXPECT_TRUE(is_valid_utf8(file_name)) << file_name;
      // Hidden from the scan and the listing, so no vault file is ever placed at it nor
      // sent from it; never one of the download command's names.
      EXPECT_TRUE(is_ignored_name(file_name)) << file_name;
      EXPECT_FALSE(file_name.starts_with(files::kCommandPartPrefix)) << file_name;
      auto parsed = engine_file_name(file_name);
      ASSERT_TRUE(parsed) << file_name;
      EXPECT_EQ(parsed->kind, kind);
      EXPECT_FALSE(parsed->name.empty());
      EXPECT_TRUE(name.starts_with(parsed->name)) << parsed->name;
      if (name.size() <= 150) EXPECT_EQ(parsed->name, name);
      if (kind == EngineFileName::Kind::Kept) EXPECT_TRUE(parsed->inode == kInode || parsed->inode == 0);
    }
  }
}

TEST(EngineFileNames, OtherNamesAreNotTheEnginesOwn) {
  const std::vector<std::string> others = {
      "rapport.pdf",
      "rapport.pdf.lodera-part", // a user's own, or an older version's
      ".lodera-part",
      ".lodera-owner",
      ".lodera-dl-0123456789abcdef.lodera-part",
      files::command_part_path("/home/u").filename().string(),
      ".lodera-sync-0123456789abcdef-.lodera-part",      // no document name
      ".lodera-sync-0123456789ABCDEF-a.txt.lodera-part", // not the engine's digits
      ".lodera-sync-0123456789abcde-a.txt.lodera-part",  // one digit short
      ".lodera-sync-0123456789abcdef-a.txt",             // no suffix
      ".lodera-kept-0123456789abcdef-a.txt.lodera-part", // no tag after the inode
      "x.lodera-sync-0123456789abcdef-a.txt.lodera-part",
  };
  for (const auto& name : others) EXPECT_FALSE(engine_file_name(name)) << name;
  auto kept = engine_file_name(".lodera-kept-00000000000004d2-0123456789abcdef-a b.txt.lodera-part");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, EngineFileName::Kind::Kept);
  EXPECT_EQ(kept->inode, 1234u);
  EXPECT_EQ(kept->name, "a b.txt");
}

} // namespace
} // namespace lodera::sync
