#pragma once
// Moving one file's content between the folder and the zone, and writing its row once
// the transfer succeeded: downloads through a part file of their own (sync/part_files.hpp)
// synced before its rename, uploads read from the opened file in 4096-byte chunks,
// progress once per whole percent. Downloading is in sync/download.cpp, placing a part
// file in sync/place.cpp, uploading in sync/upload.cpp; the checks of a local file against
// the scan, and the size conversions, in sync/local_version.hpp.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/local_fs.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/part_files.hpp"
#include "sync/plan.hpp"
#include "webdav/propfind_reader.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {

struct SyncContext;
class Settler;

inline constexpr std::size_t kUploadChunk = 4096;

// The local path of a remote path. The path must be the zone or lie below it after a
// "/" (`Protocol` "chemin hors de « {} » : {}"); each part is one component, and a part
// that is empty, ".", ".." or holds a NUL is refused (`Protocol` "chemin distant
// invalide : {}"): a server's path can never name a place outside the root. ":" and
// "\" are ordinary characters here. The zone maps to the root.
Result<std::filesystem::path> map_sync_path(const std::filesystem::path& root, std::string_view zone,
                                            std::string_view path);

// Size and whole-second time of a regular file, both or neither: a folder, a link, a
// missing file or a time before 1970 give neither.
struct FileMeta {
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> mtime;
  bool operator==(const FileMeta&) const = default;
};
FileMeta local_file_meta(LocalFs& fs, const std::filesystem::path& path);
FileMeta meta_of(const FileInfo& info);

// What a transfer (or any file action of a pass) did: done, or left to the next pass
// because a side changed under it, a name was taken or a link stood in the way (nothing
// destroyed, no row written). The executor counts every `Deferred` it is answered.
// `Deferred` comes first so that a bare `{}` never claims a file went through.
enum class Outcome { Deferred, Done };

// The download's progress: reported for the first chunk and then once per whole percent.
class DownloadMeter {
public:
  DownloadMeter(std::string name, std::shared_ptr<SyncEvents> events)
      : m_name(std::move(name)), m_events(std::move(events)) {}
  void operator()(std::uint64_t done, std::optional<std::uint64_t> total);

private:
  std::string m_name;
  std::shared_ptr<SyncEvents> m_events;
  std::uint64_t m_last = std::numeric_limits<std::uint64_t>::max();
};

// The body of an upload: the open file in chunks of at most 4096 bytes, never more than
// the length it had when opened, with progress once per whole percent.
class ProgressStream {
public:
  ProgressStream(std::string name, std::shared_ptr<SyncEvents> events, std::uint64_t size,
                 std::shared_ptr<ReadableFile> file)
      : m_name(std::move(name)), m_events(std::move(events)), m_size(size), m_file(std::move(file)) {}
  Result<std::size_t> next(std::span<char> buffer);
  // Whether the file ended before the length announced for it: it was saved again
  // while being sent.
  bool cut_short() const { return m_cut_short.load(); }
  // With the state of the file when it was opened, the last chunk is held back when the
  // file was written since (in place, even to the same length): the request then fails
  // before the vault has a copy made of two versions.
  void refuse_rewrites(const FileInfo& opened) { m_opened = opened; }
  bool rewritten() const { return m_rewritten.load(); }
  // Whether reading the file failed (the request then failed as `Network`).
  bool read_failed() const { return m_read_failed.load(); }

private:
  std::atomic<bool> m_cut_short = false; // set on the thread that reads the body
  std::atomic<bool> m_rewritten = false;
  std::atomic<bool> m_read_failed = false;
  std::optional<FileInfo> m_opened;
  std::string m_name;
  std::shared_ptr<SyncEvents> m_events;
  std::uint64_t m_last = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t m_size;
  std::uint64_t m_sent = 0;
  std::shared_ptr<ReadableFile> m_file;
};

// Checks that no folder between the root and `local` (the last component included) is a
// link, so that nothing is written through one. Missing components are fine.
// Answers false (after one warning line) when a link stands in the way.
bool no_link_below_root(LocalFs& fs, const std::filesystem::path& root, const std::filesystem::path& local);
// The same below the context's root, remembering for the rest of the pass the folders
// found to be no link (the last component is always looked at).
bool no_link_below_root(SyncContext& context, const std::filesystem::path& local);

// Whether a local write failed because a link stands below the root on its way now (a
// folder replaced by one during the pass): then logged once, nothing was written through
// it, and the caller leaves the path to the next pass.
bool blocked_by_link(const std::error_code& error, const std::filesystem::path& path);

// Whether making `made` (a folder, or a part file) failed for its name alone: the system
// refused the name (EINVAL, EILSEQ, ENAMETOOLONG), or answered ENOENT although its
// folder is there, as the FUSE file systems of sticks do for ":" "?" "*" "\"" "<" ">" "|".
// Then `path`, the vault path whose name it is, is named with a warning once a pass,
// and the caller leaves it (and what lies below it) in the vault for the next pass.
bool unholdable_name(SyncContext& context, const std::error_code& error, const std::filesystem::path& made,
                     std::string_view path);

// When a placed file's folder is synced: at once, or later by the caller (which then
// syncs it before writing the row).
enum class NameSync { Now, Later };

// A complete part file, still open.
struct FetchedPart {
  FileInfo info; // the part file once complete: size, time and identity
  std::unique_ptr<WritableFile> file;
};

// Brings the remote file into `part`, a fresh name from `part_path_of` (the folder is
// made once a pass), with `mode` as its permission bits when given; the system is asked
// to write large files out while they arrive. Answers the complete part file, still open
// and not yet synced, or none when the download is left to the next pass (something
// stood at that name already, the body was shorter than the listing said, the vault
// answered that the file is gone (404, 410), or this disk cannot hold its name or its
// folder's); the part file is then gone. On failure the part file is removed (only while it still is this
// one) and the error answered.
// `background`, when given, runs work on other threads: a large file is then synced
// there while its body still arrives, so its sync before the rename finds little left.
using BackgroundRunner = std::function<void(std::function<void()>)>;
Result<std::optional<FetchedPart>> fetch_part(SyncContext& context, const webdav::DavEntry& entry,
                                              const std::filesystem::path& part,
                                              std::optional<unsigned> mode = std::nullopt,
                                              const BackgroundRunner& background = {});
// Syncs and closes a fetched part file: its bytes are then on the disk.
std::error_code seal_part(WritableFile& file);

// The part file's state once closed (`made`: as it was open), read again: FUSE and
// network disks set its time at close, and a row with the earlier time would send the
// download back at the next pass. `made` when the name holds another file now.
FileInfo closed_part_info(LocalFs& local, const std::filesystem::path& part, const FileInfo& made);

// `fetch_part` then `seal_part`: answers the part file's state, synced and closed.
Result<std::optional<FileInfo>> fetch_to_part(SyncContext& context, const webdav::DavEntry& entry,
                                              const std::filesystem::path& part,
                                              std::optional<unsigned> mode = std::nullopt);

// What placing a part file did: done, or left to the next pass with the part file gone
// (the name was taken meanwhile; the part file, the target or its folder went away, or
// the part file is no longer the file this download made; the target was not the
// version the scan saw any more; a link stood in the way).
enum class Placed { Done, NameTaken, Vanished, Changed, Blocked };

// Renames a sealed part file to `target` (the root checked first, and the part file
// compared with `fetched`, device and inode, just before) and syncs the folder (unless
// NameSync::Later). With Replace::No a name taken meanwhile is `NameTaken`.
Result<Placed> place_part(SyncContext& context, const std::filesystem::path& part, const FileInfo& fetched,
                          const std::filesystem::path& target, Replace replace, NameSync name_sync = NameSync::Now);

// The row of a file that came down: the listed version on the remote side, the placed
// part file's size and time on the local side.
state::EntryRow download_row(const webdav::DavEntry& entry, const FileInfo& placed);
Result<void> record_download(SyncContext& context, const webdav::DavEntry& entry, const FileInfo& placed);

// Puts a sealed part file at `target`, which the scan saw as `seen` (none: nothing);
// when the target changed since, or something it needs went away, the part file is
// dropped and the path left to the next pass (logged). No row is written.
Result<Outcome> place_download(SyncContext& context, const webdav::DavEntry& entry, const std::filesystem::path& part,
                               const FileInfo& fetched, const std::filesystem::path& target,
                               const std::optional<LocalEntry>& seen, NameSync name_sync);

// The condition of a write over what the listing showed at `path` (`listed`; none: the
// path was free): free stays free; a listed file must still be the listed version and
// is then written only while it keeps it. A HEAD answering a strong entity tag with the
// listing's length and time settles it (the write then carries If-Match); otherwise the
// file's own listing (a depth-0 PROPFIND, the source of the fields compared) decides,
// and the write carries If-Match when the HEAD gave a strong tag, else
// If-Unmodified-Since. None when it changed: the path is left to the next pass.
Result<std::optional<webdav::WriteCondition>> write_condition(SyncContext& context, std::string_view path,
                                                              const webdav::DavEntry* listed);
// Whether a write failed only because its condition no longer held (then logged).
bool refused_by_condition(const AppError& error, const webdav::WriteCondition& condition, std::string_view path);

// Sends the local file of `path` up over what the listing showed there (`listed`, none
// for a free path), then records the row with what was sent (the opened file's size and
// time, so a save during the upload shows at the next pass; none at all when the file
// was written while it was read). The row waits until those bytes are on the disk: with
// a `settler` whose sync of the whole disk covers the file, it is handed over to wait
// for that sync; otherwise the file is synced, beside the upload on the settler's
// threads when given. `recorded` runs once the row is written (later, by the settler,
// when it waits there). A file gone before or while it is read (deleted or renamed
// since the scan) is left to the next pass, `Deferred`.
Result<Outcome> sync_upload(SyncContext& context, std::string_view path, const webdav::DavEntry* listed,
                            Settler* settler = nullptr, const std::function<void()>& recorded = {});

// The row `record_transfer` writes, not written.
Result<state::EntryRow> transfer_row(SyncContext& context, std::string_view path,
                                     const std::optional<FileMeta>& sent = std::nullopt,
                                     std::optional<std::uint64_t> sent_size = std::nullopt);
// Reads both sides of `path` again and writes its row; `sent` replaces the local side
// with what an upload actually sent, and a vault entry of another length than
// `sent_size` is not recorded (it is someone else's version).
Result<void> record_transfer(SyncContext& context, std::string_view path,
                             const std::optional<FileMeta>& sent = std::nullopt,
                             std::optional<std::uint64_t> sent_size = std::nullopt);

// Puts a fetched part file in the place of the file the scan saw at `target`, by
// swapping the two names (through a kept name, see sync/part_files.hpp); when what it
// swapped out is not that file any more (a save landed meanwhile), swaps back and
// answers `Changed`, the part file gone. A person's version the swap back cannot return
// (the target renamed meanwhile, the drive pulled out) gets a conflict copy's name; when
// even that fails, the error is answered and the kept file waits for the next pass.
Result<Placed> swap_in(SyncContext& context, const std::filesystem::path& part, const FileInfo& fetched,
                       const std::filesystem::path& target, const LocalEntry& seen, NameSync name_sync = NameSync::Now);

} // namespace lodera::sync
