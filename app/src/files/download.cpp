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
#include "webdav/propfind_reader.hpp"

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

} // namespace

// The part file this download created. It is removed on failure only while its name
// still leads to the file written here: a name someone else now holds is theirs.
struct FetchedFile::Part {
  explicit Part(std::filesystem::path folder) : folder(std::move(folder)) {}
  ~Part() {
    fd.reset();
    if (created && !kept && still_ours()) ::unlink(path.c_str());
    forget();
  }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  // `keep_mode`: the permission bits of the file being replaced, so that a file the user
  // made private stays private; execute bits are never carried over.
  bool open(std::optional<unsigned> keep_mode) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      path = command_part_path(folder);
      // Known as live before it exists, so that no sweep ever takes it.
      remember();
      fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd.valid()) break;
      const int error = errno;
      forget();
      errno = error;
      if (error != EEXIST) return false;
    }
    if (!fd.valid()) return false;
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      errno = error;
      return false;
    }
    created = true;
    info.device = made.st_dev;
    info.inode = made.st_ino;
    return !(keep_mode && ::fchmod(fd.get(), *keep_mode & 0666) != 0);
  }
  // Flushed and closed; `info` then describes the file as it stays.
  bool sync_and_close() {
    if (::fsync(fd.get()) != 0) return false;
    if (::close(fd.release()) != 0) return false;
    PosixFs disk;
    auto now = disk.lstat(path);
    if (!now || now->device != info.device || now->inode != info.inode) {
      errno = now ? ENOENT : now.error().value();
      return false;
    }
    info = *now;
    return true;
  }
  bool still_ours() const {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == info.device &&
           now.st_ino == info.inode;
  }
  void remember() {
    auto& parts = live_parts();
    std::lock_guard hold(parts.mutex);
    parts.paths.insert(path.string());
  }
  void forget() {
    if (path.empty()) return;
    auto& parts = live_parts();
    std::lock_guard hold(parts.mutex);
    parts.paths.erase(path.string());
  }

  std::filesystem::path folder;
  std::filesystem::path path;
  OwnedFd fd;
  bool created = false;
  bool kept = false;
  FileInfo info;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> last_modified;
};

FetchedFile::FetchedFile(std::unique_ptr<Part> part) : m_part(std::move(part)) {}
FetchedFile::FetchedFile(FetchedFile&&) noexcept = default;
FetchedFile::~FetchedFile() = default;

const std::filesystem::path& FetchedFile::path() const { return m_part->path; }
const FileInfo& FetchedFile::made() const { return m_part->info; }
std::uint64_t FetchedFile::bytes() const { return m_part->bytes; }
std::optional<std::int64_t> FetchedFile::last_modified() const { return m_part->last_modified; }

void FetchedFile::take_mode_of(const std::filesystem::path& replaced) {
  if (auto mode = regular_file_mode(replaced); mode && m_part->still_ours())
    (void)::chmod(m_part->path.c_str(), *mode & 0666);
}

FsResult<void> FetchedFile::move(LocalFs& local, const std::filesystem::path& to, Replace replace) {
  if (!m_part->still_ours()) return fs_fail(ENOENT);
  if (auto moved = local.rename(m_part->path, to, replace); !moved) return moved;
  // Under its new name it is no part file a sweep would look for.
  m_part->forget();
  m_part->path = to;
  return {};
}

void FetchedFile::keep() {
  m_part->kept = true;
  m_part->forget();
}

namespace {

// Zero once the rename in `folder` is on the disk, else the system's error number.
int sync_folder(const std::filesystem::path& folder) {
  OwnedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

AppError write_error(const std::filesystem::path& file, int error) {
  return AppError::other("écriture de " + file.string() + " : " + system_text(error));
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

Result<FetchedFile> fetch_file(const webdav::DavClient& client, std::string_view remote_path,
                               const std::filesystem::path& destination, const DownloadRules& rules,
                               std::optional<unsigned> keep_mode) {
  auto response = webdav::dav_get(client, remote_path);
  if (!response) return fail(response.error());

  const std::filesystem::path folder = destination.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(AppError::other("création de " + folder.string() + " : " + ec.message()));
  }
  if (names_a_folder(destination)) return fail(write_error(destination, EISDIR));

  sweep_stale_part_files(folder.empty() ? std::filesystem::path(".") : folder);
  auto part = std::make_unique<FetchedFile::Part>(folder);
  if (!part->open(keep_mode)) return fail(write_error(destination, errno));
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    if (rules.max_bytes && chunk->size() > *rules.max_bytes - part->bytes)
      return fail(from_transport_error(TransportFailure::Body, response->url()));
    int error = 0;
    if (!write_all(part->fd.get(), *chunk, error)) return fail(write_error(destination, error));
    part->bytes += chunk->size();
  }
  if (!part->sync_and_close()) return fail(write_error(destination, errno));
  if (auto date = response->header("Last-Modified")) part->last_modified = webdav::parse_http_date(*date);
  return FetchedFile(std::move(part));
}

bool writable_by_user(const std::filesystem::path& path) { return write_refusal(path) == 0; }

Result<std::filesystem::path> place_beside(FetchedFile& file, LocalFs& local, const std::filesystem::path& folder,
                                           const std::filesystem::path& destination,
                                           const std::function<std::string(unsigned number)>& copy_name) {
  constexpr unsigned kMaxNumber = 1000;
  for (unsigned number = 1; number <= kMaxNumber; ++number) {
    const std::filesystem::path copy = folder / copy_name(number);
    auto placed = file.move(local, copy, Replace::No);
    if (placed) {
      file.keep();
      return copy;
    }
    if (placed.error() != std::errc::file_exists) return fail(write_error(destination, placed.error().value()));
  }
  return fail(write_error(destination, EEXIST));
}

Result<void> sync_placed(const std::filesystem::path& placed) {
  if (int error = sync_folder(placed.parent_path()); error != 0) return fail(write_error(placed, error));
  return {};
}

Result<Downloaded> download_file_to(const webdav::DavClient& client, std::string_view remote_path,
                                    const std::filesystem::path& destination, const DownloadRules& rules) {
  auto fetched = fetch_file(client, remote_path, destination, rules, regular_file_mode(destination));
  if (!fetched) return fail(fetched.error());
  if (int refused = write_refusal(destination); refused != 0) return fail(write_error(destination, refused));
  // The mode of the file replaced is taken again now: it may have changed meanwhile.
  fetched->take_mode_of(destination);
  PosixFs disk;
  if (auto placed = fetched->move(disk, destination, Replace::Yes); !placed)
    return fail(write_error(destination, placed.error().value()));
  fetched->keep();
  if (auto synced = sync_placed(destination); !synced) return fail(synced.error());
  return Downloaded{destination, fetched->bytes()};
}

} // namespace lodera::files
