#pragma once
// The WebDAV client of one space and the single-request operations on the store.
//
// Every operation is blocking: call it from a task of the runtime, never from the
// event-loop thread, and never while holding a lock of `AppState`. Take a copy of the
// client first (`dav_client_from_state`, or `dav_config` under the lock you hold);
// copies share one HTTP client and so its kept-alive connections.
//
// Remote paths are "/"-separated text, "/" for the root. They are percent-encoded
// segment by segment only here (`dav_url`); callers pass them as the user sees them.
//
// Statuses are mapped in one place (`dav_send`, through `dav_status_to_error`):
//   401 Unauthorized, 403 ReadOnly, 404 NotFound, 412 AlreadyExists, 405 AlreadyExists
//   to MKCOL (Http(405) to every other method), 409 MissingParent, 423 Locked,
//   507 QuotaExceeded, 207 to DELETE or MOVE Http(207) (members left behind), other
//   non-2xx Http(status).
// Transport failures are `Network`; a request that cannot be built (URL that does not
// parse, bad header value, credentials to a non-loopback http address) is
// `Other` "requête invalide : {}" and nothing is sent. Nothing is retried.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "webdav/http.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera {
struct AppState;
}

namespace lodera::webdav {

using http::HTTP_CONNECT_TIMEOUT;
using http::USER_AGENT;

// Bytes a path segment is percent-encoded for: controls, DEL, every non-ASCII byte,
// space and " # % < > ? [ \ ] ^ ` { | }.
bool in_dav_segment_set(unsigned char byte);

struct DavClient {
  std::string base_url; // the WebDAV address without trailing "/"; may be empty
  std::string username; // the Basic user
  std::string token;    // the Basic password; never logged, never shown
  std::shared_ptr<http::HttpClient> http;
};

// Builds the HTTP client and the DavClient; the address loses every trailing "/", the
// user name and token are kept as given. Failure: `Other` "client HTTP : {}".
Result<DavClient> build_dav_client(std::string_view webdav_url, std::string username, std::string token);

// A copy sharing the HTTP client; absent stays absent. For callers that already hold
// the `dav_client` lock.
std::optional<DavClient> dav_config(const std::optional<DavClient>& client);

// Copies the active client out of `AppState` (the lock is held only for the copy).
// No client installed: `NotConnected`. A broken lock is fatal.
Result<DavClient> dav_client_from_state(AppState& state);

// The request URL of a remote path: base_url + "/"-joined, percent-encoded segments.
// "" and "/" both give base_url + "/"; a trailing "/" stays.
std::string dav_url(const DavClient& client, std::string_view path);

// A request for the path with Basic authorization (marked sensitive). Add headers or a
// body, then hand it to `dav_send`. A URL that does not parse is carried as a fault.
http::Request dav_request(const DavClient& client, std::string_view method, std::string_view path);

// Sends once and waits for the status line and headers. Logs one Info line
// "<METHOD> <url> → <status> <reason>" for every answer (not for transport failures),
// then maps the status. Success (100..299) answers the response with its body unread.
Result<http::Response> dav_send(const DavClient& client, http::Request request);

// GET; the answer's body is left for the caller to read.
Result<http::Response> dav_get(const DavClient& client, std::string_view path);

// Called after each chunk written: bytes written so far, and the announced total (none
// when the server sent no Content-Length).
using DownloadProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Takes one piece of a body; an error stops the transfer and is answered as is.
using ChunkSink = std::function<Result<void>(std::string_view chunk)>;

// Reads the rest of an answer's body into `sink`, piece by piece, calling `progress`
// after each piece with the announced Content-Length. Answers the bytes taken. A body
// that breaks off is `Network`.
Result<std::uint64_t> dav_stream_body(http::Response& response, const ChunkSink& sink,
                                      const DownloadProgress& progress = {});

// GET into `destination`, written in place under its final name (pass a temporary path
// and rename it yourself when you need an atomic replacement). Nothing local is touched
// when the request fails; missing parent folders are created; an existing file is
// truncated. A failure part-way leaves the partial file. Answers the bytes written.
// Errors: those of dav_get; `Other` "création de {} : {}" / "écriture de {} : {}";
// `Network` when the body breaks off.
Result<std::uint64_t> dav_download_to(const DavClient& client, std::string_view path,
                                      const std::filesystem::path& destination, const DownloadProgress& progress = {});

// Adds headers to a request before it is sent (conditions of a write).
using RequestHeaders = std::function<void(http::Request&)>;

// PUT of exactly `length` bytes produced by `stream` (never buffered whole, no chunked
// coding). A stream error, or a stream that ends early or runs long, is `Network`.
// Replaces an existing file unless `headers` add a condition (a refused one is 412,
// `AlreadyExists`). 201 and 204 are success.
Result<void> dav_put(const DavClient& client, std::string_view path, http::ChunkSource stream, std::uint64_t length,
                     const RequestHeaders& headers = {});

inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 4096;

// PUT of a local file, read in pieces of UPLOAD_CHUNK_BYTES. Failure to open or size the
// file: `Other` "lecture de {} : {}". A file that changes size while it is sent fails
// the request (`Network`) rather than storing a mix.
Result<void> dav_upload_from(const DavClient& client, std::string_view path, const std::filesystem::path& local);

enum class Overwrite : bool { No, Yes };

// MOVE with Destination = dav_url(to) and Overwrite "T"/"F". With Overwrite::No an
// existing target gives 412, i.e. `AlreadyExists`. A 207 (some members not moved) is
// `Http(207)`.
Result<void> dav_move(const DavClient& client, std::string_view from, std::string_view to, Overwrite overwrite);

// DELETE (files and folders). Missing: `NotFound`. `headers` may add a condition. A 207
// (some members not deleted) is `Http(207)`.
Result<void> dav_delete(const DavClient& client, std::string_view path, const RequestHeaders& headers = {});

struct RemoteVersion;
// HEAD: the file's length, time and entity tag as the server answers them now.
// Missing: `NotFound`. A server that does not serve HEAD answers `Http(405)` or
// `Http(501)`.
Result<RemoteVersion> dav_head(const DavClient& client, std::string_view path);

// MKCOL. Existing: `AlreadyExists` (405). Missing parent: `MissingParent` (409).
Result<void> dav_mkcol(const DavClient& client, std::string_view path);

// PROPFIND depth 0: the entry of the path, or none when the server answers an empty
// multistatus. A missing path is `NotFound` (404), not none.
Result<std::optional<DavEntry>> dav_stat(const DavClient& client, std::string_view path);

// PROPFIND depth 0 of "/": success when the store answers and accepts the credentials.
Result<void> dav_probe(const DavClient& client);

// OPTIONS on the path: the first Allow header when it holds only visible ASCII and tabs,
// none when it is missing or holds any other byte. The answer's body is not read.
// Errors are those of `dav_send`.
Result<std::optional<std::string>> dav_allow(const webdav::DavClient& client, std::string_view path);

// PROPFIND with the given depth (0 or 1). Entries in document order; with depth 1 every
// entry standing for the requested folder itself is removed. A success status other than
// 207/200 is `Protocol` "PROPFIND a répondu {} au lieu de 207"; an unreadable document
// is `Protocol` with the reader's description.
Result<std::vector<DavEntry>> propfind(const DavClient& client, std::string_view path, std::uint8_t depth);

} // namespace lodera::webdav
