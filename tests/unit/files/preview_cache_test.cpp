// The bound of the preview cache: which files go, oldest first, and which always stay.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "files/download.hpp"
#include "files/preview_cache.hpp"
#include "temp_dir.hpp"

namespace lodera::files {
namespace {

using std::chrono::seconds;

// Files of chosen size and age are laid in a temporary folder, trim_preview_cache runs on it, and
// the names left are compared. The ages are counted back from this fixed instant, which is also
// passed to the trimming, so the limits can be tested to the second whenever the test runs.
// PreviewCacheUse, which can answer the "in use" question the trimming asks through its callback,
// is checked apart and without files on disk.
const WallClock::time_point kNow = WallClock::time_point(seconds(1'800'000'000));

// A file of `size` bytes (sparse) last modified `modified` and read `read` before kNow.
void put(const std::filesystem::path& path, std::uint64_t size, seconds modified, seconds read) {
  { std::ofstream(path) << ""; }
  // Growing the file changes its modification time, so the size has to be set before the times.
  std::filesystem::resize_file(path, size);
  auto at = [](seconds before) {
    const auto since = (kNow - before).time_since_epoch();
    return timespec{static_cast<time_t>(std::chrono::duration_cast<seconds>(since).count()), 0};
  };
  // utimensat expects the access time first and the modification time second, the reverse of this
  // function's parameters.
  const timespec times[2] = {at(read), at(modified)};
  // A failed assertion here leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(PreviewCache, RemovesTheLeastRecentlyUsedFilesUntilTheTotalFits) {
  struct File {
    std::string name;
    std::uint64_t size;
    seconds modified;
    seconds read;
  };
  struct Case {
    std::string what;
    std::vector<File> files;
    std::uint64_t max_total;
    std::set<std::string> in_use; // as the running program knows it
    std::set<std::string> left;
  };
  // Three files of 40 make 120 against a bound of 80. Removing b, the oldest at 900 seconds,
  // leaves exactly 80, which fits, so c stays. Age is taken from the later of the two times: the b
  // written 9000 seconds ago but read 120 seconds ago outlives an a of 300. Recent files and files
  // in use stay even if the total remains too high, as with 100 left against a bound of 10.
  const std::vector<Case> cases = {
      {"under the bound nothing goes",
       {{"a.pdf", 40, seconds(3600), seconds(3600)}, {"b.pdf", 60, seconds(7200), seconds(7200)}},
       100,
       {},
       {"a.pdf", "b.pdf"}},
      {"oldest first, and no more than needed",
       {{"a.pdf", 40, seconds(300), seconds(300)},
        {"b.pdf", 40, seconds(900), seconds(900)},
        {"c.pdf", 40, seconds(600), seconds(600)}},
       80,
       {},
       {"a.pdf", "c.pdf"}},
      {"a file read lately is recent, whenever it was written",
       {{"a.pdf", 50, seconds(300), seconds(300)}, {"b.pdf", 50, seconds(9000), seconds(120)}},
       50,
       {},
       {"b.pdf"}},
      {"written or read within the last minute stays, even past the bound",
       {{"a.pdf", 50, seconds(59), seconds(3600)},
        {"b.pdf", 50, seconds(3600), seconds(10)},
        {"c.pdf", 50, seconds(3600), seconds(3600)}},
       10,
       {},
       {"a.pdf", "b.pdf"}},
      {"a file the program is writing or handed out stays",
       {{"a.pdf", 50, seconds(7200), seconds(7200)}, {"b.pdf", 50, seconds(3600), seconds(3600)}},
       50,
       {"a.pdf"},
       {"a.pdf"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& f : c.files) put(dir.path() / f.name, f.size, f.modified, f.read);
    auto removed = trim_preview_cache(dir.path(), c.max_total, kNow, [&](const std::filesystem::path& file) {
      return c.in_use.contains(file.filename().string());
    });
    EXPECT_EQ(names_in(dir.path()), c.left) << c.what;
    // Ties the returned list to the disk: as many files reported as are gone.
    EXPECT_EQ(removed.size(), c.files.size() - c.left.size()) << c.what;
  }
}

TEST(PreviewCache, LinksAndFoldersAreNeitherCountedNorTouched) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  put(elsewhere.path() / "cible.pdf", 500, seconds(7200), seconds(7200));
  std::filesystem::create_symlink(elsewhere.path() / "cible.pdf", dir.path() / "lien.pdf");
  std::filesystem::create_directory(dir.path() / "dossier");
  put(dir.path() / "dossier" / "dedans.pdf", 500, seconds(7200), seconds(7200));
  put(dir.path() / "seul.pdf", 100, seconds(7200), seconds(7200));

  // seul.pdf alone fills the bound of 100 exactly. Had the link's target or the file inside the
  // folder been counted, the total would be over and seul.pdf, two hours old, would go.
  EXPECT_TRUE(trim_preview_cache(dir.path(), 100, kNow, [](const std::filesystem::path&) { return false; }).empty());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dossier", "lien.pdf", "seul.pdf"}));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "cible.pdf"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dossier" / "dedans.pdf"));
}

TEST(PreviewCache, TheProgramsUseLastsAMinuteAfterWritingOrHandingOut) {
  PreviewCacheUse use;
  const std::filesystem::path file = "/cache/apercu/x.pdf";
  const auto part = command_part_path("/cache/apercu");
  EXPECT_FALSE(use.in_use(file, kNow));
  {
    PreviewCacheUse::Writing writing(use, file);
    EXPECT_TRUE(use.in_use(file, WallClock::now() + std::chrono::hours(1))) << "while written, whatever the time";
    // The guard was given x.pdf only, and this part name was made apart from it, so a part file is
    // recognised by its name while a write is under way.
    EXPECT_TRUE(use.in_use(part, WallClock::now() + std::chrono::hours(1))) << "its part file too";
    EXPECT_FALSE(use.in_use("/cache/apercu/autre.pdf", WallClock::now() + std::chrono::hours(1)));
  }
  // Asked right after the guard is gone: a part file gets no further minute.
  EXPECT_FALSE(use.in_use(part, WallClock::now())) << "no download under way";
  use.used(file, kNow);
  EXPECT_TRUE(use.in_use(file, kNow + seconds(59)));
  // The minute is half open: 59 seconds after the use still counts, 60 does not.
  EXPECT_FALSE(use.in_use(file, kNow + seconds(60)));
}

} // namespace
} // namespace lodera::files
