#pragma once
// The local side of the mirror: the few file-system operations the sync engine and the
// durable writers need, behind one interface so that tests can wrap it and inject
// faults (no space left, a failed rename, a crash after N operations).
//
// Errors are system error numbers (`std::errc` kinds in the generic category), so that
// callers can tell "not found" (ENOENT), "already exists" (EEXIST) and "no space"
// (ENOSPC) apart and word the user's text themselves. Paths are native byte paths;
// names are raw bytes, never decoded here. Nothing here follows a link unless the
// method says so.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lodera {

template <class T>
using FsResult = std::expected<T, std::error_code>;

// An error value in the generic category from an errno number.
inline std::unexpected<std::error_code> fs_fail(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

enum class FileKind { File, Folder, Link, Other };

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;    // bytes for a file; whatever the system says otherwise
  std::int64_t mtime = 0;    // whole Unix seconds
  std::int64_t mtime_ns = 0; // nanoseconds within that second
  // The change time: moves whenever the content or the metadata is written, even by a
  // writer that puts the modification time back.
  std::int64_t ctime = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t device = 0; // device and inode: which file this is, whatever its name
  std::uint64_t inode = 0;
  unsigned mode = 0; // permission bits (07777)

  bool operator==(const FileInfo&) const = default;
  // Whether both describe the same file in the same state: same identity, size and
  // times to the nanosecond.
  bool same_version(const FileInfo& other) const {
    return device == other.device && inode == other.inode && size == other.size && mtime == other.mtime &&
           mtime_ns == other.mtime_ns && ctime == other.ctime && ctime_ns == other.ctime_ns;
  }
};

struct DirEntry {
  std::string name; // raw bytes as stored on disk
  FileInfo info;    // from lstat: a link is Link, never its target

  bool operator==(const DirEntry&) const = default;
};

// A file open for reading. Closed when destroyed.
class ReadableFile {
public:
  virtual ~ReadableFile() = default;
  // Fills the front of `buffer`; answers the bytes read, 0 at the end of the file.
  virtual FsResult<std::size_t> read(std::span<char> buffer) = 0;
  // fstat of the open file (what is being read, even if the name has moved since).
  virtual FsResult<FileInfo> info() = 0;
  // fsync: the file's bytes are on the disk when this succeeds (a file someone else
  // wrote may still sit in memory only). Files that are not on a disk have nothing to do.
  virtual FsResult<void> sync() { return {}; }
};

// A file open for writing. Destroying it without close() closes it and drops the error.
class WritableFile {
public:
  virtual ~WritableFile() = default;
  // Writes every byte (short writes and interruptions are retried).
  virtual FsResult<void> append(std::string_view bytes) = 0;
  // fsync: the bytes written so far are on the disk when this succeeds.
  virtual FsResult<void> sync() = 0;
  // Closes the file; further calls fail with EBADF.
  virtual FsResult<void> close() = 0;
  // fstat of the open file. Files that are not on a disk answer ENOTSUP.
  virtual FsResult<FileInfo> info() { return fs_fail(ENOTSUP); }
  // Sets the permission bits of the open file (writes through this handle still work).
  // Files that are not on a disk ignore it.
  virtual FsResult<void> set_mode(unsigned mode) {
    (void)mode;
    return {};
  }
  // Asks the system to start writing the bytes [offset, offset + length) to the disk
  // without waiting; with `wait`, first waits until those bytes are written. Used to
  // write a large file behind its arrival, so that its final `sync` finds little left
  // to do and the dirty pages it holds stay few. A hint only: files that are not on a
  // disk ignore it.
  virtual void write_behind(std::uint64_t offset, std::uint64_t length, bool wait) {
    (void)offset;
    (void)length;
    (void)wait;
  }
};

enum class Replace { No, Yes, Exchange };

class LocalFs {
public:
  virtual ~LocalFs() = default;

  // The entries of a folder in no particular order, "." and ".." left out, each read
  // with one lstat (links are never followed). An entry removed between the listing and
  // its lstat is skipped. Missing folder: ENOENT; not a folder: ENOTDIR.
  virtual FsResult<std::vector<DirEntry>> list(const std::filesystem::path& dir) = 0;

  // The entry itself, a link being Link. Missing: ENOENT.
  virtual FsResult<FileInfo> lstat(const std::filesystem::path& path) = 0;
  // What the path leads to, following links. Missing (or a dangling link): ENOENT.
  virtual FsResult<FileInfo> stat(const std::filesystem::path& path) = 0;

  // Opens a regular file for reading. A link in the last component is refused (ELOOP),
  // and so is anything but a regular file (a folder: EISDIR, a FIFO, socket or device:
  // EINVAL), without ever blocking on a FIFO. Missing: ENOENT.
  virtual FsResult<std::unique_ptr<ReadableFile>> open_read(const std::filesystem::path& path) = 0;

  // Creates a new file for writing (the part file of a download), mode 0644. Anything
  // already at the path, a link included, is EEXIST: a file made here is ours alone.
  // Missing parent: ENOENT.
  virtual FsResult<std::unique_ptr<WritableFile>> create(const std::filesystem::path& path) = 0;

  // Makes `path` hold exactly `bytes`: a temporary file in the same folder is written,
  // fsynced and renamed over the target, then the folder is fsynced. Readers see the
  // old content or the new, never a half-written file; on failure the target is left as
  // it was and the temporary is removed. An existing target (of any kind a rename can
  // replace: a file or a link, which is replaced itself, not followed) is replaced.
  // Missing parent: ENOENT. The file is created with mode 0644; the temporary is named
  // "<name>.<8 hex digits>.tmp". A failed folder fsync after the rename is reported
  // although the new bytes are in place.
  virtual FsResult<void> replace_atomically(const std::filesystem::path& path, std::string_view bytes) = 0;

  // Renames within one file system. Replace::No never replaces: an existing target is
  // EEXIST (on a file system that cannot rename without replacing, a look at the target
  // just before a plain rename: an entry made in that instant may be replaced).
  // Replace::Yes replaces a target of the same kind. Replace::Exchange swaps the two
  // entries in one step (both must exist: ENOENT otherwise; a file system that cannot
  // answers EINVAL, and the caller replaces instead). Missing source: ENOENT; across
  // file systems: EXDEV.
  virtual FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                                Replace replace) = 0;

  // Unlinks a file or a link (never what it leads to). Missing: ENOENT; a folder: EISDIR
  // (or EPERM, as the system says).
  virtual FsResult<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes an empty folder; never a file. Missing: ENOENT; not empty: ENOTEMPTY (or
  // EEXIST); a file: ENOTDIR.
  virtual FsResult<void> remove_folder(const std::filesystem::path& path) = 0;
  // Creates the folder and its missing parents. An existing folder is success; an
  // existing file in the way is EEXIST (or ENOTDIR for a parent).
  virtual FsResult<void> make_folders(const std::filesystem::path& path) = 0;
  // fsync of a folder, so that renames and creations in it survive a crash. Missing:
  // ENOENT.
  virtual FsResult<void> sync_folder(const std::filesystem::path& path) = 0;

  // Whether one sync of the whole file system holding the anchored root `path` brings
  // every file and name written there before it to the disk, and is the cheaper way to do
  // so: the local disk file systems, where one journal commit then serves a whole batch
  // of downloads instead of one each, on a kernel that reports write-back errors to that
  // sync (5.8 and later). FUSE, network and unknown file systems say no (their sync of
  // the whole may stop short of the disk), and so does any file system without a disk or
  // a folder that is not the anchored root. It covers only that file system: a file on
  // another disk mounted below the root is not on it.
  virtual bool syncs_whole_disk(const std::filesystem::path& path) {
    (void)path;
    return false;
  }
  // syncfs of the file system holding the anchored root `path`, through one descriptor
  // opened when the root was anchored: a write-back error since then is reported to it
  // once, even when another program's sync met it first. Not the anchored root: ENOTSUP.
  virtual FsResult<void> sync_whole_disk(const std::filesystem::path& path) {
    (void)path;
    return fs_fail(ENOTSUP);
  }
  // The bytes written to the file system holding `path` that are not on its disk yet, as
  // far as it says (ext4 counts the data still waiting for its blocks); none when it
  // says nothing. A sync of the whole disk waits for all of them, whoever wrote them.
  virtual std::optional<std::uint64_t> unwritten_bytes(const std::filesystem::path& path) {
    (void)path;
    return std::nullopt;
  }

  // From now on the changes below `root` (create, rename, removals, make_folders,
  // sync_folder) and open_read are resolved from the folder standing at `root` now, one
  // component at a time and never through a link, at the moment of the call: a link on
  // the way answers ELOOP, so a folder replaced by a link meanwhile is never written
  // through, and a folder put in the root's place is not the one written into. The root
  // itself may be a link. Looks (list, lstat, stat) and other paths go by path. Calling
  // it again moves the anchor; a root that is no folder, or an empty path, anchors
  // nothing (the folder is then no longer held open). Wrappers forward it; a file system
  // without a disk ignores it.
  virtual FsResult<void> anchor(const std::filesystem::path& root) {
    (void)root;
    return {};
  }
};

// The real file system through POSIX calls. Make one per folder it works in: it
// remembers its anchor and which disks refused the rename flags, so that a stick does
// not pay a failed call per file (and a stick mounted below the root does not take the
// flags away from the root's own disk).
class PosixFs final : public LocalFs {
public:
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
  bool syncs_whole_disk(const std::filesystem::path& path) override;
  FsResult<void> sync_whole_disk(const std::filesystem::path& path) override;
  std::optional<std::uint64_t> unwritten_bytes(const std::filesystem::path& path) override;
  FsResult<void> anchor(const std::filesystem::path& root) override;

private:
  struct Anchor;
  struct Place;
  // The anchor when `path` lies below its root, with the rest of the path after it.
  std::shared_ptr<const Anchor> anchor_of(const std::filesystem::path& path, std::string& relative) const;
  // The anchor when `path` is its root itself.
  std::shared_ptr<const Anchor> anchor_at(const std::filesystem::path& path) const;
  FsResult<Place> place_of(const std::filesystem::path& path) const;
  FsResult<void> rename_at(int from_dir, const char* from, int to_dir, const char* to, Replace replace);

  mutable std::mutex m_anchor_mutex;
  std::shared_ptr<const Anchor> m_anchor;

  // The devices that refused each flag; `m_refusals` says whether any did, so that a
  // rename on a disk that refused nothing costs no look at its device.
  std::mutex m_refused_mutex;
  std::set<std::uint64_t> m_no_noreplace, m_no_exchange;
  std::atomic<bool> m_refusals{false};
};

} // namespace lodera
