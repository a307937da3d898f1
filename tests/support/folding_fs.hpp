#pragma once
// A LocalFs over another that behaves, below `root`, as an exFAT or NTFS stick mounted
// through FUSE: names ignore case (an existing spelling answers for every other one, and
// keeps its own), and the rename flags are refused (Replace::Exchange answers EINVAL;
// Replace::No looks at the target, then renames plainly, as the disk's own driver
// would). Lets the engine's fallbacks run on an ordinary disk:
//
//   auto local = std::make_shared<FoldingFs>(std::make_shared<PosixFs>(), root);
//
// Once anchored, the calls the base resolves from the anchored folder (writes and
// open_read) find their spelling, and Replace::No its look, in that very folder, as the
// disk answers in whatever folder a call acts on; looks go by path, as the base's do.

#include <memory>
#include <mutex>

#include "core/fd_io.hpp"
#include "core/local_fs.hpp"

namespace lodera::testing {

class FoldingFs final : public LocalFs {
public:
  FoldingFs(std::shared_ptr<LocalFs> base, std::filesystem::path root)
      : m_base(std::move(base)), m_root(std::move(root)) {}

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
  FsResult<void> anchor(const std::filesystem::path& root) override;

  // The path as the disk finds it: each component below the root in the spelling that
  // exists, when one folds to it.
  std::filesystem::path resolve(const std::filesystem::path& path) const;

private:
  // Where an anchored call acts: the path in the spellings found from the anchored
  // folder, and that folder's descriptor for the last component's parent (none when the
  // walk stopped short: a missing folder or a link, which the base then answers).
  struct Anchored {
    std::filesystem::path path;
    std::shared_ptr<OwnedFd> parent;
    std::string name;
    bool anchored = false; // resolved from the anchored folder
  };
  Anchored resolve_anchored(const std::filesystem::path& path) const;

  std::shared_ptr<LocalFs> m_base;
  std::filesystem::path m_root;
  mutable std::mutex m_anchor_mutex;
  std::shared_ptr<OwnedFd> m_anchor;
  std::filesystem::path m_anchor_root;
};

} // namespace lodera::testing
