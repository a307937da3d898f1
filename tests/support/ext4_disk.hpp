#pragma once
// A real ext4 file system on a loop device, mounted where the test says (inside another
// such disk too, as a second disk mounted below the synchronised folder), for power cuts:
// the image file as the loop device has written it at one instant is what a power cut
// at that instant keeps of the disk.
//
//   Ext4Disk disk(folder);
//   if (!disk.mounted()) GTEST_SKIP() << disk.missing();
//   ... the pass, and in one of its hooks: disk.keep_image(copy) ...
//   disk.mount_instead(copy); // the disk as it comes back after the cut
//
// With `backing_megabytes`, the image lives on a tmpfs of that size: once that is full
// (`fill_backing`), every block the file system writes for the first time fails, as on a
// thin device out of space, while its journal and the blocks written before still work.
// Needs root, a free loop device, losetup and mkfs.ext4; when one is missing nothing is
// mounted and `missing()` says why.

#include <cstdint>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace lodera::testing {

class Ext4Disk {
public:
  struct Options {
    std::uint64_t megabytes = 32;
    std::uint64_t backing_megabytes = 0; // 0: the image lives in a temporary folder
  };

  explicit Ext4Disk(std::filesystem::path mount_point) : Ext4Disk(std::move(mount_point), Options{}) {}
  Ext4Disk(std::filesystem::path mount_point, Options options);
  ~Ext4Disk();
  Ext4Disk(const Ext4Disk&) = delete;
  Ext4Disk& operator=(const Ext4Disk&) = delete;

  bool mounted() const { return !m_loop.empty(); }
  const std::string& missing() const { return m_missing; }
  const std::filesystem::path& path() const { return m_mount_point; }

  // Copies the image as the device holds it now to `to`: what a power cut now keeps.
  bool keep_image(const std::filesystem::path& to) const;
  // Unmounts the disk and mounts the image `image` in its place (its journal replayed).
  bool mount_instead(const std::filesystem::path& image);
  // Unmounts it (a disk mounted inside must be unmounted first).
  void unmount();
  // Fills the tmpfs the image lives on until `leave` bytes are free.
  bool fill_backing(std::uint64_t leave);

private:
  bool attach_and_mount(const std::filesystem::path& image);
  bool only_written_blocks_held();

  TempDir m_dir;
  std::filesystem::path m_mount_point;
  std::filesystem::path m_backing; // the tmpfs, when there is one
  std::filesystem::path m_image;
  std::string m_loop;
  std::string m_missing;
};

} // namespace lodera::testing
