#include "files/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fd_io.hpp"
#include "core/local_fs.hpp"
#include "core/text.hpp"
#include "sync/transfer.hpp"

namespace lodera::files {
namespace {

// The permission bits of a regular file at the path (a link is replaced, not followed).
std::optional<mode_t> regular_file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

bool names_a_folder(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return true;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Zero when the user may write the regular file at the path (or nothing is there),
// else the system's error number. Opening it for writing is what would be refused, and
// a rename over it must not slip past that refusal.
int write_refusal(const std::filesystem::path& path) {
  if (!regular_file_mode(path)) return 0;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return 0;
  return errno == ENOENT ? 0 : errno;
}

// The part files this process is writing, by path. Never destroyed: quitting reads it
// while other threads may still be writing.
struct LiveParts {
  std::mutex mutex;
  std::set<std::string> paths;
};

LiveParts& live_parts() {
  static auto* parts = new LiveParts;
  return *parts;
}

bool is_live(const std::filesystem::path& path) {
  auto& parts = live_parts();
  std::lock_guard hold(parts.mutex);
  return parts.paths.contains(path.string());
}

bool is_command_part_name(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  if (!name.starts_with(kCommandPartPrefix) || !name.ends_with(sync::kPartSuffix)) return false;
  if (name.size() != kCommandPartPrefix.size() + kDigits + sync::kPartSuffix.size()) return false;
  return name.substr(kCommandPartPrefix.size(), kDigits).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

// The part file this download created. It is removed on failure only while its name
// still leads to the file written here: a name someone else now holds is theirs.
class PartFile {
public:
  explicit PartFile(std::filesystem::path folder) : m_folder(std::move(folder)) {}
  ~PartFile() {
    m_fd.reset();
    if (m_created && !m_kept && still_ours()) ::unlink(m_path.c_str());
    forget();
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // `keep_mode`: the permission bits of the file being replaced, so that a file the user
  // made private stays private; execute bits are never carried over.
  bool open(std::optional<mode_t> keep_mode) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      m_path = command_part_path(m_folder);
      // Known as live before it exists, so that no sweep ever takes it.
      remember();
      m_fd.reset(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (m_fd.valid()) break;
      const int error = errno;
      forget();
      errno = error;
      if (error != EEXIST) return false;
    }
    if (!m_fd.valid()) return false;
    struct stat info {};
    if (::fstat(m_fd.get(), &info) != 0) {
      const int error = errno;
      ::unlink(m_path.c_str());
      errno = error;
      return false;
    }
    m_created = true;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    return !(keep_mode && ::fchmod(m_fd.get(), *keep_mode & 0666) != 0);
  }
  int fd() const { return m_fd.get(); }
  bool sync_and_close() {
    if (::fsync(m_fd.get()) != 0) return false;
    return ::close(m_fd.release()) == 0;
  }
  // Gives the closed part file the read and write bits of the file it replaces.
  void keep_mode_of(const std::filesystem::path& replaced) {
    if (auto mode = regular_file_mode(replaced); mode && still_ours()) (void)::chmod(m_path.c_str(), *mode & 0666);
  }
  // Zero once the part file stands at `destination`, else the system's error number.
  // Without replacing, a name taken is EEXIST; no hard link is needed, so this works on
  // file systems without them (exFAT, FAT, most FUSE ones).
  int place(const std::filesystem::path& destination, bool replace) {
    if (!still_ours()) return ENOENT;
    PosixFs disk;
    auto moved = disk.rename(m_path, destination, replace ? Replace::Yes : Replace::No);
    if (!moved) return moved.error().value();
    m_kept = true;
    forget();
    return 0;
  }

private:
  void remember() {
    auto& parts = live_parts();
    std::lock_guard hold(parts.mutex);
    parts.paths.insert(m_path.string());
  }
  void forget() {
    if (m_path.empty()) return;
    auto& parts = live_parts();
    std::lock_guard hold(parts.mutex);
    parts.paths.erase(m_path.string());
  }

  bool still_ours() const {
    struct stat info {};
    return ::lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode;
  }

  std::filesystem::path m_folder;
  std::filesystem::path m_path;
  OwnedFd m_fd;
  bool m_created = false;
  bool m_kept = false;
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

// Zero once the rename in `folder` is on the disk, else the system's error number.
int sync_folder(const std::filesystem::path& folder) {
  OwnedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Whether `existing` may be replaced: the rules say so, and the user may write it.
bool may_replace(const DownloadRules& rules, const std::filesystem::path& existing) {
  return rules.may_replace && regular_file_mode(existing) && write_refusal(existing) == 0 &&
         rules.may_replace(existing);
}

} // namespace

void sweep_stale_part_files(const std::filesystem::path& folder) {
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_command_part_name(it->path().filename().string())) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (now - changed < kStalePartAge || is_live(it->path())) continue;
    ::unlink(it->path().c_str());
  }
}

void discard_live_part_files() {
  auto& parts = live_parts();
  std::lock_guard hold(parts.mutex);
  for (const std::string& path : parts.paths) ::unlink(path.c_str());
  parts.paths.clear();
}

std::filesystem::path command_part_path(const std::filesystem::path& folder) {
  static thread_local std::mt19937_64 draw{std::random_device{}()};
  return folder / fmt::format("{}{:016x}{}", kCommandPartPrefix, draw(), sync::kPartSuffix);
}

Result<Downloaded> download_file_to(const webdav::DavClient& client, std::string_view remote_path,
                                    const std::filesystem::path& destination, const DownloadRules& rules) {
  auto response = webdav::dav_get(client, remote_path);
  if (!response) return fail(response.error());

  const std::filesystem::path folder = destination.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(AppError::other("création de " + folder.string() + " : " + ec.message()));
  }
  auto write_error = [&](int error) {
    return AppError::other("écriture de " + destination.string() + " : " + system_text(error));
  };
  if (names_a_folder(destination)) return fail(write_error(EISDIR));
  const bool replace = !rules.copy_name;
  if (replace) {
    if (int refused = write_refusal(destination); refused != 0) return fail(write_error(refused));
  }

  sweep_stale_part_files(folder.empty() ? std::filesystem::path(".") : folder);
  PartFile part(folder);
  if (!part.open(replace ? regular_file_mode(destination) : std::nullopt)) return fail(write_error(errno));
  Downloaded done;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    if (rules.max_bytes && chunk->size() > *rules.max_bytes - done.bytes)
      return fail(from_transport_error(TransportFailure::Body, response->url()));
    int error = 0;
    if (!write_all(part.fd(), *chunk, error)) return fail(write_error(error));
    done.bytes += chunk->size();
  }
  if (!part.sync_and_close()) return fail(write_error(errno));

  done.path = destination;
  if (replace) {
    if (int error = part.place(destination, true); error != 0) return fail(write_error(error));
  } else if (may_replace(rules, destination)) {
    // Decided now, as the file is placed: the file there may have changed while this
    // download waited its turn or ran.
    part.keep_mode_of(destination);
    if (int error = part.place(destination, true); error != 0) return fail(write_error(error));
  } else {
    // The destination first, then the numbered names: the first one free takes the file,
    // and a name taken meanwhile is never replaced.
    constexpr unsigned kMaxNumber = 1000;
    int error = EEXIST;
    for (unsigned number = 0; number <= kMaxNumber && error == EEXIST; ++number) {
      if (number > 0) done.path = folder / rules.copy_name(number);
      error = part.place(done.path, false);
    }
    if (error != 0) return fail(write_error(error));
  }
  // The file is in place, but a power cut could still undo its rename.
  if (int error = sync_folder(folder); error != 0)
    return fail(AppError::other("écriture de " + done.path.string() + " : " + system_text(error)));
  return done;
}

} // namespace lodera::files
