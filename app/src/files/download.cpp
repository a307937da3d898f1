#include "files/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/fd_io.hpp"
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

// Removes the part file unless it was renamed away.
class PartFile {
public:
  explicit PartFile(std::filesystem::path path) : m_path(std::move(path)) {}
  ~PartFile() {
    m_fd.reset();
    if (m_created && !m_kept) ::unlink(m_path.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // `keep_mode`: the permission bits of the file being replaced, so that a file the user
  // made private stays private; execute bits are never carried over.
  bool open(std::optional<mode_t> keep_mode) {
    // A part file left by a crash is replaced, never written through (it may be a link).
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) return false;
    m_fd.reset(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    m_created = m_fd.valid();
    if (m_created && keep_mode && ::fchmod(m_fd.get(), *keep_mode & 0666) != 0) return false;
    return m_created;
  }
  int fd() const { return m_fd.get(); }
  bool sync_and_close() {
    if (::fsync(m_fd.get()) != 0) return false;
    return ::close(m_fd.release()) == 0;
  }
  bool rename_to(const std::filesystem::path& destination) {
    if (::rename(m_path.c_str(), destination.c_str()) != 0) return false;
    m_kept = true;
    return true;
  }

private:
  std::filesystem::path m_path;
  OwnedFd m_fd;
  bool m_created = false;
  bool m_kept = false;
};

void sync_folder(const std::filesystem::path& folder) {
  OwnedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

} // namespace

Result<std::uint64_t> download_replacing(const webdav::DavClient& client, std::string_view remote_path,
                                         const std::filesystem::path& destination) {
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

  PartFile part(sync::part_path_of(destination));
  if (!part.open(regular_file_mode(destination))) return fail(write_error(errno));
  std::uint64_t written = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    int error = 0;
    if (!write_all(part.fd(), *chunk, error)) return fail(write_error(error));
    written += chunk->size();
  }
  if (!part.sync_and_close()) return fail(write_error(errno));
  if (!part.rename_to(destination)) return fail(write_error(errno));
  sync_folder(folder);
  return written;
}

} // namespace lodera::files
