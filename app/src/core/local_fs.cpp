#include "core/local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/fd_io.hpp"

namespace lodera {
namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode))
    info.kind = FileKind::File;
  else if (S_ISDIR(st.st_mode))
    info.kind = FileKind::Folder;
  else if (S_ISLNK(st.st_mode))
    info.kind = FileKind::Link;
  else
    info.kind = FileKind::Other;
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  info.ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  info.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  return info;
}

class PosixReadableFile final : public ReadableFile {
public:
  explicit PosixReadableFile(int fd) : m_fd(fd) {}
  FsResult<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(m_fd.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fs_fail(errno);
    }
  }
  FsResult<FileInfo> info() override {
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0) return fs_fail(errno);
    return info_of(st);
  }
  FsResult<void> sync() override {
    if (::fsync(m_fd.get()) != 0) return fs_fail(errno);
    return {};
  }

private:
  OwnedFd m_fd;
};

class PosixWritableFile final : public WritableFile {
public:
  explicit PosixWritableFile(int fd) : m_fd(fd) {}
  FsResult<void> append(std::string_view bytes) override {
    if (m_fd.get() < 0) return fs_fail(EBADF);
    int error = 0;
    if (!write_all(m_fd.get(), bytes, error)) return fs_fail(error);
    return {};
  }
  FsResult<void> sync() override {
    if (m_fd.get() < 0) return fs_fail(EBADF);
    if (::fsync(m_fd.get()) != 0) return fs_fail(errno);
    return {};
  }
  void write_behind(std::uint64_t offset, std::uint64_t length, bool wait) override {
    if (m_fd.get() < 0) return;
    unsigned flags = wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
                          : SYNC_FILE_RANGE_WRITE;
    (void)::sync_file_range(m_fd.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length), flags);
  }
  FsResult<void> close() override {
    int fd = m_fd.release();
    if (fd < 0) return fs_fail(EBADF);
    // The descriptor is gone whatever close answers; EINTR is not worth a retry.
    if (::close(fd) != 0 && errno != EINTR) return fs_fail(errno);
    return {};
  }
  FsResult<FileInfo> info() override {
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0) return fs_fail(errno);
    return info_of(st);
  }
  FsResult<void> set_mode(unsigned mode) override {
    if (::fchmod(m_fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return fs_fail(errno);
    return {};
  }

private:
  OwnedFd m_fd;
};

// Opens without blocking on a FIFO and refuses anything but a regular file; the
// descriptor is switched back to blocking mode for the reads and writes that follow.
FsResult<int> open_regular(int dir, const char* path, int flags, mode_t mode) {
  // A file this call makes is a new regular file: nothing to look at or switch back.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    const int made = ::openat(dir, path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (made < 0) return fs_fail(errno);
    return made;
  }
  OwnedFd fd(::openat(dir, path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) return fs_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fs_fail(errno);
  if (S_ISDIR(st.st_mode)) return fs_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fs_fail(EINVAL);
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fs_fail(errno);
  return fd.release();
}

std::filesystem::path parent_or_here(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// O_NOFOLLOW | O_DIRECTORY on a link answers ENOTDIR: told apart here, as ELOOP.
int link_is_loop(int dir, const char* name, int error) {
  struct stat st {};
  if (error == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return error;
}

// Kernels before 5.6 have no openat2: the walk below does its work.
std::atomic<bool> g_no_openat2{false};

// Opens the folder `relative` below `dir` (one or more components, none "." or "..")
// without following any link on the way: a link answers ELOOP.
FsResult<OwnedFd> open_folder_beneath(int dir, const std::string& relative) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return OwnedFd(static_cast<int>(fd));
    // A way out of the folder (EXDEV) is no more followed than a link.
    if (errno == EXDEV) return fs_fail(ELOOP);
    if (errno != ENOSYS) return fs_fail(errno);
    g_no_openat2 = true;
  }
  OwnedFd current;
  int at = dir;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string component = relative.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    if (component == "." || component == "..") return fs_fail(ELOOP);
    OwnedFd next(::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fs_fail(link_is_loop(at, component.c_str(), errno));
    current = std::move(next);
    at = current.get();
  }
  if (!current.valid()) {
    OwnedFd same(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!same.valid()) return fs_fail(errno);
    return same;
  }
  return current;
}

// Kernels before 5.8 report no write-back error to syncfs: a sync of the whole disk
// could answer success over bytes the disk refused.
bool syncfs_reports_errors() {
  static const bool reports = [] {
    struct utsname about {};
    if (::uname(&about) != 0) return false;
    char* end = nullptr;
    const long major = std::strtol(about.release, &end, 10);
    const long minor = end && *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

bool journaled_disk(int fd) {
  struct statfs about {};
  if (::fstatfs(fd, &about) != 0) return false;
  switch (static_cast<unsigned long>(about.f_type)) {
  case 0xEF53UL:     // ext2, ext3, ext4
  case 0x58465342UL: // XFS
  case 0x9123683EUL: // Btrfs
  case 0xF2F52010UL: // F2FS
    return true;
  default: return false;
  }
}

// Where ext4 tells how many blocks of the file system on `device` wait for their
// allocation (written, not yet on the disk); empty for a device it does not name.
std::string delayed_blocks_file(std::uint64_t device) {
  const auto block = fmt::format("/sys/dev/block/{}:{}", major(device), minor(device));
  std::error_code error;
  const auto target = std::filesystem::read_symlink(block, error);
  if (error) return {};
  auto file = fmt::format("/sys/fs/ext4/{}/delayed_allocation_blocks", target.filename().string());
  return ::access(file.c_str(), R_OK) == 0 ? file : std::string{};
}

} // namespace

// The folder the engine's writes are resolved from, and its path as given. `disk` is a
// descriptor of the same folder that its file system's syncs go through: opened with the
// anchor, before the pass writes anything, so that every write-back error since is
// reported to it.
struct PosixFs::Anchor {
  OwnedFd fd;
  std::string root; // without a trailing "/"
  OwnedFd disk;
  bool whole_disk = false;
  std::string delayed_blocks; // ext4's count of unallocated written blocks, if it has one
  std::uint64_t block_size = 0;
};

// Where a call on `path` acts: its folder as a descriptor and its last name. Outside the
// anchored root (or with none) the path is used as it stands.
struct PosixFs::Place {
  std::shared_ptr<const Anchor> anchor; // keeps `dir` open
  OwnedFd folder;
  int dir = AT_FDCWD;
  std::string name;
};

FsResult<void> PosixFs::anchor(const std::filesystem::path& root) {
  if (root.empty()) {
    std::lock_guard lock(m_anchor_mutex);
    m_anchor.reset();
    return {};
  }
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The root itself may be a link; what lies below it is never followed.
  OwnedFd fd(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::shared_ptr<const Anchor> anchor;
  const int error = fd.valid() ? 0 : errno;
  if (fd.valid()) {
    auto made = std::make_shared<Anchor>();
    made->disk = OwnedFd(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    made->whole_disk = made->disk.valid() && syncfs_reports_errors() && journaled_disk(made->disk.get());
    struct stat st {};
    struct statfs about {};
    if (made->whole_disk && ::fstat(made->disk.get(), &st) == 0 && ::fstatfs(made->disk.get(), &about) == 0) {
      made->delayed_blocks = delayed_blocks_file(static_cast<std::uint64_t>(st.st_dev));
      made->block_size = static_cast<std::uint64_t>(about.f_bsize);
    }
    made->fd = std::move(fd);
    made->root = std::move(text);
    anchor = std::move(made);
  }
  std::lock_guard lock(m_anchor_mutex);
  m_anchor = std::move(anchor);
  if (error) return fs_fail(error);
  return {};
}

std::shared_ptr<const PosixFs::Anchor> PosixFs::anchor_of(const std::filesystem::path& path,
                                                          std::string& relative) const {
  std::shared_ptr<const Anchor> anchor;
  {
    std::lock_guard lock(m_anchor_mutex);
    anchor = m_anchor;
  }
  const std::string& text = path.native();
  const bool below = anchor && text.size() > anchor->root.size() + 1 && text.starts_with(anchor->root) &&
                     (anchor->root == "/" || text[anchor->root.size()] == '/');
  if (!below) return nullptr;
  relative = text.substr(anchor->root == "/" ? 1 : anchor->root.size() + 1);
  return anchor;
}

FsResult<PosixFs::Place> PosixFs::place_of(const std::filesystem::path& path) const {
  Place place;
  std::string relative;
  place.anchor = anchor_of(path, relative);
  const Anchor* anchor = place.anchor.get();
  if (!anchor) {
    place.name = path.native();
    return place;
  }
  while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
  const auto slash = relative.rfind('/');
  place.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (place.name.empty() || place.name == "." || place.name == "..") return fs_fail(EINVAL);
  if (slash == std::string::npos) {
    place.dir = anchor->fd.get();
    return place;
  }
  auto folder = open_folder_beneath(anchor->fd.get(), relative.substr(0, slash));
  if (!folder) return std::unexpected(folder.error());
  place.folder = std::move(*folder);
  place.dir = place.folder.get();
  return place;
}

FsResult<std::vector<DirEntry>> PosixFs::list(const std::filesystem::path& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fs_fail(errno);
  DIR* stream = ::fdopendir(fd.get());
  if (!stream) return fs_fail(errno);
  fd.release(); // the stream owns it now
  std::vector<DirEntry> entries;
  int error = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (!entry) {
      error = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since the listing: it is simply not there any more.
      if (errno == ENOENT) continue;
      error = errno;
      break;
    }
    entries.push_back(DirEntry{std::string(name), info_of(st)});
  }
  ::closedir(stream);
  if (error) return fs_fail(error);
  return entries;
}

FsResult<FileInfo> PosixFs::lstat(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fs_fail(errno);
  return info_of(st);
}

FsResult<FileInfo> PosixFs::stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fs_fail(errno);
  return info_of(st);
}

FsResult<std::unique_ptr<ReadableFile>> PosixFs::open_read(const std::filesystem::path& path) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  auto fd = open_regular(place->dir, place->name.c_str(), O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PosixReadableFile>(*fd);
}

FsResult<std::unique_ptr<WritableFile>> PosixFs::create(const std::filesystem::path& path) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  // O_EXCL never opens what is there already (a FIFO, a link, another's file).
  auto fd = open_regular(place->dir, place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<PosixWritableFile>(*fd);
}

FsResult<void> PosixFs::replace_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A fresh name beside the target, so the rename stays within one file system.
  std::random_device random;
  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = path;
    temp += fmt::format(".{:08x}.tmp", random());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (raw < 0 && errno != EEXIST) return fs_fail(errno);
  }
  if (raw < 0) return fs_fail(EEXIST);
  OwnedFd fd(raw);

  auto discard = [&](int error) {
    ::unlink(temp.c_str());
    return fs_fail(error);
  };
  int error = 0;
  if (!write_all(fd.get(), bytes, error)) return discard(error);
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (::close(fd.release()) != 0) return discard(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  return sync_folder(parent_or_here(path));
}

FsResult<void> PosixFs::rename(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace) {
  auto source = place_of(from);
  if (!source) return std::unexpected(source.error());
  // Within one folder below the root, that folder is opened once.
  if (source->anchor && from.has_filename() && to.has_filename() && from.parent_path() == to.parent_path()) {
    const std::filesystem::path name = to.filename();
    if (name == "." || name == "..") return fs_fail(EINVAL);
    return rename_at(source->dir, source->name.c_str(), source->dir, name.c_str(), replace);
  }
  auto target = place_of(to);
  if (!target) return std::unexpected(target.error());
  return rename_at(source->dir, source->name.c_str(), target->dir, target->name.c_str(), replace);
}

FsResult<void> PosixFs::rename_at(int from_dir, const char* from, int to_dir, const char* to, Replace replace) {
  if (replace == Replace::Yes) {
    if (::renameat(from_dir, from, to_dir, to) != 0) return fs_fail(errno);
    return {};
  }
  // FUSE file systems (exFAT and NTFS sticks, sshfs) and network folders answer EINVAL
  // (or ENOSYS) to the flags. Once a disk has refused them they are not asked again of
  // that disk; the others keep them.
  std::set<std::uint64_t>& refusing = replace == Replace::No ? m_no_noreplace : m_no_exchange;
  std::optional<std::uint64_t> device;
  auto device_of_target = [&]() -> std::uint64_t {
    if (!device) {
      // The folder the name goes to: a descriptor, or the path's own folder outside the root.
      struct stat st {};
      const int looked = to_dir == AT_FDCWD ? ::stat(parent_or_here(to).c_str(), &st) : ::fstat(to_dir, &st);
      device = looked == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
    }
    return *device;
  };
  auto refused = [&] {
    if (!m_refusals.load(std::memory_order_relaxed)) return false;
    const std::uint64_t on = device_of_target();
    std::lock_guard lock(m_refused_mutex);
    return refusing.contains(on);
  };
  auto remember_refusal = [&] {
    const std::uint64_t on = device_of_target();
    std::lock_guard lock(m_refused_mutex);
    refusing.insert(on);
    m_refusals = true;
  };
  if (!refused()) {
    const unsigned flags = replace == Replace::No ? RENAME_NOREPLACE : RENAME_EXCHANGE;
    if (::renameat2(from_dir, from, to_dir, to, flags) == 0) return {};
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return fs_fail(error);
    // EINVAL also answers a folder moved into itself; that one fails below as well.
    if (replace == Replace::Exchange) {
      remember_refusal();
      return fs_fail(EINVAL);
    }
  } else if (replace == Replace::Exchange) {
    return fs_fail(EINVAL);
  }
  // Never replacing, without the flag: a look at the target just before a plain rename.
  // The file system itself answers the look, so on a disk that ignores case "doc.txt"
  // finds "Doc.txt". No hard link instead: exFAT has none.
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return fs_fail(EEXIST);
  if (errno != ENOENT) return fs_fail(errno);
  if (::renameat(from_dir, from, to_dir, to) != 0) return fs_fail(errno);
  remember_refusal();
  return {};
}

FsResult<void> PosixFs::remove_file(const std::filesystem::path& path) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  if (::unlinkat(place->dir, place->name.c_str(), 0) != 0) return fs_fail(errno);
  return {};
}

FsResult<void> PosixFs::remove_folder(const std::filesystem::path& path) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  if (::unlinkat(place->dir, place->name.c_str(), AT_REMOVEDIR) != 0) return fs_fail(errno);
  return {};
}

FsResult<void> PosixFs::make_folders(const std::filesystem::path& path) {
  std::string relative;
  if (auto anchor = anchor_of(path, relative)) {
    // Below the root: each folder made, then entered without following a link.
    OwnedFd current;
    int at = anchor->fd.get();
    std::size_t start = 0;
    while (start < relative.size()) {
      std::size_t slash = relative.find('/', start);
      if (slash == std::string::npos) slash = relative.size();
      const std::string component = relative.substr(start, slash - start);
      const bool last = slash >= relative.size() || relative.find_first_not_of('/', slash) == std::string::npos;
      start = slash + 1;
      if (component.empty()) continue;
      if (::mkdirat(at, component.c_str(), 0755) != 0 && errno != EEXIST) return fs_fail(errno);
      auto next = open_folder_beneath(at, component);
      if (!next) {
        // A file in the way: EEXIST for the folder asked for, ENOTDIR for one above it.
        if (next.error() == std::errc::not_a_directory && last) return fs_fail(EEXIST);
        return std::unexpected(next.error());
      }
      current = std::move(*next);
      at = current.get();
    }
    return {};
  }
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fs_fail(EEXIST);
  }
  if (error != ENOENT) return fs_fail(error);
  auto parent = path.parent_path();
  if (parent.empty() || parent == path) return fs_fail(ENOENT);
  if (auto made = make_folders(parent); !made) return made;
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  error = errno;
  // Made by someone else meanwhile: fine as long as it is a folder.
  if (error == EEXIST) return make_folders(path);
  return fs_fail(error);
}

FsResult<void> PosixFs::sync_folder(const std::filesystem::path& path) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  const int nofollow = place->anchor ? O_NOFOLLOW : 0;
  OwnedFd fd(::openat(place->dir, place->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
  if (fd.get() < 0) return fs_fail(link_is_loop(place->dir, place->name.c_str(), errno));
  if (::fsync(fd.get()) != 0) return fs_fail(errno);
  return {};
}

std::shared_ptr<const PosixFs::Anchor> PosixFs::anchor_at(const std::filesystem::path& path) const {
  std::shared_ptr<const Anchor> anchor;
  {
    std::lock_guard lock(m_anchor_mutex);
    anchor = m_anchor;
  }
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!anchor || text != anchor->root) return nullptr;
  return anchor;
}

bool PosixFs::syncs_whole_disk(const std::filesystem::path& path) {
  auto anchor = anchor_at(path);
  return anchor && anchor->whole_disk;
}

FsResult<void> PosixFs::sync_whole_disk(const std::filesystem::path& path) {
  auto anchor = anchor_at(path);
  if (!anchor || !anchor->disk.valid()) return fs_fail(ENOTSUP);
  if (::syncfs(anchor->disk.get()) != 0) return fs_fail(errno);
  return {};
}

std::optional<std::uint64_t> PosixFs::unwritten_bytes(const std::filesystem::path& path) {
  auto anchor = anchor_at(path);
  if (!anchor || anchor->delayed_blocks.empty()) return std::nullopt;
  OwnedFd fd(::open(anchor->delayed_blocks.c_str(), O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (!fd.valid() || ::read(fd.get(), text, sizeof text - 1) <= 0) return std::nullopt;
  return std::strtoull(text, nullptr, 10) * anchor->block_size;
}

} // namespace lodera
