/*
 * Provides an ext4 file system in an image file, optionally kept on a small tmpfs so that the
 * store beneath it can run out of room. The constructor formats the image, with a tmpfs takes the
 * free blocks out of it, and calls attach_and_mount(), which mount_instead() uses again for
 * another image. m_loop is set only while a file system is mounted, and unmount() relies on that.
 * fill_backing() then uses up the tmpfs, so that writes into blocks the image doesn't hold yet
 * find no space. Failures on the way to a mount leave their reason in m_missing.
 */
#include "ext4_disk.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "core/fd_io.hpp"

namespace lodera::testing {

namespace fs = std::filesystem;

namespace {

bool installed(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a command to its end; its output in `out` when asked for.
bool run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (out && ::pipe(pipe_fds) != 0) return false;
  ChildOptions options;
  if (out) options.stdout_fd = pipe_fds[1];
  pid_t pid = spawn_child(argv, options);
  if (out) ::close(pipe_fds[1]);
  if (out) {
    char buffer[256];
    ssize_t n;
    // Reads to the end of the output before waiting, so the child can't block on a full pipe. The
    // trailing newline is cut afterwards, since "/dev/loop0\n" would not work as a device path.
    while (pid > 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      out->append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  }
  if (pid < 0) return false;
  auto status = wait_child(pid, std::chrono::seconds(60));
  if (!status) {
    stop_child(pid);
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Success means the end of the source was reached; after a failure a partial target stays behind.
// Holes read as zeros and are written out as such, so the copy can take more room than the image.
bool copy_image(const fs::path& from, const fs::path& to) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!in.valid() || !out.valid()) return false;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return true;
    int error = 0;
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), error)) return false;
  }
}

} // namespace

Ext4Disk::Ext4Disk(fs::path mount_point, Options options) : m_mount_point(std::move(mount_point)) {
  if (::geteuid() != 0) {
    m_missing = "an ext4 image needs root (losetup and mount)";
    return;
  }
  for (const char* program : {"mkfs.ext4", "losetup"})
    if (!installed(program)) {
      m_missing = fmt::format("{} is not installed (packages e2fsprogs, mount)", program);
      return;
    }
  fs::path home = m_dir.path();
  if (options.backing_megabytes) {
    m_backing = m_dir.path() / "backing";
    fs::create_directories(m_backing);
    const auto size = fmt::format("size={}m", options.backing_megabytes);
    if (::mount("tmpfs", m_backing.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      m_missing = "no tmpfs could be mounted";
      // Cleared so that the destructor doesn't try to unmount a tmpfs that was never mounted, and
      // fill_backing() can tell there is none.
      m_backing.clear();
      return;
    }
    home = m_backing;
  }
  m_image = home / "disk.img";
  { std::ofstream image(m_image, std::ios::binary); }
  fs::resize_file(m_image, options.megabytes << 20);
  // Every block of the file system's own written now (inode tables, journal): later, only
  // the data of new files asks the device for blocks it never wrote.
  if (!run({"mkfs.ext4", "-q", "-F", "-b", "4096", "-N", "512", "-E", "lazy_itable_init=0,lazy_journal_init=0,nodiscard",
            m_image.string()})) {
    m_missing = "mkfs.ext4 failed";
    return;
  }
  // Without a tmpfs nothing limits the image on purpose, so its layout is left as mkfs made it.
  if (!m_backing.empty() && !only_written_blocks_held()) {
    m_missing = "the image's free blocks could not be left out of its backing store";
    return;
  }
  fs::create_directories(m_mount_point);
  if (!attach_and_mount(m_image)) return;
  // mkfs.ext4 creates this folder; without it the new file system's top folder is empty.
  fs::remove(m_mount_point / "lost+found");
}

bool Ext4Disk::attach_and_mount(const fs::path& image) {
  std::string loop;
  if (!run({"losetup", "-f", "--show", image.string()}, &loop) || loop.empty()) {
    m_missing = "no free loop device (losetup -f --show failed)";
    return false;
  }
  if (::mount(loop.c_str(), m_mount_point.c_str(), "ext4", 0, nullptr) != 0) {
    m_missing = fmt::format("mounting {} failed", loop);
    // m_loop is still unset here, so unmount() would not release the device; it has to happen on
    // the spot.
    run({"losetup", "-d", loop});
    return false;
  }
  m_loop = loop;
  return true;
}

// mkfs leaves the journal and other zeroed blocks as holes of the image file: every
// block is given its place in the backing store, then the blocks the file system has
// free are taken out again, so that only they ask for room when first written.
bool Ext4Disk::only_written_blocks_held() {
  std::string about;
  if (!run({"dumpe2fs", m_image.string()}, &about)) return false;
  OwnedFd fd(::open(m_image.c_str(), O_RDWR | O_CLOEXEC));
  // Mode 0 allocates the whole file, holes included, so for this moment the backing store needs
  // room for the complete image.
  if (!fd.valid() || ::fallocate(fd.get(), 0, 0, static_cast<off_t>(fs::file_size(m_image))) != 0) return false;
  // The two leading spaces select the line of each block group; the summary line of the same name
  // starts at the margin and is passed over.
  constexpr std::string_view kFree = "  Free blocks: ";
  for (std::size_t at = about.find(kFree); at != std::string::npos; at = about.find(kFree, at + 1)) {
    std::size_t end = about.find('\n', at);
    std::string ranges = about.substr(at + kFree.size(), end - at - kFree.size());
    for (std::size_t from = 0; from < ranges.size();) {
      std::size_t comma = ranges.find(',', from);
      if (comma == std::string::npos) comma = ranges.size();
      const std::string range = ranges.substr(from, comma - from);
      from = comma + 1;
      unsigned long first = 0, last = 0;
      // "100-200" reads two numbers and "300" one, which then serves as both ends of the range. A
      // group without free blocks gives an empty text, reads none and is skipped.
      const int got = std::sscanf(range.c_str(), " %lu-%lu", &first, &last);
      if (got < 1) continue;
      if (got == 1) last = first;
      // Block numbers become bytes with the 4096 given to mkfs: the range 10-12 is punched at
      // offset 40960 for 12288 bytes. KEEP_SIZE leaves the file length alone, even for a range at
      // the end.
      if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first) * 4096,
                      static_cast<off_t>(last - first + 1) * 4096) != 0)
        return false;
    }
  }
  return true;
}

// The copy is taken from the image file as it is, so changes the mounted file system hasn't yet
// written to its device are not in it.
bool Ext4Disk::keep_image(const fs::path& to) const { return mounted() && copy_image(m_image, to); }

void Ext4Disk::unmount() {
  if (m_loop.empty()) return;
  // A file still open makes the plain unmount fail; the lazy one then detaches the mount point at
  // once and finishes when the last user is gone.
  if (::umount2(m_mount_point.c_str(), 0) != 0) ::umount2(m_mount_point.c_str(), MNT_DETACH);
  run({"losetup", "-d", m_loop});
  m_loop.clear();
}

bool Ext4Disk::mount_instead(const fs::path& image) {
  // The mount point has to be free first. If the new image can't be mounted, the earlier one is
  // not brought back.
  unmount();
  return attach_and_mount(image);
}

bool Ext4Disk::fill_backing(std::uint64_t leave) {
  struct statvfs about {};
  if (m_backing.empty() || ::statvfs(m_backing.c_str(), &about) != 0) return false;
  const std::uint64_t free = static_cast<std::uint64_t>(about.f_bavail) * about.f_frsize;
  if (free <= leave) return true;
  std::ofstream filler(m_backing / "filler", std::ios::binary);
  const std::string block(4096, 'f');
  // With 40960 bytes free and 8192 to leave, 8 blocks are written. Only whole blocks go out, so if
  // the difference isn't a multiple of 4096, up to one block less than `leave` remains.
  for (std::uint64_t written = 0; written + leave < free && filler; written += block.size())
    filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  return true;
}

Ext4Disk::~Ext4Disk() {
  // The image may lie on the tmpfs, so the file system inside it is unmounted before its store.
  unmount();
  if (!m_backing.empty()) ::umount2(m_backing.c_str(), MNT_DETACH);
}

} // namespace lodera::testing
