#include "folding_fs.hpp"

#include <dirent.h>

#include "sync/execute.hpp"

namespace lodera::testing {

namespace fs = std::filesystem;

namespace {

// The name in `dir` that folds to `name`: `name` itself when it exists.
std::string spelling_in(const fs::path& dir, const std::string& name) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) return name;
  const std::string folded = sync::fold_case(name);
  std::string found = name;
  while (const struct dirent* entry = ::readdir(stream)) {
    std::string_view there = entry->d_name;
    if (there == name) {
      found = name;
      break;
    }
    if (there != "." && there != ".." && sync::fold_case(there) == folded) found = std::string(there);
  }
  ::closedir(stream);
  return found;
}

} // namespace

fs::path FoldingFs::resolve(const fs::path& path) const {
  const fs::path relative = path.lexically_relative(m_root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return path;
  fs::path walk = m_root;
  for (const auto& component : relative) walk /= spelling_in(walk, component.string());
  return walk;
}

FsResult<std::vector<DirEntry>> FoldingFs::list(const fs::path& dir) { return m_base->list(resolve(dir)); }
FsResult<FileInfo> FoldingFs::lstat(const fs::path& path) { return m_base->lstat(resolve(path)); }
FsResult<FileInfo> FoldingFs::stat(const fs::path& path) { return m_base->stat(resolve(path)); }
FsResult<std::unique_ptr<ReadableFile>> FoldingFs::open_read(const fs::path& path) {
  return m_base->open_read(resolve(path));
}
FsResult<std::unique_ptr<WritableFile>> FoldingFs::create(const fs::path& path) {
  return m_base->create(resolve(path));
}
FsResult<void> FoldingFs::replace_atomically(const fs::path& path, std::string_view bytes) {
  return m_base->replace_atomically(resolve(path), bytes);
}
FsResult<void> FoldingFs::rename(const fs::path& from, const fs::path& to, Replace replace) {
  if (replace == Replace::Exchange) return fs_fail(EINVAL);
  const fs::path target = resolve(to);
  if (replace == Replace::No) {
    auto there = m_base->lstat(target);
    if (there) return fs_fail(EEXIST);
    if (there.error() != std::errc::no_such_file_or_directory) return std::unexpected(there.error());
  }
  return m_base->rename(resolve(from), target, Replace::Yes);
}
FsResult<void> FoldingFs::remove_file(const fs::path& path) { return m_base->remove_file(resolve(path)); }
FsResult<void> FoldingFs::remove_folder(const fs::path& path) { return m_base->remove_folder(resolve(path)); }
FsResult<void> FoldingFs::make_folders(const fs::path& path) { return m_base->make_folders(resolve(path)); }
FsResult<void> FoldingFs::sync_folder(const fs::path& path) { return m_base->sync_folder(resolve(path)); }

} // namespace lodera::testing
