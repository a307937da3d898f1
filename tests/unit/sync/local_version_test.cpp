// Whether a local path still holds what the scan saw, and sizes between rows and files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/local_version.hpp"

namespace lodera::sync {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(UnchangedSinceScan, HoldsOnlyWhileThePathIsWhatTheScanSaw) {
  testing::TempDir dir;
  PosixFs local;
  const fs::path file = dir.path() / "a.txt";
  testing::write_file(file, "four");
  set_mtime(file, 1'700'000'000);
  const fs::path old = dir.path() / "old.txt"; // a time before 1970, which the scan records as 0
  testing::write_file(old, "x");
  set_mtime(old, -5);
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path link = dir.path() / "link";
  fs::create_symlink("a.txt", link); // 5 bytes, with the file's time: only its kind tells it apart
  set_mtime(link, 1'700'000'000);
  const fs::path missing = dir.path() / "missing.txt";

  struct Case {
    const char* what;
    fs::path path;
    std::optional<LocalEntry> seen;
    bool unchanged;
  };
  const Case cases[] = {
      {"same file", file, LocalEntry{4, 1'700'000'000, false}, true},
      {"saved again, other length", file, LocalEntry{5, 1'700'000'000, false}, false},
      {"saved again, other second", file, LocalEntry{4, 1'700'000'001, false}, false},
      {"made since the scan", file, std::nullopt, false},
      {"a time before 1970", old, LocalEntry{1, 0, false}, true},
      {"still nothing", missing, std::nullopt, true},
      {"gone since the scan", missing, LocalEntry{4, 1'700'000'000, false}, false},
      {"a folder is no file the scan saw", folder, LocalEntry{0, 0, true}, false},
      {"a link now stands there", link, LocalEntry{5, 1'700'000'000, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(unchanged_since_scan(local, c.path, c.seen), c.unchanged) << c.what;
}

TEST(Sizes, ConvertOnlyWhatFits) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(signed_size(std::uint64_t{0}), 0);
  EXPECT_EQ(signed_size(static_cast<std::uint64_t>(kMax)), kMax);
  EXPECT_EQ(signed_size(static_cast<std::uint64_t>(kMax) + 1), std::nullopt);
  EXPECT_EQ(signed_size(std::optional<std::uint64_t>()), std::nullopt);
  EXPECT_EQ(unsigned_size(std::optional<std::int64_t>(kMax)), static_cast<std::uint64_t>(kMax));
  EXPECT_EQ(unsigned_size(std::optional<std::int64_t>(-1)), std::nullopt);
  EXPECT_EQ(unsigned_size(std::optional<std::int64_t>()), std::nullopt);
}

} // namespace
} // namespace lodera::sync
