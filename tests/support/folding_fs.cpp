/*
 * Makes a file system that tells spellings apart act like one that folds names: below m_root, each
 * component of a path is replaced by the spelling already on disk, and the call then goes to
 * m_base. There are two walks. resolve looks names up by path, while resolve_anchored starts from
 * the folder descriptor that anchor opened, so it stays in that folder even if another takes its
 * place at the root's path. The descriptor is shared under m_anchor_mutex, and without one the
 * second walk falls back to the first.
 */
#include "folding_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sync/case_twins.hpp"

namespace lodera::testing {

namespace fs = std::filesystem;

namespace {

// The name in the folder read by `stream` that folds to `name`: `name` itself when it
// exists, or when the folder cannot be read. Closes the stream.
std::string spelling_in(DIR* stream, const std::string& name) {
  // The name goes on as given, and the base reports what is wrong with the folder.
  if (!stream) return name;
  const std::string folded = sync::fold_case(name);
  std::string found = name;
  while (const struct dirent* entry = ::readdir(stream)) {
    std::string_view there = entry->d_name;
    // An exact match wins over one found earlier: with both "A.txt" and "a.txt" there, each is
    // reached by its own name. If none is exact, the last entry that folds alike is taken.
    if (there == name) {
      found = name;
      break;
    }
    if (there != "." && there != ".." && sync::fold_case(there) == folded) found = std::string(there);
  }
  ::closedir(stream);
  return found;
}

std::string spelling_in(const fs::path& dir, const std::string& name) {
  return spelling_in(::opendir(dir.c_str()), name);
}

std::string spelling_at(int dir, const std::string& name) {
  // Opens the folder anew, because dir may be an O_PATH descriptor, which can't be read from.
  // closedir then closes this one and leaves dir open.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  DIR* stream = ::fdopendir(fd);
  // fdopendir takes the descriptor over only when it succeeds.
  if (!stream) ::close(fd);
  return spelling_in(stream, name);
}

// The components of `path` below `root`; none when it is not below it.
std::vector<std::string> components_below(const fs::path& root, const fs::path& path) {
  // Compares text only and follows no links. The root itself and paths outside it give no
  // components, so callers leave those paths alone.
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return {};
  std::vector<std::string> parts;
  for (const auto& component : relative)
    if (!component.empty() && component != ".") parts.push_back(component.string());
  return parts;
}

} // namespace

fs::path FoldingFs::resolve(const fs::path& path) const {
  const auto parts = components_below(m_root, path);
  if (parts.empty()) return path;
  fs::path walk = m_root;
  for (const auto& component : parts) walk /= spelling_in(walk, component);
  return walk;
}

FoldingFs::Anchored FoldingFs::resolve_anchored(const fs::path& path) const {
  std::shared_ptr<OwnedFd> current;
  {
    std::lock_guard lock(m_anchor_mutex);
    // Sharing ownership keeps the descriptor open for this walk even if anchor replaces it
    // meanwhile.
    current = m_anchor;
  }
  const auto parts = current ? components_below(m_root, path) : std::vector<std::string>{};
  if (parts.empty()) return {resolve(path), nullptr, {}, false};
  fs::path walk = m_root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name = spelling_at(current->get(), parts[i]);
    walk /= name;
    // The last component isn't opened, as it may be missing or a file; the caller gets its
    // folder's descriptor and its name instead.
    if (i + 1 == parts.size()) return {walk, current, name, true};
    // O_NOFOLLOW stops the walk at a link, which could lead out of the anchored tree.
    OwnedFd next(::openat(current->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // A missing folder or a link: the rest as given, for the base to answer.
      for (std::size_t j = i + 1; j < parts.size(); ++j) walk /= parts[j];
      return {walk, nullptr, {}, true};
    }
    current = std::make_shared<OwnedFd>(std::move(next));
  }
  return {walk, nullptr, {}, true};
}

FsResult<void> FoldingFs::anchor(const fs::path& root) {
  auto anchored = m_base->anchor(root);
  std::shared_ptr<OwnedFd> fd;
  // Another root, or one that can't be opened, leaves fd null. That clears an earlier anchor, and
  // lookups go by path again; the caller still gets the base's own result.
  if (!root.empty() && root.lexically_normal() == m_root.lexically_normal()) {
    OwnedFd opened(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (opened.valid()) fd = std::make_shared<OwnedFd>(std::move(opened));
  }
  std::lock_guard lock(m_anchor_mutex);
  m_anchor = std::move(fd);
  return anchored;
}

FsResult<std::vector<DirEntry>> FoldingFs::list(const fs::path& dir) { return m_base->list(resolve(dir)); }
FsResult<FileInfo> FoldingFs::lstat(const fs::path& path) { return m_base->lstat(resolve(path)); }
FsResult<FileInfo> FoldingFs::stat(const fs::path& path) { return m_base->stat(resolve(path)); }
FsResult<std::unique_ptr<ReadableFile>> FoldingFs::open_read(const fs::path& path) {
  return m_base->open_read(resolve_anchored(path).path);
}
FsResult<std::unique_ptr<WritableFile>> FoldingFs::create(const fs::path& path) {
  return m_base->create(resolve_anchored(path).path);
}
FsResult<void> FoldingFs::replace_atomically(const fs::path& path, std::string_view bytes) {
  return m_base->replace_atomically(resolve(path), bytes);
}
FsResult<void> FoldingFs::rename(const fs::path& from, const fs::path& to, Replace replace) {
  if (replace == Replace::Exchange) return fs_fail(EINVAL);
  // Replace::No is checked here against the folded name, and the base is then told Replace::Yes.
  // Renaming "a.txt" to "A.txt" with No therefore fails with EEXIST, as the target resolves to the
  // file itself.
  const Anchored target = resolve_anchored(to);
  if (replace == Replace::No) {
    // The look is made in the folder the rename acts on: after the root was swapped for
    // another folder, a look by path would see that one.
    if (target.parent) {
      struct stat st {};
      // A link counts as existing even when it points nowhere.
      if (::fstatat(target.parent->get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fs_fail(EEXIST);
      if (errno != ENOENT) return fs_fail(errno);
    } else if (target.anchored) {
      // Its folder is missing there or is a link: the base answers that.
      return m_base->rename(resolve_anchored(from).path, target.path, Replace::No);
    } else {
      // Without an anchor the same look is made by path. Only "no such file" lets the rename go
      // on; other errors are returned.
      auto there = m_base->lstat(target.path);
      if (there) return fs_fail(EEXIST);
      if (there.error() != std::errc::no_such_file_or_directory) return std::unexpected(there.error());
    }
  }
  return m_base->rename(resolve_anchored(from).path, target.path, Replace::Yes);
}
FsResult<void> FoldingFs::remove_file(const fs::path& path) { return m_base->remove_file(resolve_anchored(path).path); }
FsResult<void> FoldingFs::remove_folder(const fs::path& path) {
  return m_base->remove_folder(resolve_anchored(path).path);
}
// Folders that exist under another spelling are reused, so no twin is made beside them; missing
// ones get the spelling given.
FsResult<void> FoldingFs::make_folders(const fs::path& path) {
  return m_base->make_folders(resolve_anchored(path).path);
}
FsResult<void> FoldingFs::sync_folder(const fs::path& path) { return m_base->sync_folder(resolve_anchored(path).path); }

} // namespace lodera::testing
