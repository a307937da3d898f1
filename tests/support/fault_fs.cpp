/*
 * Passes file system calls on to a base implementation, after asking FaultFs::check whether the
 * call should fail instead. Files opened or created through it are wrapped, so their reads,
 * appends, syncs and closes go through the same check and share its counters and planned faults. A
 * fault is returned before the base is called, so a failed operation leaves the disk as it was.
 */
#include "fault_fs.hpp"

#include <cerrno>

namespace lodera::testing {
namespace {

// The enumerator's value is the index into the counters and the planned failures, so both need a
// place for every FsOp.
std::size_t index_of(FsOp op) { return static_cast<std::size_t>(op); }

bool is_change(FsOp op) {
  switch (op) {
  case FsOp::List:
  case FsOp::Lstat:
  case FsOp::Stat:
  case FsOp::OpenRead:
  case FsOp::Read: return false;
  // An operation not listed above counts as a change, syncs and closes included; a new read-only
  // FsOp has to be added to the list or it uses up the budget of stop_after.
  default: return true;
  }
}

bool is_write(FsOp op) { return op == FsOp::Append || op == FsOp::ReplaceAtomically; }
bool is_sync(FsOp op) { return op == FsOp::Sync || op == FsOp::SyncFolder || op == FsOp::SyncWholeDisk; }

// The generic category makes these codes comparable with std::errc values.
std::error_code code(int error) { return std::error_code(error, std::generic_category()); }

template <class T>
FsResult<T> failed(std::error_code error) {
  return std::unexpected(error);
}

// Keeps a reference to the FaultFs, which must outlive the file. info() goes straight to the base:
// it is neither counted nor failed, even after a stop.
class FaultReadableFile final : public ReadableFile {
public:
  FaultReadableFile(FaultFs& fs, std::unique_ptr<ReadableFile> base) : m_fs(fs), m_base(std::move(base)) {}
  FsResult<std::size_t> read(std::span<char> buffer) override {
    if (auto fault = m_fs.check(FsOp::Read)) return failed<std::size_t>(*fault);
    return m_base->read(buffer);
  }
  FsResult<FileInfo> info() override { return m_base->info(); }
  FsResult<void> sync() override {
    if (auto fault = m_fs.check(FsOp::Sync)) return failed<void>(*fault);
    return m_base->sync();
  }

private:
  FaultFs& m_fs;
  std::unique_ptr<ReadableFile> m_base;
};

class FaultWritableFile final : public WritableFile {
public:
  FaultWritableFile(FaultFs& fs, std::unique_ptr<WritableFile> base) : m_fs(fs), m_base(std::move(base)) {}
  FsResult<void> append(std::string_view bytes) override {
    if (auto fault = m_fs.check(FsOp::Append)) return failed<void>(*fault);
    return m_base->append(bytes);
  }
  FsResult<void> sync() override {
    if (auto fault = m_fs.check(FsOp::Sync)) return failed<void>(*fault);
    return m_base->sync();
  }
  FsResult<void> close() override {
    // On a fault the base file is not closed here; it stays owned by the wrapper and goes with it.
    if (auto fault = m_fs.check(FsOp::Close)) return failed<void>(*fault);
    return m_base->close();
  }
  FsResult<FileInfo> info() override { return m_base->info(); }
  FsResult<void> set_mode(unsigned mode) override { return m_base->set_mode(mode); }
  // Passed on unchecked, having no result through which a fault could be reported.
  void write_behind(std::uint64_t offset, std::uint64_t length, bool wait) override {
    m_base->write_behind(offset, length, wait);
  }

private:
  FaultFs& m_fs;
  std::unique_ptr<WritableFile> m_base;
};

} // namespace

void FaultFs::fail_next(FsOp op, int error, std::size_t times) {
  std::lock_guard guard(m_mutex);
  // Adds to what is already planned for this operation: two ENOSPC followed by one EIO fail the
  // next three calls in that order, and the fourth is judged by the other rules.
  for (std::size_t i = 0; i < times; ++i) m_planned[index_of(op)].push_back(error);
}

void FaultFs::stop_after(std::size_t changes) {
  std::lock_guard guard(m_mutex);
  m_changes_left = changes;
  // With 0 everything fails from now on, reads too. Any other number also lifts an earlier stop.
  m_stopped = changes == 0;
}

bool FaultFs::stopped() const {
  std::lock_guard guard(m_mutex);
  return m_stopped;
}

std::size_t FaultFs::count(FsOp op) const {
  std::lock_guard guard(m_mutex);
  return m_counts[index_of(op)];
}

std::optional<std::error_code> FaultFs::check(FsOp op) {
  std::lock_guard guard(m_mutex);
  // Counted before any decision, so count() includes the calls that failed.
  ++m_counts[index_of(op)];
  if (m_stopped) return code(EIO);
  // Planned errors come before the full disk and the change budget, and a call failed by either of
  // the first two uses up none of that budget.
  if (auto& planned = m_planned[index_of(op)]; !planned.empty()) {
    int error = planned.front();
    planned.pop_front();
    return code(error);
  }
  // Creating, renaming and removing still go through while space is out; appends, atomic
  // replacements and syncs fail.
  if (m_no_space && (is_write(op) || is_sync(op))) return code(ENOSPC);
  if (m_changes_left && is_change(op)) {
    // The stop falls on the first change beyond the budget. After stop_after(2), a create and an
    // append pass and bring it to 0; reads still work then, but the following close gets EIO and
    // so does every checked call after it.
    if (*m_changes_left == 0) {
      m_stopped = true;
      return code(EIO);
    }
    --*m_changes_left;
  }
  return std::nullopt;
}

FsResult<std::vector<DirEntry>> FaultFs::list(const std::filesystem::path& dir) {
  if (auto fault = check(FsOp::List)) return failed<std::vector<DirEntry>>(*fault);
  return m_base.list(dir);
}

FsResult<FileInfo> FaultFs::lstat(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::Lstat)) return failed<FileInfo>(*fault);
  return m_base.lstat(path);
}

FsResult<FileInfo> FaultFs::stat(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::Stat)) return failed<FileInfo>(*fault);
  return m_base.stat(path);
}

FsResult<std::unique_ptr<ReadableFile>> FaultFs::open_read(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::OpenRead)) return failed<std::unique_ptr<ReadableFile>>(*fault);
  auto opened = m_base.open_read(path);
  if (!opened) return failed<std::unique_ptr<ReadableFile>>(opened.error());
  // The wrapper takes over the base file and reports back to this object, so faults planned after
  // the opening still reach it.
  return std::make_unique<FaultReadableFile>(*this, std::move(*opened));
}

FsResult<std::unique_ptr<WritableFile>> FaultFs::create(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::Create)) return failed<std::unique_ptr<WritableFile>>(*fault);
  auto created = m_base.create(path);
  if (!created) return failed<std::unique_ptr<WritableFile>>(created.error());
  return std::make_unique<FaultWritableFile>(*this, std::move(*created));
}

FsResult<void> FaultFs::replace_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // One check for the whole replacement: it uses up one change, whatever steps the base takes.
  if (auto fault = check(FsOp::ReplaceAtomically)) return failed<void>(*fault);
  return m_base.replace_atomically(path, bytes);
}

FsResult<void> FaultFs::rename(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace) {
  if (auto fault = check(FsOp::Rename)) return failed<void>(*fault);
  return m_base.rename(from, to, replace);
}

FsResult<void> FaultFs::remove_file(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::RemoveFile)) return failed<void>(*fault);
  return m_base.remove_file(path);
}

FsResult<void> FaultFs::remove_folder(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::RemoveFolder)) return failed<void>(*fault);
  return m_base.remove_folder(path);
}

FsResult<void> FaultFs::make_folders(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::MakeFolders)) return failed<void>(*fault);
  return m_base.make_folders(path);
}

FsResult<void> FaultFs::sync_folder(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::SyncFolder)) return failed<void>(*fault);
  return m_base.sync_folder(path);
}

FsResult<void> FaultFs::sync_whole_disk(const std::filesystem::path& path) {
  if (auto fault = check(FsOp::SyncWholeDisk)) return failed<void>(*fault);
  return m_base.sync_whole_disk(path);
}

} // namespace lodera::testing
