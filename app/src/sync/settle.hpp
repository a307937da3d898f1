#pragma once
// The second half of a download: making a complete part file the document, and its row.
//
// Each file keeps the order that makes a crash or a power cut harmless: its bytes are on
// the disk (the part file synced) before its name takes them (the rename), and its name
// (the folder synced) before the row that describes it. So a power cut may lose the last
// downloads, which come again at the next pass, but never leaves a truncated document
// under its name nor a row for a file that is not there.
//
// What the disk waits for is kept off the transfers: part files are synced by worker
// threads while the next transfers run, and the names and rows go by batches (every
// `batch_files` files or `batch_age`): the batch's part files renamed, each folder they
// went to synced once, then the batch's rows written in one transaction while the next
// batch is being downloaded. A batch is closed on the pass's thread, which makes every
// check the rename needs (the root, the target unchanged since the scan, the part file
// still the one made) right before it.
//
// On a local disk file system (`LocalFs::syncs_whole_disk`), one sync of the whole
// disk replaces the syncs of each file and folder, in the same order: when a batch
// closes, the batch closed before (whose bytes the sync then started has brought to the
// disk) takes its names, and one sync brings those names and the new batch's bytes to
// the disk together while the next batch comes down; the rows of a batch follow once the
// sync after its renames is done. A disk commits that as one, where a sync a file costs
// one commit each. That sync covers the root's own disk only: a file on another disk
// mounted below the root, and its folder, are synced on their own. And it waits for
// every program's writes on that disk: when one took long, or the disk holds much
// written data that is not the pass's, the rest of the pass syncs each file and folder
// on its own, so that a pass never waits for another program's large copy.
//
// A row that records a local version someone else wrote (an upload's, a file found
// equal on both sides) waits the same way for that version's bytes: syncing the whole
// disk, for the first sync of it started once the file was read, so that a batch of
// them costs one commit of the disk; otherwise the file is synced on its own first. A
// sync that fails leaves those rows unwritten: the next pass finds both sides equal.
//
// What a batch keeps when something fails: each file on its own. A file whose sync or
// rename fails, or whose folder's sync fails, is left for the next pass (no row: the
// next pass finds it again), and the first such failure is answered once the batch is
// settled; every other file of the batch still takes its name and its row. A file that
// changed since the scan, or that vanished (its part file, its target or its folder gone
// between the last look and the rename), is no failure: that file alone waits for the
// next pass. When no settling thread can be started, the syncs run on the pass's thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "sync/plan.hpp"
#include "sync/transfer.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::sync {

struct SyncContext;

class Settler {
public:
  // Called on the pass's thread for each file of a batch once its fate is known: `Done`
  // once its row is written, `Deferred` when it was left to the next pass without a
  // failure (changed or vanished meanwhile; nothing placed, no row). A file that failed
  // is not reported.
  using Settled = std::function<void(const webdav::DavEntry&, Outcome)>;

  Settler(SyncContext& context, Settled settled);
  // Waits for the syncs under way; part files not settled are removed.
  ~Settler();
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;

  // Takes a complete part file for `target` (the scan saw `seen` there) and starts its
  // sync; closes the batch when it is full or old. An error is the first failure of the
  // files settled then (the others of the batch are settled all the same).
  Result<void> add(const webdav::DavEntry& entry, std::filesystem::path target, std::optional<LocalEntry> seen,
                   std::filesystem::path part, FetchedPart fetched);
  // Before a transfer of `size` bytes: closes the batch when it is old, or when the
  // transfer is large (the files waiting do not wait for it), and writes the rows of the
  // batch named before when its folders are synced.
  Result<void> before_transfer(std::optional<std::uint64_t> size);
  // Whether the sync of the whole disk brings a file of `device` to the disk.
  bool covers(std::uint64_t device) const { return m_whole_disk && device == m_root_device; }
  // Writes `row`, which records the version of `local` that `file` (open for reading)
  // holds, once its bytes are on the disk, and its name too when `name_too`; `written`
  // runs then. An error is the first failure of the files settled meanwhile.
  Result<void> add_row(state::EntryRow row, std::shared_ptr<ReadableFile> file, std::filesystem::path local,
                       bool name_too, std::function<void()> written);
  // Settles every file waiting: names, folder syncs, rows.
  Result<void> finish();
  // Runs work on the settling threads; none when the syncs run on the pass's thread.
  BackgroundRunner background();

private:
  struct Waiting;
  struct Recording;
  struct DiskSync;
  struct Named;
  class Workers;

  Result<void> close_batch();
  Result<void> write_named();
  void seal_on_its_own(const std::shared_ptr<Waiting>& waiting);
  void sync_on_its_own(const std::shared_ptr<Recording>& recording);
  bool batch_open() const { return !m_batch.empty() || !m_recording.empty(); }
  // The rows waiting for a sync join `named` (made when null).
  std::unique_ptr<Named> with_rows(std::unique_ptr<Named> named);
  // Whether the last sync of the whole disk was quick, and the disk holds little written
  // data beside the open batch's.
  bool whole_disk_still_cheap();
  // From now on each file and folder is synced on its own; the batches under way too.
  void leave_whole_disk(Result<void>& status);
  void sync_folders(Named& named);
  // Names the files of `batch` whose bytes are on the disk (none when `disk_error`), each
  // checked right before its rename; answers their folders, or null when none was named.
  std::unique_ptr<Named> place(std::vector<std::shared_ptr<Waiting>> batch, const std::error_code& disk_error,
                               Result<void>& status);

  SyncContext& m_context;
  Settled m_settled;
  std::unique_ptr<Workers> m_workers;
  bool m_whole_disk; // one sync of the whole disk a batch, instead of one a file and a folder
  std::uint64_t m_root_device = 0;
  std::vector<std::shared_ptr<Waiting>> m_batch;
  std::vector<std::shared_ptr<Recording>> m_recording; // rows of the open batch
  std::chrono::steady_clock::time_point m_batch_start;
  // Syncing the whole disk: the batch closed last, whose bytes that sync brings to the disk.
  std::vector<std::shared_ptr<Waiting>> m_sealing;
  std::shared_ptr<DiskSync> m_sealing_sync;
  std::shared_ptr<DiskSync> m_last_disk_sync;
  std::chrono::steady_clock::time_point m_sealed_at;
  std::unique_ptr<Named> m_named;
};

} // namespace lodera::sync
