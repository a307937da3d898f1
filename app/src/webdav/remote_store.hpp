#pragma once
// The remote side of the mirror: one zone of the vault seen as folders and files, behind
// one interface so that the engine runs alike on the WebDAV server and on an in-memory
// store in tests.
//
// Every method is blocking and sends exactly one request (never retried): call it from
// a task, never from the event-loop thread, never under an `AppState` lock. Paths are
// "/"-separated text as the user sees them, "/" for the root; no trailing "/" needed.
//
// The `AppError` kinds are the contract; every implementation answers the same ones:
//   NotFound       the path (or for move, the source) does not exist
//   AlreadyExists  the target exists and may not be replaced (move with Overwrite::No,
//                  make_folder of an existing entry), or the file is no longer the
//                  version a write's condition names (412)
//   MissingParent  the parent folder of a target does not exist (upload, make_folder;
//                  for move see there)
//   Unauthorized   credentials refused; ReadOnly: writing is forbidden here
//   Locked, QuotaExceeded, Http(status) for other refusals
//   Network        the exchange failed or a body broke off
//   Protocol       the answer could not be read (an unreadable listing)

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/local_fs.hpp"
#include "webdav/client.hpp"
#include "webdav/http.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::webdav {

// The version of one file as the server describes it now.
struct RemoteVersion {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> lastModified; // Unix seconds
  std::optional<std::string> etag;          // as sent, quotes included; none when not given

  bool operator==(const RemoteVersion&) const = default;
};

// What a write expects to find at its path; the server refuses the write (AlreadyExists)
// when it finds something else, so that a version written by someone else since it was
// seen is never replaced or deleted.
//   Absent           nothing there (If-None-Match: *)
//   Match            the file still has this entity tag (If-Match)
//   UnmodifiedSince  the file was not modified after `since` (If-Unmodified-Since), for a
//                    server that gives no strong entity tag: whole seconds only, and a
//                    server may ignore it (Apache does on PUT and DELETE)
struct WriteCondition {
  enum class Kind : std::uint8_t { Any, Absent, Match, UnmodifiedSince };
  Kind kind = Kind::Any;
  std::string etag;       // Match: the entity tag the file must still have
  std::int64_t since = 0; // UnmodifiedSince: Unix seconds

  static WriteCondition any() { return {}; }
  static WriteCondition absent() { return {Kind::Absent, {}}; }
  static WriteCondition match(std::string etag) { return {Kind::Match, std::move(etag)}; }
  static WriteCondition unmodified_since(std::int64_t since) { return {Kind::UnmodifiedSince, {}, since}; }
  bool operator==(const WriteCondition&) const = default;
};

class RemoteStore {
public:
  virtual ~RemoteStore() = default;

  // The entries directly inside `folder` (depth 1), the folder itself left out, in the
  // server's order. Missing folder: NotFound. Listing a file is not defined: stat first.
  virtual Result<std::vector<DavEntry>> list(std::string_view folder) = 0;

  // The entry of one path. Missing: NotFound. None only when the server answers an
  // empty listing for a path it did not refuse.
  virtual Result<std::optional<DavEntry>> stat(std::string_view path) = 0;

  // Streams the file's body into `out`, chunk by chunk, calling `progress` after each
  // chunk; answers the bytes written. Missing: NotFound; a folder: NotFound as Apache
  // answers it (never a listing in `out`). Nothing is written to `out`
  // when the request is refused. The caller owns the part file: it syncs, closes and
  // renames it (or removes it on failure). A body that breaks off is Network; a write
  // to `out` that fails is `Other` "écriture du fichier partiel : {system text}".
  virtual Result<std::uint64_t> download(std::string_view path, WritableFile& out,
                                         const DownloadProgress& progress) = 0;

  // The current version of a file (a HEAD). Missing: NotFound. Every field may be
  // absent (a server that leaves it out, or that does not serve HEAD at all): the caller
  // then compares the file's own listing (`stat`).
  virtual Result<RemoteVersion> head(std::string_view path) = 0;

  // Stores exactly `length` bytes read from `body` at `path`, creating or replacing the
  // file; never buffered whole. A source that fails, ends early or runs long is Network
  // and nothing is stored. Missing parent folder: MissingParent. A folder at `path` is
  // never replaced: MissingParent too, as Apache answers it (409). A `condition` that no
  // longer holds is AlreadyExists and nothing is stored.
  virtual Result<void> upload(std::string_view path, http::ChunkSource body, std::uint64_t length,
                              const WriteCondition& condition = {}) = 0;

  // Moves a file or a folder (with everything in it). Missing source: NotFound. With
  // Overwrite::No an existing target is AlreadyExists and nothing moves; with
  // Overwrite::Yes the target is replaced. A missing parent of the target is
  // MissingParent on a server that answers 409 as the standard says, but Apache's
  // mod_dav_fs answers 500 (Http(500)): make the parent first.
  virtual Result<void> move(std::string_view from, std::string_view to, Overwrite overwrite) = 0;

  // Removes a file, or a folder with everything in it. Missing: NotFound. A `condition`
  // that no longer holds is AlreadyExists and nothing is removed.
  virtual Result<void> remove(std::string_view path, const WriteCondition& condition = {}) = 0;

  // Creates one folder. Existing (folder or file): AlreadyExists. Missing parent:
  // MissingParent.
  virtual Result<void> make_folder(std::string_view path) = 0;
};

// The store over WebDAV: PROPFIND, GET, PUT, MOVE, DELETE and MKCOL through `dav_*`.
// Holds a copy of the client, sharing its connections.
class DavRemoteStore final : public RemoteStore {
public:
  explicit DavRemoteStore(DavClient client) : m_client(std::move(client)) {}

  Result<std::vector<DavEntry>> list(std::string_view folder) override;
  Result<std::optional<DavEntry>> stat(std::string_view path) override;
  Result<std::uint64_t> download(std::string_view path, WritableFile& out, const DownloadProgress& progress) override;
  Result<RemoteVersion> head(std::string_view path) override;
  Result<void> upload(std::string_view path, http::ChunkSource body, std::uint64_t length,
                      const WriteCondition& condition = {}) override;
  Result<void> move(std::string_view from, std::string_view to, Overwrite overwrite) override;
  Result<void> remove(std::string_view path, const WriteCondition& condition = {}) override;
  Result<void> make_folder(std::string_view path) override;

  const DavClient& client() const { return m_client; }

private:
  DavClient m_client;
  // Set once the server refused a HEAD as a method it does not serve (405, 501): the
  // store then asks no more and answers a version with no field.
  std::atomic<bool> m_no_head{false};
};

} // namespace lodera::webdav
