// Power cuts under real ext4 disks on loop devices: the image as the device holds it at
// one instant is what the cut keeps, mounted back (its journal replayed) for the next
// pass. A row that records a local version must find that version on the disk, wherever
// the file lies below the folder, and no disk failure may pass for a success.

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "core/fd_io.hpp"
#include "ext4_disk.hpp"
#include "hooked_ports.hpp"
#include "memory_remote_store.hpp"
#include "sync/ignore.hpp"
#include "sync/transfer.hpp"
#include "sync_fixture.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::Ext4Disk;
using lodera::testing::HookedFs;
using lodera::testing::MemoryRemoteStore;
using lodera::testing::PortCall;
using lodera::testing::TempDir;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// Runs `then` at the `nth` activity of that kind: the row of that file is written then.
struct AtActivity final : SyncEvents {
  ActivityKind kind;
  int nth;
  std::function<void()> then;
  int seen = 0;
  AtActivity(ActivityKind k, int n, std::function<void()> t) : kind(k), nth(n), then(std::move(t)) {}
  void activity(const Activity& a) override {
    if (a.kind == kind && ++seen == nth && then) then();
  }
  void progress(const SyncProgress&) override {}
};

// The folder's own disk synced, so that what the test set up survives the cut.
void sync_disk(const fs::path& folder) {
  OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::syncfs(fd.get()), 0);
}

// A tree as a user would check it (the engine's own files left out), each content shown
// as its size and hash so that a failure prints short.
Tree checked(Tree tree) {
  std::erase_if(tree, [](const auto& e) { return is_ignored_name(fs::path(e.first).filename().string()); });
  for (auto& [_, content] : tree)
    if (content != "<dir>") content = fmt::format("{} bytes, {:x}", content.size(), std::hash<std::string>{}(content));
  return tree;
}

// Every row that records a local version finds that version: the file is there, whole.
void expect_rows_true(const SyncFixture& f, const Tree& vault) {
  for (const auto& row : f.rows()) {
    if (row.is_dir || !row.local_size) continue;
    auto local = map_sync_path(f.root(), "/Z", row.path);
    ASSERT_TRUE(local);
    const std::string relative = local->lexically_relative(f.root()).string();
    std::error_code error;
    const auto size = fs::file_size(*local, error);
    EXPECT_FALSE(error) << row.path << " has a row and no file";
    if (error) continue;
    EXPECT_EQ(static_cast<std::int64_t>(size), *row.local_size) << row.path;
    if (auto held = vault.find(relative); held != vault.end())
      EXPECT_TRUE(lodera::testing::read_file(*local) == held->second) << row.path << " is not the vault's version";
  }
}

// The folder on ext4, a second ext4 disk mounted at its "Archive": downloads land on
// both. The power is cut once every row is written; the next pass deletes nothing.
TEST(PowerCut, ADownloadOnADiskMountedInsideTheFolderIsThereOrHasNoRow) {
  TempDir place;
  Ext4Disk root_disk(place.path() / "local");
  if (!root_disk.mounted()) GTEST_SKIP() << root_disk.missing();
  Ext4Disk archive(root_disk.path() / "Archive");
  if (!archive.mounted()) GTEST_SKIP() << archive.missing();
  sync_disk(root_disk.path());
  sync_disk(archive.path());
  {
    PosixFs probe;
    ASSERT_TRUE(probe.anchor(root_disk.path()));
    ASSERT_TRUE(probe.syncs_whole_disk(root_disk.path())) << "the folder's disk is synced as one";
  }
  auto store = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{store, "/Z", std::make_shared<PosixFs>(), root_disk.path()};
  Tree vault;
  for (int i = 0; i < 10; ++i)
    for (const char* folder : {"Archive/", ""}) {
      const std::string path = fmt::format("{}f{}.txt", folder, i);
      vault[path] = std::string(20000 + i, static_cast<char>('a' + i));
      f.write_remote(path, vault[path]);
    }
  vault["Archive"] = "<dir>";
  f.context.plan_seed = 7;
  const fs::path kept_root = place.path() / "root.img", kept_archive = place.path() / "archive.img";
  bool cut = false;
  f.context.events = std::make_shared<AtActivity>(ActivityKind::Downloaded, 20, [&] {
    cut = root_disk.keep_image(kept_root) && archive.keep_image(kept_archive);
  });
  EXPECT_EQ(f.settle().downloaded, 20u);
  ASSERT_TRUE(cut);

  archive.unmount();
  ASSERT_TRUE(root_disk.mount_instead(kept_root)) << root_disk.missing();
  ASSERT_TRUE(archive.mount_instead(kept_archive)) << archive.missing();
  expect_rows_true(f, vault);
  f.context.events = f.events;
  f.settle();
  EXPECT_EQ(checked(f.remote_state()), checked(vault));
  EXPECT_EQ(checked(f.local_state()), checked(vault));
}

// A file copied into the folder without a sync is sent up; the power is cut once its row
// is written. The file must still hold its bytes, so that the next pass sends nothing
// over the vault's copy.
TEST(PowerCut, AnUploadWhoseRowIsWrittenKeepsItsBytes) {
  TempDir place;
  Ext4Disk disk(place.path() / "local");
  if (!disk.mounted()) GTEST_SKIP() << disk.missing();
  auto store = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{store, "/Z", std::make_shared<PosixFs>(), disk.path()};
  f.settle();
  sync_disk(disk.path());
  const std::string report(300000, 'r');
  lodera::testing::write_file(disk.path() / "rapport.pdf", report); // no sync, as a copy leaves it
  const fs::path kept = place.path() / "cut.img";
  bool cut = false;
  f.context.events =
      std::make_shared<AtActivity>(ActivityKind::Uploaded, 1, [&] { cut = disk.keep_image(kept); });
  EXPECT_EQ(f.settle().uploaded, 1u);
  ASSERT_TRUE(cut);

  ASSERT_TRUE(disk.mount_instead(kept)) << disk.missing();
  expect_rows_true(f, {{"rapport.pdf", report}});
  f.context.events = f.events;
  f.settle();
  EXPECT_EQ(checked(f.remote_state()), checked({{"rapport.pdf", report}}));
}

// The disk refuses the new files' blocks (its backing store is full); another program's
// `sync -f` meets that failure first. The pass's own sync must still report it: the pass
// fails and writes no row for those files.
TEST(PowerCut, AWriteBackErrorAnotherProgramSawFirstFailsThePass) {
  TempDir place;
  Ext4Disk disk(place.path() / "local", {.megabytes = 16, .backing_megabytes = 24});
  if (!disk.mounted()) GTEST_SKIP() << disk.missing();
  auto store = std::make_shared<MemoryRemoteStore>();
  bool other_synced = false;
  auto local = std::make_shared<HookedFs>(std::make_shared<PosixFs>(), [&](const PortCall& call) {
    if (call.what != "sync_whole_disk" || std::exchange(other_synced, true)) return;
    pid_t sync = lodera::testing::spawn_child({"sync", "-f", disk.path().string()});
    if (sync > 0) (void)lodera::testing::wait_child(sync, std::chrono::seconds(60));
  });
  SyncFixture f{store, "/Z", local, disk.path()};
  f.settle(); // the marker, while the disk still takes new blocks
  sync_disk(disk.path());
  for (int i = 0; i < 10; ++i) f.write_remote(fmt::format("f{}.bin", i), std::string(256 << 10, 'a' + i));
  ASSERT_TRUE(disk.fill_backing(16 << 10));

  auto failed = f.pass();
  EXPECT_TRUE(other_synced) << "the disk was never synced as one";
  ASSERT_FALSE(failed) << "the pass reported success over bytes the disk refused";
  EXPECT_NE(failed.error().message().find("écriture de"), std::string::npos) << failed.error().message();
  for (const auto& row : f.rows()) EXPECT_TRUE(row.is_dir || !row.local_size) << row.path << " has a row";
}

// Files copied into the folder, not yet on the disk, whose blocks the disk then refuses
// (its backing store is full): they are sent up, but the sync their rows wait for fails.
// The pass fails without a row for them (the next pass then compares both sides).
TEST(PowerCut, AnUploadWhoseBytesTheDiskRefusedGetsNoRow) {
  TempDir place;
  Ext4Disk disk(place.path() / "local", {.megabytes = 16, .backing_megabytes = 24});
  if (!disk.mounted()) GTEST_SKIP() << disk.missing();
  auto store = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{store, "/Z", std::make_shared<PosixFs>(), disk.path()};
  f.settle(); // the marker, while the disk still takes new blocks
  sync_disk(disk.path());
  ASSERT_TRUE(disk.fill_backing(16 << 10));
  Tree copied;
  for (int i = 0; i < 10; ++i) {
    const std::string name = fmt::format("f{}.bin", i);
    copied[name] = std::string(256 << 10, static_cast<char>('a' + i));
    lodera::testing::write_file(disk.path() / name, copied[name]); // no sync, as a copy leaves it
  }

  auto failed = f.pass();
  ASSERT_FALSE(failed) << "the pass reported success over bytes the disk refused";
  EXPECT_NE(failed.error().message().find("écriture de"), std::string::npos) << failed.error().message();
  for (const auto& row : f.rows()) EXPECT_TRUE(row.is_dir || !row.local_size) << row.path << " has a row";
}

} // namespace
} // namespace lodera::sync
