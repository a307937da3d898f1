#pragma once
// A LocalFs that forwards to another and injects faults, for testing what callers do
// when the disk fails them (after LevelDB's fault-injection environments):
//
//   PosixFs disk;
//   FaultFs fs(disk);
//   fs.set_no_space(true);                 // writes and syncs: ENOSPC
//   fs.fail_next(FsOp::Rename, EIO);       // the next rename fails
//   fs.stop_after(3);                      // three more changes, then everything fails
//                                          // with EIO, as if the process had died there
//
// Faults never touch the disk: a failed operation is not forwarded at all. Open files
// handed out are wrapped too, so their appends, syncs and closes are counted and fail
// alike (a file open for reading syncs as `Sync` too). The sync of the whole disk is
// forwarded with the question whether the disk has one, and counts as a change.
// Thread-safe.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/local_fs.hpp"

namespace lodera::testing {

enum class FsOp {
  List,
  Lstat,
  Stat,
  OpenRead,
  Read,
  Create,
  Append,
  Sync,
  Close,
  ReplaceAtomically,
  Rename,
  RemoveFile,
  RemoveFolder,
  MakeFolders,
  SyncFolder,
  SyncWholeDisk,
};
inline constexpr std::size_t kFsOpCount = 16;

class FaultFs final : public LocalFs {
public:
  explicit FaultFs(LocalFs& base) : m_base(base) {}

  // Writes (append, replace_atomically) and syncs (sync, sync_folder, sync_whole_disk)
  // fail with ENOSPC.
  void set_no_space(bool on) { m_no_space = on; }
  // The next `times` operations of that kind fail with `error`.
  void fail_next(FsOp op, int error, std::size_t times = 1);
  // Lets `changes` more changing operations (create, append, sync, close, replace,
  // rename, removals, make_folders, sync_folder) through, then fails every operation
  // with EIO. stop_after(0) stops at once.
  void stop_after(std::size_t changes);
  bool stopped() const;
  // Operations asked for of one kind, failed ones included.
  std::size_t count(FsOp op) const;

  FsResult<std::vector<DirEntry>> list(const std::filesystem::path& dir) override;
  FsResult<FileInfo> lstat(const std::filesystem::path& path) override;
  FsResult<FileInfo> stat(const std::filesystem::path& path) override;
  FsResult<std::unique_ptr<ReadableFile>> open_read(const std::filesystem::path& path) override;
  FsResult<std::unique_ptr<WritableFile>> create(const std::filesystem::path& path) override;
  FsResult<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes) override;
  FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace) override;
  FsResult<void> remove_file(const std::filesystem::path& path) override;
  FsResult<void> remove_folder(const std::filesystem::path& path) override;
  FsResult<void> make_folders(const std::filesystem::path& path) override;
  FsResult<void> sync_folder(const std::filesystem::path& path) override;
  bool syncs_whole_disk(const std::filesystem::path& path) override { return m_base.syncs_whole_disk(path); }
  FsResult<void> sync_whole_disk(const std::filesystem::path& path) override;
  std::optional<std::uint64_t> unwritten_bytes(const std::filesystem::path& path) override {
    return m_base.unwritten_bytes(path);
  }
  FsResult<void> anchor(const std::filesystem::path& root) override { return m_base.anchor(root); }

  // Counts the operation and answers the fault it must fail with, if any. Public for
  // the wrapped files.
  std::optional<std::error_code> check(FsOp op);

private:
  LocalFs& m_base;
  std::atomic<bool> m_no_space{false};
  mutable std::mutex m_mutex;
  std::size_t m_counts[kFsOpCount] = {};
  std::deque<int> m_planned[kFsOpCount];
  std::optional<std::size_t> m_changes_left;
  bool m_stopped = false;
};

} // namespace lodera::testing
