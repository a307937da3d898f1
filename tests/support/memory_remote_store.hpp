#pragma once
// An in-memory remote store for the engine's tests: folders and files with their bytes
// and modification times, answering every operation with the same `AppError` kinds as
// Apache's mod_dav (the contract suite runs both), counting requests by kind, and
// failing the next N operations of a kind on request.
//
//   MemoryRemoteStore remote;
//   remote.put_file("/Maison/facture.pdf", "%PDF", 1700000000);
//   remote.fail_next(RemoteOp::Upload, AppError::quota_exceeded());
//   ... run the engine ...
//   EXPECT_EQ(remote.count(RemoteOp::Move), 1u);
//   EXPECT_EQ(remote.count(RemoteOp::Upload), 0u);
//
// Thread-safe: every operation holds one mutex (never while calling the caller's body
// source or part file).

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "webdav/remote_store.hpp"

namespace lodera {
// Test failures show errors as "Kind(payload)".
inline void PrintTo(const AppError& error, std::ostream* out) { *out << error.debug(); }
} // namespace lodera

namespace lodera::testing {

enum class RemoteOp { List, Stat, Download, Upload, Move, Remove, MakeFolder, Head };
inline constexpr std::size_t kRemoteOpCount = 8;
std::string_view remote_op_name(RemoteOp op);

class MemoryRemoteStore final : public webdav::RemoteStore {
public:
  struct Node {
    bool folder = false;
    std::string bytes;
    std::int64_t mtime = 0;
    bool operator==(const Node&) const = default;
  };
  // Every entry but the root, by normalised path ("/a/b").
  using Tree = std::map<std::string, Node>;

  MemoryRemoteStore();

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

  // Seeding and inspection behind the store's back (not counted, never failed). Missing
  // parents are created by the seeders.
  void put_file(std::string_view path, std::string_view bytes, std::optional<std::int64_t> mtime = {});
  void put_folder(std::string_view path);
  std::optional<std::string> file(std::string_view path) const;
  bool folder_exists(std::string_view path) const;
  Tree tree() const;

  // The time given to files written through upload, in Unix seconds (default: the
  // real clock when each write happens).
  void set_clock(std::optional<std::int64_t> now);

  // Requests seen of one kind, failed ones included (they were sent).
  std::size_t count(RemoteOp op) const;
  void reset_counts();

  // The next `times` operations of that kind answer `error` and change nothing.
  void fail_next(RemoteOp op, AppError error, std::size_t times = 1);

  // What Apache (as the test fixture runs it) answers to a GET of a folder.
  static AppError folder_download_error() { return AppError::not_found(); }

  // The canonical form of a path: a leading "/", no trailing "/", "/" for the root.
  static std::string normalize(std::string_view path);

private:
  // The entity tag a file answers with: it changes with the bytes and the time.
  static std::string etag_of(const Node& node);

private:
  // The refusal of a write whose condition no longer holds, under the lock.
  std::optional<AppError> refused_locked(const std::string& path, const webdav::WriteCondition& condition) const;
  // Counts the request and consumes a planned failure, under the lock.
  std::optional<AppError> begin(RemoteOp op);
  webdav::DavEntry entry_of(const std::string& path, const Node& node) const;
  bool exists_locked(const std::string& path) const;
  bool is_folder_locked(const std::string& path) const;
  std::int64_t now_locked() const;

  mutable std::mutex m_mutex;
  Tree m_tree;
  std::int64_t m_root_mtime = 0;
  std::optional<std::int64_t> m_clock;
  std::size_t m_counts[kRemoteOpCount] = {};
  std::deque<AppError> m_faults[kRemoteOpCount];
};

} // namespace lodera::testing
