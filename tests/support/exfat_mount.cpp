/*
 * Builds an exFAT file system in an image file and mounts it for as long as the object lives. The
 * constructor checks what the machine offers, then formats the image, attaches it to a loop device
 * and mounts that; the first step that fails leaves its reason in m_missing and ends the work. The
 * external commands go through run(), which judges them by their exit status. The destructor
 * undoes what was reached, also after a constructor that stopped halfway.
 */
#include "exfat_mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "child_process.hpp"

namespace lodera::testing {

namespace fs = std::filesystem;

namespace {

bool on_path(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin"})
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// Whether `folder` is a mount point now (its device differs from its parent's).
bool is_mount_point(const fs::path& folder) {
  struct stat here {
  }, above{};
  // A path that can't be examined, such as the empty one left by an early return of the
  // constructor, counts as not mounted.
  if (::stat(folder.c_str(), &here) != 0 || ::stat(folder.parent_path().c_str(), &above) != 0) return false;
  return here.st_dev != above.st_dev;
}

} // namespace

bool ExfatMount::run(const std::vector<std::string>& argv, std::string* out) {
  int pipe_fds[2] = {-1, -1};
  if (out && ::pipe(pipe_fds) != 0) return false;
  ChildOptions options;
  options.die_with_parent = false; // the FUSE daemon outlives the command that starts it
  if (out) options.stdout_fd = pipe_fds[1];
  pid_t pid = spawn_child(argv, options);
  if (out) ::close(pipe_fds[1]);
  if (pid < 0) {
    if (out) ::close(pipe_fds[0]);
    return false;
  }
  // The output is read to its end before waiting, since a child blocked on a full pipe would never
  // exit.
  if (out) {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
  }
  auto status = wait_child(pid, std::chrono::seconds(60));
  if (!status) {
    stop_child(pid);
    return false;
  }
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

ExfatMount::ExfatMount(std::uint64_t megabytes) {
  if (::geteuid() != 0) {
    m_missing = "an exFAT stick needs root (losetup and mount)";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    m_missing = "no /dev/fuse on this machine";
    return;
  }
  for (const char* program : {"mkfs.exfat", "mount.exfat-fuse", "losetup"})
    if (!on_path(program)) {
      m_missing = fmt::format("{} is not installed (packages exfatprogs, exfat-fuse)", program);
      return;
    }
  m_image = m_dir.path() / "stick.img";
  m_mount_point = m_dir.path() / "stick";
  fs::create_directory(m_mount_point);
  { std::ofstream image(m_image, std::ios::binary); }
  // Shifting by 20 turns megabytes into bytes: 64 becomes 67108864. The file is only extended, so
  // its unwritten parts take no disk space.
  fs::resize_file(m_image, megabytes << 20);
  if (!run({"mkfs.exfat", m_image.string()})) {
    m_missing = "mkfs.exfat failed";
    return;
  }
  // A regular file is refused by the FUSE driver ("Block device required").
  std::string loop;
  if (!run({"losetup", "-f", "--show", m_image.string()}, &loop) || loop.empty()) {
    m_missing = "no free loop device (losetup -f --show failed)";
    return;
  }
  while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
  // Stored before the mount is tried, so the destructor releases the device even if mounting
  // fails.
  m_loop = loop;
  if (!run({"mount.exfat-fuse", m_loop, m_mount_point.string()})) {
    m_missing = fmt::format("mount.exfat-fuse {} failed", m_loop);
    return;
  }
  // Gives the mount about 2 seconds to appear, in 200 steps of 10 ms.
  for (int i = 0; i < 200 && !is_mount_point(m_mount_point); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  m_mounted = is_mount_point(m_mount_point);
  if (!m_mounted) m_missing = "the exFAT file system did not appear at its mount point";
}

ExfatMount::~ExfatMount() {
  // Asks the system as well as m_mounted, as the mount may have appeared only after the
  // constructor gave up on it.
  if (m_mounted || is_mount_point(m_mount_point)) {
    // A lazy unmount as a last resort: a file left open must not keep the test waiting.
    if (!run({"umount", m_mount_point.string()})) ::umount2(m_mount_point.c_str(), MNT_DETACH);
  }
  // Comes after the unmount, because the mounted file system is still using the device.
  if (!m_loop.empty()) run({"losetup", "-d", m_loop});
}

} // namespace lodera::testing
