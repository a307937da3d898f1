// The mirror on a real exFAT file system mounted through FUSE, as a USB stick is: no
// rename flags, names that ignore case, no hard links, whole-second times.

#include <sys/statfs.h>

#include <algorithm>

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
using lodera::testing::TempDir;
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

// A sync of the whole stick may not reach it through FUSE: each file and folder is synced
// on its own there.
TEST(PosixFsOnExfat, AStickIsSyncedFileByFile) {
  ExfatMount stick;
  if (!stick.mounted()) GTEST_SKIP() << stick.missing();
  PosixFs disk;
  EXPECT_FALSE(disk.syncs_whole_disk(stick.path()));
  ASSERT_TRUE(disk.anchor(stick.path()));
  EXPECT_FALSE(disk.syncs_whole_disk(stick.path()));
  EXPECT_TRUE(disk.sync_folder(stick.path()));
}

// A local ext4 disk is synced as one through the anchored folder only: by a descriptor
// opened with the anchor, which every write-back error since is reported to.
TEST(PosixFsOnExt4, TheWholeDiskIsSyncedThroughTheAnchor) {
  TempDir here;
  struct statfs about {};
  if (::statfs(here.path().c_str(), &about) != 0 || about.f_type != 0xEF53)
    GTEST_SKIP() << "the temporary folder is not on ext4";
  PosixFs disk;
  EXPECT_FALSE(disk.syncs_whole_disk(here.path()));
  EXPECT_EQ(disk.sync_whole_disk(here.path()).error(), err(std::errc::not_supported));
  ASSERT_TRUE(disk.anchor(here.path()));
  EXPECT_TRUE(disk.syncs_whole_disk(here.path()));
  EXPECT_TRUE(disk.sync_whole_disk(here.path()));
  EXPECT_EQ(disk.sync_whole_disk(here.path() / "absent").error(), err(std::errc::not_supported));
}

// A stick that refused the rename flags takes them away from itself only: the same
// file system object still swaps two names in one step on an ext4 folder.
TEST(PosixFsOnExfat, AStickRefusingTheFlagsLeavesThemToTheOtherDisks) {
  ExfatMount stick;
  if (!stick.mounted()) GTEST_SKIP() << stick.missing();
  TempDir here;
  struct statfs about {};
  if (::statfs(here.path().c_str(), &about) != 0 || about.f_type != 0xEF53)
    GTEST_SKIP() << "the temporary folder is not on ext4";
  PosixFs disk;
  write_file(stick.path() / "a.txt", "a");
  write_file(stick.path() / "b.txt", "b");
  EXPECT_EQ(disk.rename(stick.path() / "a.txt", stick.path() / "b.txt", Replace::Exchange).error(),
            err(std::errc::invalid_argument));
  write_file(here.path() / "a.txt", "a");
  write_file(here.path() / "b.txt", "b");
  ASSERT_TRUE(disk.rename(here.path() / "a.txt", here.path() / "b.txt", Replace::Exchange));
  EXPECT_EQ(read_file(here.path() / "a.txt"), "b");
  EXPECT_EQ(read_file(here.path() / "b.txt"), "a");
  // Refused again on the stick without asking.
  EXPECT_EQ(disk.rename(stick.path() / "a.txt", stick.path() / "b.txt", Replace::Exchange).error(),
            err(std::errc::invalid_argument));
}

// The look that stands in for the flag is made in the folder the rename acts on: with the
// root swapped for an empty folder (a drive pulled out), a name taken in the anchored
// folder is still never replaced.
TEST(PosixFsOnExfat, ANameTakenInTheAnchoredFolderIsNeverReplacedAfterTheRootIsSwapped) {
  ExfatMount stick;
  if (!stick.mounted()) GTEST_SKIP() << stick.missing();
  const fs::path root = stick.path() / "Documents";
  fs::create_directories(root / "d");
  PosixFs disk;
  ASSERT_TRUE(disk.anchor(root));
  write_file(root / "d" / "part", "download");
  write_file(root / "d" / "Save.txt", "save");
  fs::rename(root, stick.path() / "drive");
  fs::create_directories(root / "d");
  // Twice: the refused flag asked, then no longer asked.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(disk.rename(root / "d" / "part", root / "d" / "save.txt", Replace::No).error(),
              err(std::errc::file_exists));
    EXPECT_EQ(read_file(stick.path() / "drive" / "d" / "Save.txt"), "save");
    EXPECT_FALSE(fs::exists(root / "d" / "save.txt"));
  }
  ASSERT_TRUE(disk.rename(root / "d" / "part", root / "d" / "new.txt", Replace::No));
  EXPECT_EQ(read_file(stick.path() / "drive" / "d" / "new.txt"), "download");
  ASSERT_TRUE(disk.anchor({}));
}

// The engine with its folder on the stick and the vault on Apache.
class OnExfat : public testing_support::OnSharedApache {
protected:
  void SetUp() override {
    OnSharedApache::SetUp();
    if (HasFatalFailure()) return;
    if (!m_stick.mounted()) GTEST_SKIP() << m_stick.missing();
    auto remote = std::make_shared<webdav::DavRemoteStore>(m_client);
    f = std::make_unique<SyncFixture>(remote, zone(), std::make_shared<PosixFs>(), m_stick.path() / "Documents");
    f->context.client = m_client;
  }

  // A pass with changes to make, then one that finds nothing to do (nothing sent back).
  void settle_quietly() {
    f->settle();
    auto rows = f->rows();
    auto again = f->pass();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, PassSummary{});
    EXPECT_EQ(f->rows(), rows);
  }

  ExfatMount m_stick;
  std::unique_ptr<SyncFixture> f;
};

TEST_F(OnExfat, EveryKindOfChangeSettlesAndTheSidesStayEqual) {
  for (auto name :
       {"a.txt", "edit-here.txt", "edit-there.txt", "edit-both.txt", "gone-here.txt", "gone-there.txt", "moved.txt"})
    f->write_remote(std::string("docs/") + name, std::string("v1 of ") + name);
  f->write_remote("docs/deep/er/b.pdf", std::string(300'000, 'b'));
  // The first sync down onto the stick, and no download sent back by the next pass.
  settle_quietly();
  EXPECT_EQ(f->local_state(), f->remote_state());
  EXPECT_EQ(f->local_state().size(), 11u);

  f->write_local("docs/new-here.txt", "new here");
  f->write_local("docs/edit-here.txt", "v2 here");
  f->rename_local("docs/moved.txt", "docs/deep/moved-here.txt");
  f->remove_local("docs/gone-here.txt");
  f->write_remote("docs/new-there.txt", "new there");
  f->write_remote("docs/edit-there.txt", "v2 there");
  f->remove_remote("docs/gone-there.txt");
  f->write_local("docs/edit-both.txt", "both, here");
  f->write_remote("docs/edit-both.txt", "both, there");
  settle_quietly();
  auto local = f->local_state();
  EXPECT_EQ(local, f->remote_state());
  EXPECT_EQ(local["docs/edit-here.txt"], "v2 here");
  EXPECT_EQ(local["docs/edit-there.txt"], "v2 there");
  EXPECT_EQ(local["docs/deep/moved-here.txt"], "v1 of moved.txt");
  EXPECT_FALSE(local.contains("docs/gone-here.txt"));
  EXPECT_FALSE(local.contains("docs/gone-there.txt"));
  EXPECT_TRUE(local.contains("docs/new-there.txt"));
  // Both edited: the vault's version in place, this one beside it as a conflict copy.
  EXPECT_EQ(local["docs/edit-both.txt"], "both, there");
  EXPECT_EQ(std::ranges::count_if(local, [](const auto& item) { return item.second == "both, here"; }), 1);
}

TEST_F(OnExfat, OfTwoSpellingsInTheVaultOneComesDownAndTheOtherWaitsThere) {
  lodera::testing::LogCapture log;
  f->write_remote("Doc.txt", "upper");
  f->write_remote("doc.txt", "lower");
  f->write_remote("Dossier/x.txt", "in upper");
  f->write_remote("dossier/y.txt", "in lower");
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    log.clear();
    auto done = f->pass();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->uploaded, 0u);
    EXPECT_EQ(done->pushed, 0u);
  }
  // The vault keeps both versions untouched; the disk holds one of each pair, with its
  // own bytes, and nothing of the other.
  auto remote = f->remote_state();
  EXPECT_EQ(remote["Doc.txt"], "upper");
  EXPECT_EQ(remote["doc.txt"], "lower");
  EXPECT_EQ(remote["Dossier/x.txt"], "in upper");
  EXPECT_EQ(remote["dossier/y.txt"], "in lower");
  auto local = f->local_state();
  ASSERT_EQ(local.size(), 3u) << ::testing::PrintToString(local);
  const bool upper = local.contains("Doc.txt");
  EXPECT_EQ(upper ? local["Doc.txt"] : local["doc.txt"], upper ? "upper" : "lower");
  const bool upper_folder = local.contains("Dossier");
  if (upper_folder)
    EXPECT_EQ(local["Dossier/x.txt"], "in upper");
  else
    EXPECT_EQ(local["dossier/y.txt"], "in lower");
  // Each one left is named once a pass, with why.
  auto named = log.matching("ne distingue pas les majuscules");
  ASSERT_EQ(named.size(), 2u) << ::testing::PrintToString(log.lines());
  const std::string left = upper ? "/doc.txt :" : "/Doc.txt :";
  EXPECT_EQ(std::ranges::count_if(named, [&](const std::string& line) { return line.find(left) != std::string::npos; }),
            1);
}

} // namespace
} // namespace lodera::sync
