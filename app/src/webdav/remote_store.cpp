/*
 * Turns each store operation into one WebDAV call on the shared client and hands back its result
 * or error. On the way, a download feeds the body to the caller's file, an upload or removal
 * carries its write condition as a request header, and a version query remembers in `m_no_head`
 * that the server does not serve HEAD. That flag is the only member changed here.
 */
#include "webdav/remote_store.hpp"

namespace lodera::webdav {

Result<std::vector<DavEntry>> DavRemoteStore::list(std::string_view folder) { return propfind(m_client, folder, 1); }

Result<std::optional<DavEntry>> DavRemoteStore::stat(std::string_view path) { return dav_stat(m_client, path); }

Result<std::uint64_t> DavRemoteStore::download(std::string_view path, WritableFile& out,
                                               const DownloadProgress& progress) {
  auto response = dav_get(m_client, path);
  // Leaving here keeps `out` untouched when the request is refused, since only the body stream
  // below appends to it.
  if (!response) return fail(response.error());
  return dav_stream_body(
      *response,
      [&out](std::string_view chunk) -> Result<void> {
        if (auto appended = out.append(chunk); !appended)
          return fail(AppError::other("écriture du fichier partiel : " + appended.error().message()));
        return {};
      },
      progress);
}

Result<RemoteVersion> DavRemoteStore::head(std::string_view path) {
  // Relaxed order is enough because the flag guards no other data: a thread that reads it too
  // early just sends one more HEAD.
  if (m_no_head.load(std::memory_order_relaxed)) return RemoteVersion{};
  auto version = dav_head(m_client, path);
  // Only 405 and 501 concern the method itself; a 404 is about this path, so it goes back as an
  // error and leaves the flag unset.
  if (!version && version.error().kind() == ErrorKind::Http &&
      (version.error().status() == 405 || version.error().status() == 501)) {
    m_no_head.store(true, std::memory_order_relaxed);
    return RemoteVersion{};
  }
  return version;
}

namespace {

void add_condition(http::Request& request, const WriteCondition& condition) {
  switch (condition.kind) {
  case WriteCondition::Kind::Any: break;
  case WriteCondition::Kind::Absent: request.header("If-None-Match", "*"); break;
  // The tag goes out as stored, so it must still carry the quotes the server sent.
  case WriteCondition::Kind::Match: request.header("If-Match", condition.etag); break;
  case WriteCondition::Kind::UnmodifiedSince:
    request.header("If-Unmodified-Since", format_http_date(condition.since));
    break;
  }
}

} // namespace

Result<void> DavRemoteStore::upload(std::string_view path, http::ChunkSource body, std::uint64_t length,
                                    const WriteCondition& condition) {
  return dav_put(m_client, path, std::move(body), length,
                 [&condition](http::Request& request) { add_condition(request, condition); });
}

Result<void> DavRemoteStore::move(std::string_view from, std::string_view to, Overwrite overwrite) {
  return dav_move(m_client, from, to, overwrite);
}

Result<void> DavRemoteStore::remove(std::string_view path, const WriteCondition& condition) {
  return dav_delete(m_client, path, [&condition](http::Request& request) { add_condition(request, condition); });
}

Result<void> DavRemoteStore::make_folder(std::string_view path) { return dav_mkcol(m_client, path); }

} // namespace lodera::webdav
