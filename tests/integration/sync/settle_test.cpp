// Downloads settle in batches, the disk's waits off the transfers, yet every file keeps
// its order: bytes synced before the name takes them, the name synced before its row.
// A model of what a power cut would keep checks that order at every step; the process
// is also cut between each of the steps, and the folder must then hold no truncated
// document, no row for a file that is not there, and settle whole at the next pass.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault_fs.hpp"
#include "hooked_ports.hpp"
#include "memory_remote_store.hpp"
#include "sync/ignore.hpp"
#include "sync/transfer.hpp"
#include "sync_fixture.hpp"
#include "temp_dir.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::CallHook;
using lodera::testing::FaultFs;
using lodera::testing::FsOp;
using lodera::testing::HookedFs;
using lodera::testing::HookedRemote;
using lodera::testing::MemoryRemoteStore;
using lodera::testing::PortCall;
using lodera::testing::RemoteOp;
using lodera::testing::TempDir;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// What a power cut would keep of the folder, as far as the order of the steps decides
// it: a part file's bytes once it was synced, a new name (of a file or of a folder made)
// once its folder was synced, the bytes of a file someone else wrote (`written_elsewhere`)
// once it was synced through a reader, or the whole disk was.
// Every call first checks that no row of the database describes a file whose bytes or
// name could still be lost.
class DurabilityModel final : public LocalFs {
  template <class Call>
  auto step(Call&& call) {
    {
      std::lock_guard lock(m_mutex);
      check_rows_locked();
    }
    return call();
  }

public:
  DurabilityModel(std::shared_ptr<LocalFs> base, fs::path root, std::string zone)
      : m_base(std::move(base)), m_root(std::move(root)), m_zone(std::move(zone)) {}

  state::StateDb db;
  std::vector<std::string> violations;
  std::size_t folder_syncs = 0;
  std::set<std::thread::id> sync_threads; // threads that synced part files
  std::size_t part_syncs = 0;
  // With `hold_after`, an append that would write past that many bytes of a part file
  // waits (at most a minute) until the file was synced once: a sync behind the arrival
  // then always lands before the body ends, however busy the machine.
  std::optional<std::uint64_t> hold_after;
  bool synced_while_arriving = false;

  void check_rows() {
    std::lock_guard lock(m_mutex);
    check_rows_locked();
  }

  FsResult<std::vector<DirEntry>> list(const fs::path& d) override { return step([&] { return m_base->list(d); }); }
  FsResult<FileInfo> lstat(const fs::path& p) override { return step([&] { return m_base->lstat(p); }); }
  FsResult<FileInfo> stat(const fs::path& p) override { return step([&] { return m_base->stat(p); }); }
  FsResult<std::unique_ptr<ReadableFile>> open_read(const fs::path& p) override {
    auto opened = step([&] { return m_base->open_read(p); });
    if (!opened) return opened;
    return std::unique_ptr<ReadableFile>(std::make_unique<Reader>(*this, p, std::move(*opened)));
  }
  // The file at `p` was written by another program, and not synced.
  void written_elsewhere(const fs::path& p) {
    std::lock_guard lock(m_mutex);
    m_unsynced.insert(p.native());
  }
  std::size_t reader_syncs = 0;
  FsResult<std::unique_ptr<WritableFile>> create(const fs::path& p) override {
    auto made = step([&] { return m_base->create(p); });
    if (!made) return made;
    return std::unique_ptr<WritableFile>(std::make_unique<File>(*this, p, std::move(*made)));
  }
  FsResult<void> replace_atomically(const fs::path& p, std::string_view bytes) override {
    return step([&] { return m_base->replace_atomically(p, bytes); });
  }
  FsResult<void> rename(const fs::path& from, const fs::path& to, Replace replace) override {
    std::lock_guard lock(m_mutex);
    check_rows_locked();
    if (from.native().ends_with(kPartSuffix) && m_unsynced.contains(from.native()))
      violations.push_back(fmt::format("{} named before its bytes were synced", to.filename().string()));
    auto renamed = m_base->rename(from, to, replace);
    if (renamed)
      if (auto placed = m_base->lstat(to))
        m_unnamed[to.native()] = {static_cast<std::int64_t>(placed->size), std::max<std::int64_t>(placed->mtime, 0)};
    return renamed;
  }
  FsResult<void> remove_file(const fs::path& p) override { return step([&] { return m_base->remove_file(p); }); }
  FsResult<void> remove_folder(const fs::path& p) override { return step([&] { return m_base->remove_folder(p); }); }
  FsResult<void> make_folders(const fs::path& p) override {
    std::lock_guard lock(m_mutex);
    check_rows_locked();
    std::vector<fs::path> missing;
    for (fs::path walk = p; !walk.empty() && walk != walk.root_path() && !m_base->lstat(walk); walk = walk.parent_path())
      missing.push_back(walk);
    auto made = m_base->make_folders(p);
    if (made)
      for (const auto& folder : missing) m_unnamed[folder.native()] = {-1, -1};
    return made;
  }
  // With `whole_disk`, the disk is synced as one: whatever was written and named on the
  // root's own disk before a sync of the whole disk is on it after (what comes while it
  // runs may not be, nor what lies on another disk mounted below the root). The
  // `failing_disk_sync`-th of those syncs (counted from 1, 0 for none) fails. From the
  // `busy_after`-th sync on (0: never), the disk holds a gigabyte another program wrote.
  bool whole_disk = false;
  std::size_t disk_syncs = 0;
  std::size_t failing_disk_sync = 0;
  std::size_t busy_after = 0;
  std::chrono::milliseconds disk_sync_takes{0};
  bool syncs_whole_disk(const fs::path&) override { return whole_disk; }
  std::optional<std::uint64_t> unwritten_bytes(const fs::path&) override {
    std::lock_guard lock(m_mutex);
    if (busy_after == 0 || m_disk_sync_calls < busy_after) return std::uint64_t{0};
    return std::uint64_t{1} << 30;
  }
  FsResult<void> anchor(const fs::path& root) override { return m_base->anchor(root); }
  FsResult<void> sync_whole_disk(const fs::path& p) override {
    std::unique_lock lock(m_mutex);
    check_rows_locked();
    sync_threads.insert(std::this_thread::get_id());
    if (++m_disk_sync_calls == failing_disk_sync) return fs_fail(EIO);
    const auto unsynced = m_unsynced;
    const auto unnamed = m_unnamed;
    lock.unlock();
    std::this_thread::sleep_for(disk_sync_takes);
    auto synced = m_base->sync_whole_disk(p);
    lock.lock();
    if (!synced) return synced;
    ++disk_syncs;
    for (const auto& path : unsynced)
      if (on_root_disk(path)) m_unsynced.erase(path);
    for (const auto& [path, placed] : unnamed)
      if (auto now = m_unnamed.find(path); now != m_unnamed.end() && now->second == placed && on_root_disk(path))
        m_unnamed.erase(now);
    return synced;
  }
  FsResult<void> sync_folder(const fs::path& p) override {
    std::unique_lock lock(m_mutex);
    check_rows_locked();
    ++folder_syncs;
    lock.unlock();
    auto synced = m_base->sync_folder(p);
    lock.lock();
    if (synced) std::erase_if(m_unnamed, [&](const auto& item) { return fs::path(item.first).parent_path() == p; });
    return synced;
  }

private:
  class File final : public WritableFile {
  public:
    File(DurabilityModel& model, fs::path path, std::unique_ptr<WritableFile> base)
        : m_model(model), m_path(std::move(path)), m_base(std::move(base)) {}
    FsResult<void> append(std::string_view bytes) override {
      {
        std::unique_lock lock(m_model.m_mutex);
        m_model.m_unsynced.insert(m_path.native());
        m_written += bytes.size();
        if (m_model.hold_after && m_written > *m_model.hold_after)
          m_model.m_synced.wait_for(lock, std::chrono::minutes(1), [&] { return m_syncs > 0; });
        if (m_syncs > 0) m_model.synced_while_arriving = true;
      }
      return m_base->append(bytes);
    }
    FsResult<void> sync() override {
      auto synced = m_base->sync();
      std::lock_guard lock(m_model.m_mutex);
      if (synced) m_model.m_unsynced.erase(m_path.native());
      m_model.sync_threads.insert(std::this_thread::get_id());
      ++m_model.part_syncs;
      ++m_syncs;
      m_model.m_synced.notify_all();
      return synced;
    }
    FsResult<void> close() override { return m_base->close(); }
    FsResult<FileInfo> info() override { return m_base->info(); }
    FsResult<void> set_mode(unsigned mode) override { return m_base->set_mode(mode); }

  private:
    DurabilityModel& m_model;
    fs::path m_path;
    std::unique_ptr<WritableFile> m_base;
    std::uint64_t m_written = 0; // guarded by the model's mutex, like m_syncs
    std::size_t m_syncs = 0;
  };

  class Reader final : public ReadableFile {
  public:
    Reader(DurabilityModel& model, fs::path path, std::unique_ptr<ReadableFile> base)
        : m_model(model), m_path(std::move(path)), m_base(std::move(base)) {}
    FsResult<std::size_t> read(std::span<char> buffer) override { return m_base->read(buffer); }
    FsResult<FileInfo> info() override { return m_base->info(); }
    FsResult<void> sync() override {
      auto synced = m_base->sync();
      std::lock_guard lock(m_model.m_mutex);
      if (synced) m_model.m_unsynced.erase(m_path.native());
      m_model.sync_threads.insert(std::this_thread::get_id());
      ++m_model.reader_syncs;
      return synced;
    }

  private:
    DurabilityModel& m_model;
    fs::path m_path;
    std::unique_ptr<ReadableFile> m_base;
  };

  // Whether the file (or, gone already, its folder) lies on the root's own disk.
  bool on_root_disk(const fs::path& path) {
    auto root = m_base->stat(m_root);
    auto here = m_base->lstat(path);
    if (!here) here = m_base->lstat(path.parent_path());
    return root && here && here->device == root->device;
  }

  void check_rows_locked() {
    if (!db.is_open()) return;
    auto rows = state::read_entries(db);
    if (!rows) return;
    for (const auto& row : *rows) {
      auto local = map_sync_path(m_root, m_zone, row.path);
      if (!local) continue;
      if (row.is_dir) {
        auto made = m_unnamed.find(local->native());
        if (made != m_unnamed.end() && made->second.first == -1)
          violations.push_back(fmt::format("row of folder {} written before its name was synced", row.path));
        continue;
      }
      if (!row.local_size) continue;
      if (m_unsynced.contains(local->native()))
        violations.push_back(fmt::format("row of {} written before its bytes were synced", row.path));
      // A row of the version before (replaced by the rename) is no promise about the new one.
      auto unnamed = m_unnamed.find(local->native());
      if (unnamed != m_unnamed.end() && unnamed->second == std::pair{*row.local_size, row.local_mtime.value_or(-1)})
        violations.push_back(fmt::format("row of {} written before its name was synced", row.path));
    }
  }

  std::shared_ptr<LocalFs> m_base;
  fs::path m_root;
  std::string m_zone;
  std::mutex m_mutex;
  std::condition_variable m_synced;
  std::size_t m_disk_sync_calls = 0;
  std::set<std::string> m_unsynced; // part files written since their last sync
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> m_unnamed; // names given since their folder's
                                                                        // last sync: size and time placed
};

// 40 files in 4 folders: 30 new to this computer, 10 replacing the version it holds.
struct Scene {
  std::shared_ptr<MemoryRemoteStore> store = std::make_shared<MemoryRemoteStore>();
  Tree expected;

  void fill(SyncFixture& f) {
    for (int i = 0; i < 40; ++i) {
      std::string path = fmt::format("d{}/f{}.txt", i % 4, i);
      if (i % 4 == 0) f.write_remote(path, "ancienne version " + std::to_string(i));
    }
  }
  void change(SyncFixture& f) {
    for (int i = 0; i < 40; ++i) {
      std::string path = fmt::format("d{}/f{}.txt", i % 4, i);
      std::string content(1000 + i, static_cast<char>('a' + i % 26));
      f.write_remote(path, content);
      expected[path] = content;
    }
    for (int d = 0; d < 4; ++d) expected["d" + std::to_string(d)] = "<dir>";
  }
};

Tree documents(Tree tree) {
  std::erase_if(tree, [](const auto& e) { return is_ignored_name(fs::path(e.first).filename().string()); });
  return tree;
}

TEST(Settling, EachFileIsSyncedBeforeItsNameAndItsNameBeforeItsRow) {
  for (bool whole_disk : {false, true})
  for (unsigned workers : {0u, 4u}) {
    SCOPED_TRACE(fmt::format("{} workers, {}", workers, whole_disk ? "the disk synced as one" : "a sync a file"));
    Scene scene;
    SyncFixture f{scene.store};
    auto model = std::make_shared<DurabilityModel>(std::make_shared<PosixFs>(), f.root(), "/Z");
    model->db = f.context.db;
    model->whole_disk = whole_disk;
    f.context.local = model;
    f.context.settling = {.workers = workers, .batch_files = 7, .batch_age = std::chrono::hours(1)};
    scene.fill(f);
    f.settle();
    scene.change(f);
    model->folder_syncs = model->part_syncs = model->disk_syncs = 0;
    model->sync_threads.clear();

    auto summary = f.settle();
    EXPECT_EQ(summary.downloaded, 40u);
    model->check_rows();
    EXPECT_EQ(model->violations, std::vector<std::string>{});
    if (whole_disk) {
      // One sync of the whole disk a batch (6 batches of at most 7 files), and one for
      // the names of the last; none a file, nor a folder the files went to (the root is
      // synced once, for the folders made in it).
      EXPECT_EQ(model->part_syncs, 0u);
      EXPECT_EQ(model->folder_syncs, 1u);
      EXPECT_GE(model->disk_syncs, 6u);
      EXPECT_LE(model->disk_syncs, 7u);
    } else {
      // Each folder is synced once a batch, not once a file: 6 batches of at most 7 files.
      EXPECT_LE(model->folder_syncs, 6u * 4u);
      EXPECT_GE(model->folder_syncs, 4u);
      EXPECT_EQ(model->part_syncs, 40u);
    }
    // With workers, the syncs run off the pass's thread.
    if (workers > 0) EXPECT_FALSE(model->sync_threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(documents(f.local_state()), scene.expected);
    EXPECT_EQ(f.settle(), PassSummary{});
    // Every file came down once, and is reported once.
    std::size_t reported = 0;
    for (const auto& a : f.events->activities) reported += a.kind == ActivityKind::Downloaded;
    EXPECT_EQ(reported, 40u + 10u);
  }
}

// Files another program wrote (a copy, no sync) are sent up: no row may record their
// version before their bytes are on the disk. Syncing the whole disk, the rows wait for
// those syncs, one a batch, and no file is synced on its own; otherwise each file is.
// When the first sync of the whole disk fails, the pass fails without those rows, and
// the next one finds both sides equal: no conflict copy, nothing sent or lost.
TEST(Settling, AnUploadsRowWaitsForItsBytesOnTheDisk) {
  struct Case {
    bool whole_disk;
    unsigned workers;
    std::size_t failing_disk_sync = 0;
  };
  for (Case c : {Case{false, 0}, Case{false, 4}, Case{true, 0}, Case{true, 4}, Case{true, 0, 1}, Case{true, 4, 1},
                 Case{true, 4, 3}}) {
    SCOPED_TRACE(fmt::format("{}, {} workers, sync #{} fails", c.whole_disk ? "the disk synced as one" : "a sync a file",
                             c.workers, c.failing_disk_sync));
    Scene scene;
    SyncFixture f{scene.store};
    auto model = std::make_shared<DurabilityModel>(std::make_shared<PosixFs>(), f.root(), "/Z");
    model->db = f.context.db;
    model->whole_disk = c.whole_disk;
    model->failing_disk_sync = c.failing_disk_sync;
    f.context.local = model;
    f.context.settling = {.workers = c.workers, .batch_files = 7, .batch_age = std::chrono::hours(1)};
    f.settle();
    Tree expected;
    for (int i = 0; i < 40; ++i) {
      const std::string path = fmt::format("d{}/f{}.txt", i % 4, i);
      expected[path] = std::string(500 + i, static_cast<char>('a' + i % 26));
      f.write_local(path, expected[path]);
      model->written_elsewhere(f.root() / path);
    }
    for (int d = 0; d < 4; ++d) expected["d" + std::to_string(d)] = "<dir>";
    model->reader_syncs = model->disk_syncs = 0;

    if (c.failing_disk_sync) {
      auto failed = f.pass();
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().message().find("écriture de"), std::string::npos) << failed.error().message();
      model->check_rows();
      EXPECT_EQ(model->violations, std::vector<std::string>{});
      // The batch that sync covered (7 files sent) has no row; the next pass sends only
      // what was not sent, and adopts the rest as equal on both sides.
      std::size_t rows = 0, sent = 0;
      for (const auto& row : f.rows()) rows += !row.is_dir && row.local_size.has_value();
      for (const auto& [path, content] : documents(f.remote_state())) sent += content != "<dir>";
      EXPECT_LE(rows + 7, sent);
      EXPECT_GE(rows, 7u * (c.failing_disk_sync - 1));
      auto next = f.settle();
      EXPECT_TRUE(next.conflicts.empty());
      EXPECT_EQ(next.downloaded, 0u);
      EXPECT_EQ(next.uploaded, 40u - sent);
    } else {
      EXPECT_EQ(f.settle().uploaded, 40u);
      if (c.whole_disk) {
        EXPECT_EQ(model->reader_syncs, 0u);
        EXPECT_GE(model->disk_syncs, 6u); // a batch of at most 7 rows a sync
        EXPECT_LE(model->disk_syncs, 7u);
      } else {
        EXPECT_EQ(model->reader_syncs, 40u);
      }
      std::size_t reported = 0;
      for (const auto& a : f.events->activities) reported += a.kind == ActivityKind::Uploaded;
      EXPECT_EQ(reported, 40u);
    }
    model->check_rows();
    EXPECT_EQ(model->violations, std::vector<std::string>{});
    if (c.workers > 0 && model->reader_syncs > 0) EXPECT_FALSE(model->sync_threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(documents(f.local_state()), expected);
    EXPECT_EQ(documents(f.remote_state()), expected);
    EXPECT_EQ(f.settle(), PassSummary{});
  }
}

// A sync of the whole disk fails: the first one covers only the bytes of the first
// batch, the second also the names the first batch took. Nothing it covered may be
// named or get a row as if it were on the disk; the pass answers the failure and the
// next one settles everything.
TEST(Settling, AWholeDiskSyncThatFailsLeavesWhatItCoveredToTheNextPass) {
  for (std::size_t failing : {1u, 2u})
  for (unsigned workers : {0u, 4u}) {
    SCOPED_TRACE(fmt::format("sync #{} fails, {} workers", failing, workers));
    Scene scene;
    SyncFixture f{scene.store};
    auto model = std::make_shared<DurabilityModel>(std::make_shared<PosixFs>(), f.root(), "/Z");
    model->db = f.context.db;
    model->whole_disk = true;
    model->failing_disk_sync = failing;
    f.context.local = model;
    f.context.settling = {.workers = workers, .batch_files = 7, .batch_age = std::chrono::hours(1)};
    scene.change(f);
    auto failed = f.pass();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("écriture de"), std::string::npos) << failed.error().message();
    model->check_rows();
    EXPECT_EQ(model->violations, std::vector<std::string>{});
    for (const auto& [path, content] : f.local_state()) EXPECT_FALSE(path.ends_with(kPartSuffix)) << path;
    // The first batch never came through: its part files were removed, it has no row.
    for (const auto& row : f.rows()) EXPECT_TRUE(row.is_dir || row.local_size.has_value()) << row.path;
    f.settle();
    EXPECT_EQ(documents(f.local_state()), scene.expected);
    EXPECT_EQ(f.settle(), PassSummary{});
    EXPECT_EQ(model->violations, std::vector<std::string>{});
  }
}

// Another program writes much on the disk: the whole-disk sync that would wait for it
// is left for one sync a file and a folder, from the next batch on, and the batches
// under way keep their order all the same.
TEST(Settling, ABusyDiskTurnsThePassToOneSyncAFile) {
  struct Busy {
    std::size_t unwritten_after; // syncs of the whole disk before the disk reads as busy
    std::chrono::milliseconds takes;
  };
  for (Busy busy : {Busy{1, {}}, Busy{3, {}}, Busy{0, std::chrono::milliseconds(1100)}})
  for (unsigned workers : {0u, 4u}) {
    SCOPED_TRACE(fmt::format("busy after {} syncs, each taking {} ms, {} workers", busy.unwritten_after,
                             busy.takes.count(), workers));
    Scene scene;
    SyncFixture f{scene.store};
    auto model = std::make_shared<DurabilityModel>(std::make_shared<PosixFs>(), f.root(), "/Z");
    model->db = f.context.db;
    model->whole_disk = true;
    model->busy_after = busy.unwritten_after;
    model->disk_sync_takes = busy.takes;
    f.context.local = model;
    f.context.settling = {.workers = workers, .batch_files = 7, .batch_age = std::chrono::hours(1)};
    scene.change(f);
    EXPECT_EQ(f.settle().downloaded, 40u);
    model->check_rows();
    EXPECT_EQ(model->violations, std::vector<std::string>{});
    // The syncs of the whole disk stop once the disk is busy (a slow one: after the
    // first); the files after them are synced one by one.
    EXPECT_EQ(model->disk_syncs, busy.unwritten_after ? busy.unwritten_after : 1u);
    EXPECT_GE(model->part_syncs, 40u - 7u * model->disk_syncs);
    EXPECT_LT(model->part_syncs, 40u);
    EXPECT_EQ(documents(f.local_state()), scene.expected);
    EXPECT_EQ(f.settle(), PassSummary{});
  }
}

TEST(Settling, AFailureLaterInThePassStillSettlesTheFilesBefore) {
  for (unsigned workers : {0u, 4u}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    Scene scene;
    int downloads = 0;
    CallHook hook = [&](const PortCall& call) {
      if (call.what == "download" && ++downloads == 25)
        scene.store->fail_next(RemoteOp::Download, AppError::network("connexion coupée"));
    };
    SyncFixture f{std::make_shared<HookedRemote>(scene.store, hook)};
    f.context.settling = {.workers = workers, .batch_files = 100, .batch_age = std::chrono::hours(1)};
    scene.change(f);
    auto failed = f.pass();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Network);
    // The 24 files that came down before the failure have their names and rows; no part
    // file is left behind.
    for (const auto& [path, content] : f.local_state()) EXPECT_FALSE(path.ends_with(kPartSuffix)) << path;
    std::size_t placed = 0;
    for (const auto& [path, content] : documents(f.local_state())) {
      if (content != "<dir>") {
        ++placed;
        EXPECT_EQ(content, scene.expected[path]) << path;
      }
    }
    EXPECT_EQ(placed, 24u);
    std::size_t rows = 0;
    for (const auto& row : f.rows()) rows += !row.is_dir && row.local_size.has_value();
    EXPECT_EQ(rows, 24u);
    // The next pass brings only the rest.
    EXPECT_EQ(f.settle().downloaded, 16u);
    EXPECT_EQ(documents(f.local_state()), scene.expected);
  }
}

// From the n-th on, no settling thread can be started (the system's thread limit, memory
// running out): the threads started serve every sync, and with none each sync runs on
// the pass's thread. No job is ever left waiting for a thread that does not exist.
TEST(Settling, AThreadThatCannotStartLeavesNoSyncUnrun) {
  for (int failing_from : {1, 2, 4}) {
    SCOPED_TRACE(fmt::format("thread starts fail from the {}th", failing_from));
    Scene scene;
    SyncFixture f{scene.store};
    auto model = std::make_shared<DurabilityModel>(std::make_shared<PosixFs>(), f.root(), "/Z");
    model->db = f.context.db;
    f.context.local = model;
    int starts = 0;
    f.context.settling = {.workers = 4,
                          .batch_files = 7,
                          .batch_age = std::chrono::hours(1),
                          .start_thread = [&](std::function<void()> body) {
                            if (++starts >= failing_from)
                              throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                            return std::thread(std::move(body));
                          }};
    scene.change(f);
    EXPECT_EQ(f.settle().downloaded, 40u);
    EXPECT_EQ(starts, failing_from); // none tried again once one failed
    EXPECT_EQ(model->sync_threads.contains(std::this_thread::get_id()), failing_from == 1);
    model->check_rows();
    EXPECT_EQ(model->violations, std::vector<std::string>{});
    EXPECT_EQ(documents(f.local_state()), scene.expected);
    EXPECT_EQ(f.settle(), PassSummary{});
  }
}

// One file of a batch fails (its rename, or its folder's sync): the pass answers that
// failure, and every other file of the batch has its name and its row.
TEST(Settling, OneFileFailingInABatchLeavesTheOthersSettled) {
  for (FsOp op : {FsOp::Rename, FsOp::SyncFolder}) {
    for (unsigned workers : {0u, 4u}) {
      SCOPED_TRACE(fmt::format("{} fails, {} workers", op == FsOp::Rename ? "a rename" : "a folder sync", workers));
      Scene scene;
      TempDir place;
      DurabilityModel disk(std::make_shared<PosixFs>(), place.path() / "local", "/Z"); // a sync a file
      auto faulty = std::make_shared<FaultFs>(disk);
      SyncFixture f{scene.store, "/Z", faulty, place.path() / "local"};
      f.context.settling = {.workers = workers, .batch_files = 100, .batch_age = std::chrono::hours(1)};
      scene.change(f);
      // The first rename of the batch, or the sync of its folder d1 (the syncs run on the
      // settling threads).
      std::atomic<bool> struck = false;
      f.context.local = std::make_shared<HookedFs>(faulty, [&](const PortCall& call) {
        const bool chosen =
            op == FsOp::Rename ? call.what == "rename" : call.what == "sync_folder" && call.path.ends_with("/d1");
        if (chosen && !struck.exchange(true)) faulty->fail_next(op, EIO);
      });
      auto failed = f.pass();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), ErrorKind::Other);
      // A failed rename leaves one file out; a failed folder sync the files of one folder.
      const std::size_t left = op == FsOp::Rename ? 1u : 10u;
      std::size_t rows = 0;
      for (const auto& row : f.rows()) rows += !row.is_dir && row.local_size.has_value();
      EXPECT_EQ(rows, 40u - left);
      for (const auto& [path, content] : f.local_state()) EXPECT_FALSE(path.starts_with(".lodera-sync")) << path;
      f.context.local = faulty;
      f.settle();
      EXPECT_EQ(documents(f.local_state()), scene.expected);
      EXPECT_EQ(f.settle(), PassSummary{});
    }
  }
}

TEST(Settling, ALargeFileIsSyncedWhileItArrives) {
  Scene scene;
  SyncFixture f{std::make_shared<HookedRemote>(scene.store, nullptr)};
  auto model = std::make_shared<DurabilityModel>(std::make_shared<PosixFs>(), f.root(), "/Z");
  model->db = f.context.db;
  f.context.local = model;
  f.context.settling.workers = 4;
  std::string big(40u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  f.write_remote("grand.bin", big);
  model->hold_after = 20u << 20;
  EXPECT_EQ(f.settle().downloaded, 1u);
  // Synced at least once while the body arrived (every 16 MiB, one sync at a time, so
  // a slow disk may skip the second), then once before its rename, never on the pass's
  // thread.
  EXPECT_TRUE(model->synced_while_arriving);
  EXPECT_GE(model->part_syncs, 2u);
  EXPECT_FALSE(model->sync_threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(model->violations, std::vector<std::string>{});
  EXPECT_TRUE(f.local_state()["grand.bin"] == big);
}

TEST(Settling, ALargeBodyCutShortLeavesNoPartFile) {
  Scene scene;
  auto remote = std::make_shared<HookedRemote>(scene.store, nullptr);
  SyncFixture f{remote};
  f.context.settling.workers = 4;
  f.write_remote("grand.bin", std::string(40u << 20, 'g'));
  // The body ends after 35 MiB, two syncs behind it already started.
  remote->cut_next_download(35u << 20);
  EXPECT_EQ(f.settle().downloaded, 0u);
  for (const auto& [path, _] : f.local_state()) EXPECT_FALSE(path.ends_with(kPartSuffix)) << path;
  EXPECT_FALSE(f.local_state().contains("grand.bin"));
  EXPECT_EQ(f.settle().downloaded, 1u);
}

// The steps of a download as the file system sees them; the process is cut just before
// the n-th call of one of them (or, for "rows", once the first rows are written).
TEST(Settling, CutBetweenAnyTwoStepsNothingTruncatedNoRowWithoutItsFile) {
  struct Cut {
    const char* step;
    int nth;
    bool whole_disk = false; // the disk synced as one
  };
  const Cut cuts[] = {{"create", 1},
                      {"create", 9},
                      {"append", 5},
                      {"fsync", 1},
                      {"fsync", 12},
                      {"rename", 1},
                      {"rename", 10},
                      {"sync_folder", 1},
                      {"sync_folder", 5},
                      {"rows", 1},
                      {"rows", 3},
                      {"create", 9, true},
                      {"close", 8, true},
                      {"sync_whole_disk", 1, true},
                      {"sync_whole_disk", 2, true},
                      {"sync_whole_disk", 4, true},
                      {"rename", 1, true},
                      {"rename", 10, true},
                      {"rows", 1, true},
                      {"rows", 3, true}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(fmt::format("cut before {} #{}{}", cut.step, cut.nth, cut.whole_disk ? ", the disk synced as one" : ""));
    Scene scene;
    SyncFixture f{scene.store};
    scene.fill(f);
    f.settle();
    scene.change(f);
    const Tree before = documents(f.local_state());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> calls = 0; // the syncs run on the settling threads
      CallHook hook = [&](const PortCall& call) {
        if (call.what == cut.step && ++calls == cut.nth) ::raise(SIGKILL);
      };
      struct CutAfterRows final : SyncEvents {
        const Cut& cut;
        int rows = 0;
        explicit CutAfterRows(const Cut& c) : cut(c) {}
        void activity(const Activity& a) override {
          if (std::string_view(cut.step) == "rows" && a.kind == ActivityKind::Downloaded && ++rows == cut.nth)
            ::raise(SIGKILL);
        }
        void progress(const SyncProgress&) override {}
      };
      f.context.events = std::make_shared<CutAfterRows>(cut);
      auto disk = std::make_shared<DurabilityModel>(std::make_shared<PosixFs>(), f.root(), "/Z");
      disk->whole_disk = cut.whole_disk;
      f.context.local = std::make_shared<HookedFs>(disk, hook);
      f.context.settling = {.workers = 4, .batch_files = 7, .batch_age = std::chrono::hours(1)};
      (void)f.pass();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the cut never came";

    // Each document is the version it was or the whole new one, never a part of it.
    for (const auto& [path, content] : documents(f.local_state())) {
      if (content == "<dir>") continue;
      auto old = before.find(path);
      EXPECT_TRUE(content == scene.expected[path] || (old != before.end() && content == old->second))
          << path << " holds " << content.size() << " bytes";
    }
    // A row that knows a local version names a file that is there: that version, or the
    // one it was before a download replaced it (the next pass then compares the bytes).
    for (const auto& row : f.rows()) {
      if (row.is_dir || !row.local_size) continue;
      auto local = map_sync_path(f.root(), "/Z", row.path);
      ASSERT_TRUE(local);
      std::error_code ec;
      auto size = static_cast<std::int64_t>(fs::file_size(*local, ec));
      ASSERT_FALSE(ec) << row.path << " has a row and no file";
      auto old = before.find(local->lexically_relative(f.root()).string());
      EXPECT_TRUE(size == *row.local_size ||
                  (old != before.end() && *row.local_size == static_cast<std::int64_t>(old->second.size())))
          << row.path;
    }
    // The next pass settles it all, with no conflict copy.
    auto resumed = f.settle();
    EXPECT_TRUE(resumed.conflicts.empty());
    EXPECT_EQ(documents(f.local_state()), scene.expected);
    EXPECT_EQ(f.settle(), PassSummary{});
  }
}

} // namespace
} // namespace lodera::sync
