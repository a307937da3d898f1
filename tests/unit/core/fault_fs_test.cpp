// The fault-injecting wrapper of LocalFs: faults reach the caller as their errno kinds and
// never touch the disk, and the durable writers built on LocalFs keep the old file.

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "fault_fs.hpp"
#include "files.hpp"
#include "sync/owner.hpp"
#include "temp_dir.hpp"

namespace lodera {
namespace {

namespace fs = std::filesystem;
using testing::FaultFs;
using testing::FsOp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Equality of error codes covers the category as well as the number, so the wrapper has to report
// its faults in the generic category used here.
std::error_code err(std::errc e) { return std::make_error_code(e); }

// The wrapper refers to the real disk beneath it, so disk is declared first and destroyed last.
// Tests act through faulty and verify with read_file, which goes around it.
class FaultFsTest : public ::testing::Test {
protected:
  fs::path at(std::string_view name) const { return dir.path() / name; }
  TempDir dir;
  PosixFs disk;
  FaultFs faulty{disk};
};

TEST_F(FaultFsTest, NoSpaceFailsWritesAndSyncsButNotReads) {
  write_file(at("kept"), "old");
  faulty.set_no_space(true);
  EXPECT_EQ(faulty.replace_atomically(at("kept"), "new").error(), err(std::errc::no_space_on_device));
  EXPECT_EQ(read_file(at("kept")), "old");

  auto part = faulty.create(at("part"));
  ASSERT_TRUE(part); // creating takes no room
  // Creating the file worked, but the refused append must not reach the disk, which is why the
  // file is found empty below.
  EXPECT_EQ((*part)->append("bytes").error(), err(std::errc::no_space_on_device));
  EXPECT_EQ((*part)->sync().error(), err(std::errc::no_space_on_device));
  EXPECT_TRUE((*part)->close());
  EXPECT_EQ(read_file(at("part")), "");
  EXPECT_EQ(faulty.sync_folder(dir.path()).error(), err(std::errc::no_space_on_device));

  auto file = faulty.open_read(at("kept"));
  ASSERT_TRUE(file);
  char buffer[8];
  // The three bytes of "old", read while the no-space fault is still on.
  EXPECT_EQ((*file)->read(buffer), 3u);
  EXPECT_TRUE(faulty.list(dir.path()));

  faulty.set_no_space(false);
  EXPECT_TRUE(faulty.replace_atomically(at("kept"), "new"));
  EXPECT_EQ(read_file(at("kept")), "new");
}

TEST_F(FaultFsTest, PlannedFailuresHitOnlyTheNextOperationsOfTheirKind) {
  write_file(at("a"), "A");
  // One failure is planned, for renames alone. The lstat in between passes without using it up,
  // and the same rename succeeds at the second attempt.
  faulty.fail_next(FsOp::Rename, EIO);
  EXPECT_EQ(faulty.rename(at("a"), at("b"), Replace::No).error(), err(std::errc::io_error));
  EXPECT_EQ(read_file(at("a")), "A");
  EXPECT_TRUE(faulty.lstat(at("a")));
  ASSERT_TRUE(faulty.rename(at("a"), at("b"), Replace::No));
  EXPECT_EQ(read_file(at("b")), "A");
  // Refused attempts are counted too: one failed and one successful rename make two.
  EXPECT_EQ(faulty.count(FsOp::Rename), 2u);
  EXPECT_EQ(faulty.count(FsOp::Lstat), 1u);

  // Errors of the real disk come through unchanged.
  EXPECT_EQ(faulty.remove_file(at("a")).error(), err(std::errc::no_such_file_or_directory));
}

TEST_F(FaultFsTest, StopAfterLetsNChangesThroughThenFailsEverything) {
  // Creating and the two appends use up the three permitted changes. Reaching the limit does not
  // stop anything by itself; the fourth change, the sync, is refused and sets the stopped state.
  faulty.stop_after(3);
  auto part = faulty.create(at("part")); // 1
  ASSERT_TRUE(part);
  EXPECT_TRUE(faulty.lstat(at("part")));  // reads are not counted
  EXPECT_TRUE((*part)->append("first"));  // 2
  EXPECT_TRUE((*part)->append("second")); // 3
  EXPECT_FALSE(faulty.stopped());
  EXPECT_EQ((*part)->sync().error(), err(std::errc::io_error));
  EXPECT_TRUE(faulty.stopped());
  // As if the process had died: nothing works any more, reads included.
  EXPECT_EQ(faulty.lstat(at("part")).error(), err(std::errc::io_error));
  EXPECT_EQ(faulty.rename(at("part"), at("final"), Replace::No).error(), err(std::errc::io_error));
  // Read directly from the disk, since the wrapper now refuses reads as well. Both appends made
  // before the stop are there.
  EXPECT_EQ(read_file(at("part")), "firstsecond");
  EXPECT_FALSE(fs::exists(at("final")));
}

// The settings file survives a full disk and a failed replace with its former bytes.
TEST_F(FaultFsTest, SettingsWriteFailuresKeepThePreviousFile) {
  auto path = at("cfg") / "settings.json";
  config::Settings first = config::default_settings();
  first.deviceName = "Portable";
  // Goes through the wrapper with no fault armed, which creates the missing folder and the file
  // whose bytes must survive.
  ASSERT_TRUE(config::save_settings_to(faulty, path, first));
  const std::string before = read_file(path);
  config::Settings changed = first;
  changed.deviceName = "Bureau";

  struct Case {
    const char* name;
    std::function<void()> arm;
    std::string message;
  };
  const Case cases[] = {
      {"full disk", [&] { faulty.set_no_space(true); }, "No space left on device"},
      {"failed replace", [&] { faulty.fail_next(FsOp::ReplaceAtomically, EIO); }, "Input/output error"},
  };
  for (const auto& c : cases) {
    c.arm();
    auto saved = config::save_settings_to(faulty, path, changed);
    // Clears the fault of the first case; left on, it would make the second case report a full
    // disk instead. The planned failure of the second case needs no clearing, as the attempt uses
    // it up.
    faulty.set_no_space(false);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().kind(), ErrorKind::Other) << c.name;
    EXPECT_EQ(saved.error().message(), "écriture de " + path.string() + " : " + c.message) << c.name;
    EXPECT_EQ(read_file(path), before) << c.name;
  }
  // This fails one step earlier, when the folder is created, so the message names the folder and
  // not the settings file.
  faulty.fail_next(FsOp::MakeFolders, EACCES);
  auto refused = config::save_settings_to(faulty, at("other") / "settings.json", changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "création de " + at("other").string() + " : Permission denied");
}

// The marker step refuses a link or a FIFO in its place before writing anything.
TEST_F(FaultFsTest, MarkerStepChecksItsPlaceBeforeWriting) {
  const sync::Owner owner{"marie", "https://dav.example", "/Maison", "0123456789abcdef"};
  TempDir elsewhere;
  // The target x is not created, so the link dangles. A check that followed the link would find
  // nothing there and take the place for free.
  fs::create_symlink(elsewhere.path() / "x", at(".lodera-owner"));
  auto refused = sync::ensure_owner_marker(faulty, dir.path(), owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "écriture de " + at(".lodera-owner").string() + " : Too many levels of symbolic links");
  // A count of zero shows that the refusal came before any write was tried, since failed attempts
  // would be counted too.
  EXPECT_EQ(faulty.count(FsOp::ReplaceAtomically), 0u);
  EXPECT_TRUE(fs::is_symlink(at(".lodera-owner")));

  TempDir clean;
  // In an empty folder the check of the place passes, so this time it is the write itself that
  // fails, and it must leave no marker behind.
  faulty.set_no_space(true);
  auto full = sync::ensure_owner_marker(faulty, clean.path(), owner);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "écriture de " + (clean.path() / ".lodera-owner").string() + " : No space left on device");
  EXPECT_FALSE(fs::exists(clean.path() / ".lodera-owner"));
  faulty.set_no_space(false);
  // The same call succeeds once there is room, which shows that the failed attempt left nothing
  // that blocks a retry.
  ASSERT_TRUE(sync::ensure_owner_marker(faulty, clean.path(), owner));
  EXPECT_EQ(read_file(clean.path() / ".lodera-owner"), *sync::owner_marker_text(owner));
}

} // namespace
} // namespace lodera
