#pragma once
// Port wrappers that let the world move at an exact moment. Before every call made on
// the local file system (and on the files it handed out) or on the remote store (and
// before each chunk of an upload's body is read), they call a hook with a description
// of the call, then forward the call unchanged:
//
//   auto local = std::make_shared<HookedFs>(std::make_shared<PosixFs>(), hook);
//   auto remote = std::make_shared<HookedRemote>(store, hook);
//   context.local = local;
//   context.remote = remote;
//
// The hook may change either side through the wrapped objects themselves (never
// through the wrappers, which would call it again). Not thread-safe: the hook runs on
// the thread that makes the call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_fs.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::testing {

enum class PortSide { Local, Remote };

struct PortCall {
  PortSide side = PortSide::Local;
  std::string_view what; // the method: "list", "read", "upload-body", ...
  std::string path;      // the path it acts on (for an open file, the path it was opened
                         // at), "from -> to" for a rename or a move
  bool writes = false;   // whether the call changes that side
};

using CallHook = std::function<void(const PortCall&)>;

class HookedFs final : public LocalFs {
public:
  HookedFs(std::shared_ptr<LocalFs> base, CallHook hook) : m_base(std::move(base)), m_hook(std::move(hook)) {}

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
  // The question is no call on the disk; the sync of the whole disk is ("sync_whole_disk").
  // With `whole_disk` set, the answer is that instead of the disk's.
  bool syncs_whole_disk(const std::filesystem::path& path) override {
    return whole_disk ? *whole_disk : m_base->syncs_whole_disk(path);
  }
  std::optional<bool> whole_disk;
  FsResult<void> sync_whole_disk(const std::filesystem::path& path) override;
  std::optional<std::uint64_t> unwritten_bytes(const std::filesystem::path& path) override {
    return m_base->unwritten_bytes(path);
  }
  FsResult<void> anchor(const std::filesystem::path& root) override { return m_base->anchor(root); }

  // Public for the wrapped files.
  void call(std::string_view what, const std::filesystem::path& path, bool writes);

private:
  std::shared_ptr<LocalFs> m_base;
  CallHook m_hook;
};

class HookedRemote final : public webdav::RemoteStore {
public:
  HookedRemote(std::shared_ptr<webdav::RemoteStore> base, CallHook hook)
      : m_base(std::move(base)), m_hook(std::move(hook)) {}

  Result<std::vector<webdav::DavEntry>> list(std::string_view folder) override;
  Result<std::optional<webdav::DavEntry>> stat(std::string_view path) override;
  Result<std::uint64_t> download(std::string_view path, WritableFile& out,
                                 const webdav::DownloadProgress& progress) override;
  Result<webdav::RemoteVersion> head(std::string_view path) override;
  Result<void> upload(std::string_view path, http::ChunkSource body, std::uint64_t length,
                      const webdav::WriteCondition& condition = {}) override;
  Result<void> move(std::string_view from, std::string_view to, webdav::Overwrite overwrite) override;
  Result<void> remove(std::string_view path, const webdav::WriteCondition& condition = {}) override;
  Result<void> make_folder(std::string_view path) override;

  // The next download's body ends after `keep` bytes and the download still succeeds,
  // as for an answer without a length whose connection closed early (its progress
  // announces no length). Callable from the hook of that download.
  void cut_next_download(std::uint64_t keep) { m_cut = keep; }

private:
  void call(std::string_view what, std::string_view path, bool writes);

  std::shared_ptr<webdav::RemoteStore> m_base;
  CallHook m_hook;
  std::optional<std::uint64_t> m_cut;
};

} // namespace lodera::testing
