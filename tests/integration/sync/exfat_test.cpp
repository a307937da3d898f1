// The mirror on a real exFAT file system mounted through FUSE, as a USB stick is: no
// rename flags, names that ignore case, no hard links, whole-second times.

#include <gtest/gtest.h>

#include "apache_suite.hpp"
#include "exfat_mount.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

namespace fs = std::filesystem;
using lodera::testing::ExfatMount;
using lodera::testing::read_file;
using lodera::testing::write_file;
using testing_support::SyncFixture;

std::error_code err(std::errc e) { return std::make_error_code(e); }

TEST(PosixFsOnExfat, RenamesKeepTheirPromisesWithoutTheFlags) {
  ExfatMount stick;
  if (!stick.mounted()) GTEST_SKIP() << stick.missing();
  const fs::path at = stick.path();
  PosixFs disk;
  write_file(at / "a.txt", "a");
  write_file(at / "Doc.txt", "doc");
  // Twice each: the second time the refused flags are no longer asked for.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    write_file(at / "b.txt", "b");
    EXPECT_EQ(disk.rename(at / "a.txt", at / "b.txt", Replace::No).error(), err(std::errc::file_exists));
    // The same name in another case is the same file here: never replaced.
    EXPECT_EQ(disk.rename(at / "a.txt", at / "doc.txt", Replace::No).error(), err(std::errc::file_exists));
    EXPECT_EQ(read_file(at / "Doc.txt"), "doc");
    EXPECT_EQ(disk.rename(at / "a.txt", at / "b.txt", Replace::Exchange).error(), err(std::errc::invalid_argument));
    EXPECT_EQ(read_file(at / "a.txt"), "a");
    EXPECT_EQ(read_file(at / "b.txt"), "b");
    EXPECT_EQ(disk.rename(at / "none", at / "c.txt", Replace::No).error(), err(std::errc::no_such_file_or_directory));
    ASSERT_TRUE(disk.rename(at / "a.txt", at / "c.txt", Replace::No));
    EXPECT_EQ(read_file(at / "c.txt"), "a");
    ASSERT_TRUE(disk.rename(at / "c.txt", at / "a.txt", Replace::Yes));
  }
}

} // namespace
} // namespace lodera::sync
