#pragma once
// A real exFAT file system, as on a USB stick: an image file made with mkfs.exfat, set
// up on a free loop device and mounted through FUSE (mount.exfat-fuse) in a temporary
// folder; unmounted and released when the object goes. Needs root, /dev/fuse, a free
// loop device and the exfat-fuse and exfatprogs packages; when one is missing nothing is
// mounted and `missing()` names it, for the test to skip with:
//
//   ExfatMount stick;
//   if (!stick.mounted()) GTEST_SKIP() << stick.missing();
//   auto folder = stick.path() / "Documents";
//
// What such a disk does that an ordinary one does not: renameat2's RENAME_NOREPLACE and
// RENAME_EXCHANGE answer EINVAL, names are case-insensitive ("doc.txt" opens "Doc.txt"),
// there are no hard links and no permission bits, and times have whole seconds only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace lodera::testing {

class ExfatMount {
public:
  explicit ExfatMount(std::uint64_t megabytes = 64);
  ~ExfatMount();
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  bool mounted() const { return m_mounted; }
  // Why nothing was mounted (what the machine lacks, or the command that failed).
  const std::string& missing() const { return m_missing; }
  // The mounted file system's top folder.
  const std::filesystem::path& path() const { return m_mount_point; }

private:
  bool run(const std::vector<std::string>& argv, std::string* out = nullptr);

  TempDir m_dir;
  std::filesystem::path m_image;
  std::filesystem::path m_mount_point;
  std::string m_loop;
  std::string m_missing;
  bool m_mounted = false;
};

} // namespace lodera::testing
