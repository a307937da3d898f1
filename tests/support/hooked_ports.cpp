/*
 * Wraps a local file system and a remote store so that a hook runs just before the forwarded
 * operation, on the same thread. Files opened through the local wrapper are wrapped too and report
 * back through it, with the path they were opened at. The remote wrapper also hooks the reading of
 * an upload's body and can shorten one download on request. Since the hook comes first, whatever
 * it changes is already in place when the base acts.
 */
#include "hooked_ports.hpp"

#include <algorithm>
#include <utility>

namespace lodera::testing {
namespace {

// Holds a plain reference to the HookedFs that opened it, so it must not outlive that wrapper. The
// path stays the one given at opening, even after a rename.
class HookedReadable final : public ReadableFile {
public:
  HookedReadable(HookedFs& fs, std::filesystem::path path, std::unique_ptr<ReadableFile> file)
      : m_fs(fs), m_path(std::move(path)), m_file(std::move(file)) {}
  // Reported once per read, so a hook can change the file between two chunks.
  FsResult<std::size_t> read(std::span<char> buffer) override {
    m_fs.call("read", m_path, false);
    return m_file->read(buffer);
  }
  FsResult<FileInfo> info() override {
    m_fs.call("fstat", m_path, false);
    return m_file->info();
  }
  // Named apart from the writable file's "fsync", so a hook can tell which kind of handle is being
  // synced.
  FsResult<void> sync() override {
    m_fs.call("fsync_read", m_path, false);
    return m_file->sync();
  }

private:
  HookedFs& m_fs;
  std::filesystem::path m_path;
  std::unique_ptr<ReadableFile> m_file;
};

// Reports appends, syncs and closes through the HookedFs, which must outlive it just as for
// readable files. Of these only an append is marked as a write.
class HookedWritable final : public WritableFile {
public:
  HookedWritable(HookedFs& fs, std::filesystem::path path, std::unique_ptr<WritableFile> file)
      : m_fs(fs), m_path(std::move(path)), m_file(std::move(file)) {}
  FsResult<void> append(std::string_view bytes) override {
    m_fs.call("append", m_path, true);
    return m_file->append(bytes);
  }
  FsResult<void> sync() override {
    m_fs.call("fsync", m_path, false);
    return m_file->sync();
  }
  FsResult<void> close() override {
    m_fs.call("close", m_path, false);
    return m_file->close();
  }
  // This and the next two forward without calling the hook, so a hook that counts or checks calls
  // does not see them.
  FsResult<FileInfo> info() override { return m_file->info(); }
  FsResult<void> set_mode(unsigned mode) override { return m_file->set_mode(mode); }
  void write_behind(std::uint64_t offset, std::uint64_t length, bool wait) override {
    m_file->write_behind(offset, length, wait);
  }

private:
  HookedFs& m_fs;
  std::filesystem::path m_path;
  std::unique_ptr<WritableFile> m_file;
};

} // namespace

// An empty hook is allowed and turns the wrapper into plain forwarding; calling an empty
// std::function would throw.
void HookedFs::call(std::string_view what, const std::filesystem::path& path, bool writes) {
  if (m_hook) m_hook(PortCall{PortSide::Local, what, path.string(), writes});
}

FsResult<std::vector<DirEntry>> HookedFs::list(const std::filesystem::path& dir) {
  call("list", dir, false);
  return m_base->list(dir);
}

FsResult<FileInfo> HookedFs::lstat(const std::filesystem::path& path) {
  call("lstat", path, false);
  return m_base->lstat(path);
}

FsResult<FileInfo> HookedFs::stat(const std::filesystem::path& path) {
  call("stat", path, false);
  return m_base->stat(path);
}

FsResult<std::unique_ptr<ReadableFile>> HookedFs::open_read(const std::filesystem::path& path) {
  call("open_read", path, false);
  auto opened = m_base->open_read(path);
  // The hook has already seen the call, so failed opens are reported as well. The error goes back
  // as it is, with no file to wrap.
  if (!opened) return opened;
  return std::make_unique<HookedReadable>(*this, path, std::move(*opened));
}

FsResult<std::unique_ptr<WritableFile>> HookedFs::create(const std::filesystem::path& path) {
  call("create", path, true);
  auto created = m_base->create(path);
  if (!created) return created;
  return std::make_unique<HookedWritable>(*this, path, std::move(*created));
}

FsResult<void> HookedFs::replace_atomically(const std::filesystem::path& path, std::string_view bytes) {
  call("replace_atomically", path, true);
  return m_base->replace_atomically(path, bytes);
}

FsResult<void> HookedFs::rename(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace) {
  // Builds the description itself because call() takes a single path: "/a" to "/b" is reported as
  // "/a -> /b".
  if (m_hook) m_hook(PortCall{PortSide::Local, "rename", from.string() + " -> " + to.string(), true});
  return m_base->rename(from, to, replace);
}

FsResult<void> HookedFs::remove_file(const std::filesystem::path& path) {
  call("remove_file", path, true);
  return m_base->remove_file(path);
}

FsResult<void> HookedFs::remove_folder(const std::filesystem::path& path) {
  call("remove_folder", path, true);
  return m_base->remove_folder(path);
}

FsResult<void> HookedFs::make_folders(const std::filesystem::path& path) {
  call("make_folders", path, true);
  return m_base->make_folders(path);
}

FsResult<void> HookedFs::sync_folder(const std::filesystem::path& path) {
  call("sync_folder", path, false);
  return m_base->sync_folder(path);
}

FsResult<void> HookedFs::sync_whole_disk(const std::filesystem::path& path) {
  call("sync_whole_disk", path, false);
  return m_base->sync_whole_disk(path);
}

void HookedRemote::call(std::string_view what, std::string_view path, bool writes) {
  if (m_hook) m_hook(PortCall{PortSide::Remote, what, std::string(path), writes});
}

Result<std::vector<webdav::DavEntry>> HookedRemote::list(std::string_view folder) {
  call("list", folder, false);
  return m_base->list(folder);
}

Result<std::optional<webdav::DavEntry>> HookedRemote::stat(std::string_view path) {
  call("stat", path, false);
  return m_base->stat(path);
}

Result<std::uint64_t> HookedRemote::download(std::string_view path, WritableFile& out,
                                             const webdav::DownloadProgress& progress) {
  // Must come before the m_cut test: that is what lets the hook of this very download ask for the
  // cut.
  call("download", path, false);
  if (!m_cut) return m_base->download(path, out, progress);
  // Passes on the first `left` bytes and swallows the rest while still answering success, so the
  // base store runs its transfer to the end and sees no error.
  struct Cut final : WritableFile {
    WritableFile& out;
    std::uint64_t left;
    Cut(WritableFile& o, std::uint64_t keep) : out(o), left(keep) {}
    FsResult<void> append(std::string_view bytes) override {
      // With keep = 10 and chunks of 4 bytes, `left` goes 10, 6, 2; the third chunk is trimmed to
      // 2 bytes and later ones become empty.
      bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size())));
      left -= bytes.size();
      // Once the limit is reached, `out` gets no further appends.
      if (bytes.empty()) return {};
      return out.append(bytes);
    }
    FsResult<void> sync() override { return out.sync(); }
    FsResult<void> close() override { return out.close(); }
  };
  // Clears the request before the transfer starts, so it applies to this download alone, even if
  // that fails.
  const std::uint64_t keep = *std::exchange(m_cut, std::nullopt);
  Cut cut(out, keep);
  // Such an answer announces no length.
  webdav::DownloadProgress unframed;
  // `unframed` stays empty when the caller gave no callback. Otherwise the count is capped, so
  // with keep = 10 a report of 12 bytes arrives as 10, and the total is dropped.
  if (progress)
    unframed = [&](std::uint64_t done, std::optional<std::uint64_t>) { progress(std::min(done, keep), {}); };
  auto got = m_base->download(path, cut, unframed);
  if (!got) return got;
  // A body shorter than `keep` was not cut, so its own length is the right answer.
  return std::min(*got, keep);
}

Result<webdav::RemoteVersion> HookedRemote::head(std::string_view path) {
  call("head", path, false);
  return m_base->head(path);
}

Result<void> HookedRemote::upload(std::string_view path, http::ChunkSource body, std::uint64_t length,
                                  const webdav::WriteCondition& condition) {
  // Runs before the base weighs `condition`, so a change the hook makes to the remote entry counts
  // in that check.
  call("upload", path, true);
  // The closure below owns this copy, so it does not depend on how long the caller's view stays
  // valid.
  std::string target(path);
  // Reported before each read of the body, with writes = false because "upload" already announced
  // the write. A hook can use it to change the source in the middle of an upload.
  http::ChunkSource hooked = [this, target, body = std::move(body)](std::span<char> buffer) {
    call("upload-body", target, false);
    return body(buffer);
  };
  return m_base->upload(path, std::move(hooked), length, condition);
}

Result<void> HookedRemote::move(std::string_view from, std::string_view to, webdav::Overwrite overwrite) {
  if (m_hook) m_hook(PortCall{PortSide::Remote, "move", std::string(from) + " -> " + std::string(to), true});
  return m_base->move(from, to, overwrite);
}

Result<void> HookedRemote::remove(std::string_view path, const webdav::WriteCondition& condition) {
  call("remove", path, true);
  return m_base->remove(path, condition);
}

Result<void> HookedRemote::make_folder(std::string_view path) {
  call("make_folder", path, true);
  return m_base->make_folder(path);
}

} // namespace lodera::testing
