// The part file of a command's download: its own name, never one the sync uses.

#include <gtest/gtest.h>

#include "files/download.hpp"
#include "sync/ignore.hpp"
#include "sync/transfer.hpp"

namespace lodera::files {
namespace {

TEST(CommandPartName, IsFreshHiddenFromTheSyncAndInTheFolderAsked) {
  const std::filesystem::path folder = "/home/u/Coffre";
  const auto first = command_part_path(folder);
  const auto second = command_part_path(folder);
  EXPECT_NE(first, second);
  for (const auto& part : {first, second}) {
    EXPECT_EQ(part.parent_path(), folder);
    const std::string name = part.filename();
    EXPECT_TRUE(name.starts_with(kCommandPartPrefix)) << name;
    EXPECT_TRUE(name.ends_with(sync::kPartSuffix)) << name;
    EXPECT_TRUE(sync::is_ignored_name(name)) << name;
  }
}

// The sync makes a part file only for a name it synchronises, and none of those gives a
// part name beginning as the command's do: the two can never meet on one name.
TEST(CommandPartName, NeverTheSyncsPartNameOfAnyFileItSynchronises) {
  const std::filesystem::path folder = "/home/u/Coffre";
  const std::string long_name = std::string(250, 'r') + ".pdf";
  const std::vector<std::string> targets = {
      "rapport.pdf",
      "rapport.pdf.lodera-part",
      ".lodera-dl-0123456789abcdef",
      ".lodera-dl-0123456789abcdef.lodera-part",
      "lodera-dl-x",
      ".loderax",
      long_name,
      ".lodera-dl-" + long_name,
      command_part_path(folder).filename(),
  };
  for (const auto& target : targets) {
    const std::string engine_part = sync::part_path_of(folder / target).filename();
    if (!sync::is_ignored_name(target)) EXPECT_FALSE(engine_part.starts_with(kCommandPartPrefix)) << target;
  }
}

} // namespace
} // namespace lodera::files
