#pragma once
// A vault that ignores case, as some servers do, in front of any store (the in-memory one
// or Apache's): every spelling of a path names the entry already there, found by listing
// each folder on the way, and "If-None-Match: *" is ignored (a new file replaces it).
//
//   auto vault = std::make_shared<FoldingVault>(std::make_shared<webdav::DavRemoteStore>(client));

#include <memory>
#include <string>
#include <string_view>

#include "webdav/remote_store.hpp"

namespace lodera::testing {

class FoldingVault final : public webdav::RemoteStore {
public:
  explicit FoldingVault(std::shared_ptr<webdav::RemoteStore> base) : m_base(std::move(base)) {}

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

private:
  // The spelling the vault holds for `path`, component by component; the rest as given
  // from the first component it holds in no spelling.
  std::string spelled(std::string_view path) const;

  std::shared_ptr<webdav::RemoteStore> m_base;
};

} // namespace lodera::testing
