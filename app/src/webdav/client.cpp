/*
 * Builds and sends the WebDAV requests of one client and turns their answers into values or
 * errors. Each operation follows one path: `dav_request` joins the encoded URL and the
 * credentials, the operation adds its own headers or body, and `dav_send` sends it and maps the
 * status, so callers past that point handle success only. Downloads then pass chunk by chunk
 * through `dav_stream_body` to a sink. `propfind` instead gathers the whole body in a
 * `BodyBuffer`, makes it UTF-8 and parses it; `dav_stat` and `dav_probe` are built on it. No state
 * is kept here between calls.
 */
#include "webdav/client.hpp"
#include "core/fd_io.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <openssl/evp.h>

#include "composition/app_state.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "webdav/charset.hpp"
#include "webdav/propfind.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::webdav {
namespace {

std::string base64(std::string_view bytes) {
  // Four characters for each group of three bytes, the last group rounded up: 5 bytes give 4 * ((5
  // + 2) / 3) = 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An answer body held once. Most answers (a folder's listing, a short error) are small
// and come in the allocator's memory, which the next answer reuses without asking the
// system for pages again. A large one moves to pages of its own: it grows by remapping
// them (never by copying), and all of it goes back to the system when it is dropped, so
// reading a listing of hundreds of megabytes never holds two copies of it nor keeps it
// after.
class BodyBuffer {
public:
  BodyBuffer() = default;
  ~BodyBuffer() { release(); }
  // Not copyable: two owners of the same pages would unmap them twice.
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // The bound is inclusive: a body of exactly 1,048,576 bytes still stays in `m_small`.
  static constexpr std::size_t kHeldInHeap = 1u << 20;

  // Makes room for `capacity` bytes in all, not for that many more. False means the system gave no
  // pages; the bytes held and the fields are then unchanged, so the buffer can still be used.
  bool reserve(std::size_t capacity) {
    if (!m_data && capacity <= kHeldInHeap) {
      if (capacity > m_small.capacity()) m_small.reserve(capacity);
      return true;
    }
    if (capacity <= m_capacity) return true;
    // Lengths are kept as whole pages, so `m_capacity` is the exact length that mremap and munmap
    // are later given. With 4096-byte pages, 2,000,000 becomes 489 pages, or 2,002,944 bytes.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    capacity = (capacity + page - 1) / page * page;
    // MREMAP_MAYMOVE lets the mapping change address, so a view taken earlier may dangle after any
    // growth.
    void* grown = m_data ? ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return false;
    if (!m_data) {
      // Moving out of the heap: the one copy, of at most kHeldInHeap bytes.
      std::memcpy(grown, m_small.data(), m_small.size());
      m_size = m_small.size();
      // Swapping with an empty string frees the heap block; `clear()` would keep its capacity.
      // From here on `m_data` is set, and it alone tells which storage is in use.
      std::string().swap(m_small);
    }
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
    return true;
  }
  // Adds bytes at the end, moving to mapped pages once the total passes `kHeldInHeap`. False means
  // no memory was available and nothing was added.
  bool append(std::string_view bytes) {
    if (!m_data && m_small.size() + bytes.size() <= kHeldInHeap) {
      m_small.append(bytes);
      return true;
    }
    // Asks for at least double the present size, so many small chunks cause few remaps. With
    // 1,000,000 bytes in the heap and a chunk of 100,000, the sum passes 1,048,576 and
    // max(1,100,000, 2,000,000) is reserved. A buffer still in the heap gets here only when the
    // sum is over the limit, so `reserve` always takes its mapping branch and `m_data` is set for
    // the copy below.
    const std::size_t size = m_data ? m_size : m_small.size();
    if ((!m_data || bytes.size() > m_capacity - m_size) &&
        !reserve(std::max(size + bytes.size(), std::max(m_capacity, size) * 2)))
      return false;
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
    return true;
  }
  // Valid only until the next `append`, `reserve` or `release`.
  std::string_view view() const { return m_data ? std::string_view(m_data, m_size) : std::string_view(m_small); }
  // Leaves an empty buffer that can be filled again, so calling it twice, or before the
  // destructor, does no harm.
  void release() {
    if (m_data) ::munmap(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
    std::string().swap(m_small);
  }

private:
  std::string m_small;
  char* m_data = nullptr;
  // `m_size` and `m_capacity` describe the mapped pages only; both stay 0 while the bytes are in
  // `m_small`.
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// An announced length is trusted this far for the first allocation; pages not yet written
// cost nothing, and a larger answer still grows as it comes.
constexpr std::uint64_t kTrustedLength = 1ull << 30;
// After an answer this large, free memory goes back to the system: the allocator would
// otherwise keep it, and a few huge listings would leave the process at gigabytes.
constexpr std::size_t kTrimAfter = 16u << 20;

// Reads to the end of the body, which an empty chunk marks. The early reservation is only a hint:
// its result is ignored, because `append` asks again for what it needs and reports the failure
// itself.
Result<void> read_body(http::Response& response, BodyBuffer& body) {
  if (auto length = response.content_length())
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kTrustedLength)));
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) return {};
    if (!body.append(*chunk)) return fail(AppError::other("mémoire insuffisante pour la réponse"));
  }
}

// Cuts to at most `max` bytes without splitting a UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the cut steps back until the first byte
  // left out starts a character. For "aé" (61 C3 A9) and a `max` of 2, byte 2 is A9, so the end
  // moves to 1 and "a" is kept.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

} // namespace

// "%" is in the set, so a name that already holds "%20" is sent as "%2520" and keeps its literal
// text. "/" is not in the set; a caller encoding a single segment has to deal with it.
bool in_dav_segment_set(unsigned char byte) {
  if (byte <= 0x1F || byte >= 0x7F) return true;
  switch (byte) {
  case ' ':
  case '"':
  case '#':
  case '%':
  case '<':
  case '>':
  case '?':
  case '[':
  case '\\':
  case ']':
  case '^':
  case '`':
  case '{':
  case '|':
  case '}': return true;
  default: return false;
  }
}

Result<DavClient> build_dav_client(std::string_view webdav_url, std::string username, std::string token) {
  auto http_client = http::HttpClient::create();
  if (!http_client) return fail(http_client.error());
  while (!webdav_url.empty() && webdav_url.back() == '/') webdav_url.remove_suffix(1);
  return DavClient{std::string(webdav_url), std::move(username), std::move(token), std::move(*http_client)};
}

std::optional<DavClient> dav_config(const std::optional<DavClient>& client) { return client; }

Result<DavClient> dav_client_from_state(AppState& state) {
  // The lock is a temporary of this statement and is gone at its end, before the copy is examined
  // or used for a request.
  std::optional<DavClient> copy = dav_config(*state.dav_client.lock());
  if (!copy) return fail(AppError::not_connected());
  return std::move(*copy);
}

std::string dav_url(const DavClient& client, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string joined;
  // The 16 extra bytes are a guess at a few escapes; the string grows if there are more.
  joined.reserve(path.size() + 16);
  for (unsigned char c : path) {
    // "/" separates segments and is kept; everything else is encoded by the set.
    if (c != '/' && in_dav_segment_set(c)) {
      // The high four bits come first, then the low four: "é" is the bytes C3 A9 and becomes
      // "%C3%A9", and a space becomes "%20".
      joined += '%';
      joined += kHex[c >> 4];
      joined += kHex[c & 0x0F];
    } else {
      joined += static_cast<char>(c);
    }
  }
  std::string url = client.base_url;
  // Adds the separator only when the path lacks one, so "a" and "/a" give the same URL.
  if (joined.empty() || joined.front() != '/') url += '/';
  url += joined;
  return url;
}

http::Request dav_request(const DavClient& client, std::string_view method, std::string_view path) {
  http::Request request(std::string(method), dav_url(client, path));
  request.header("Authorization", "Basic " + base64(client.username + ":" + client.token), http::Sensitive::Yes);
  return request;
}

Result<http::Response> dav_send(const DavClient& client, http::Request request) {
  // A fault recorded while the request was built is reported here, before anything goes out, so
  // the builders need no error path of their own.
  if (request.fault() || !client.http) {
    std::string why = request.fault() ? *request.fault() : std::string("no HTTP client");
    return fail(AppError::other("requête invalide : " + why));
  }
  // Copied first because the request is moved into `send`, while the log line and the status
  // mapping still need the method.
  std::string method = request.method();
  auto sent = client.http->send(std::move(request));
  if (!sent) {
    const http::HttpError& error = sent.error();
    // A request the HTTP client itself refuses gets the same wording as a fault found above; other
    // failures become network errors.
    if (error.kind == http::HttpError::Kind::Invalid)
      return fail(AppError::other("requête invalide : " + error.text()));
    return fail(error.to_network());
  }
  http::Response response = std::move(*sent);
  // The check spares building the status text when Info is off.
  if (log::enabled(log::Level::Info))
    log::info(log::target::webdav, "{} {} → {}", method, response.url(), http::status_text(response.status()));
  if (auto mapped = dav_status_to_error(method, response.status()); !mapped) return fail(mapped.error());
  return response;
}

Result<http::Response> dav_get(const DavClient& client, std::string_view path) {
  return dav_send(client, dav_request(client, "GET", path));
}

Result<std::uint64_t> dav_stream_body(http::Response& response, const ChunkSink& sink,
                                      const DownloadProgress& progress) {
  const std::optional<std::uint64_t> total = response.content_length();
  std::uint64_t written = 0;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    // A chunk counts, and is reported to `progress`, only after the sink has accepted it.
    if (auto taken = sink(*chunk); !taken) return fail(taken.error());
    written += chunk->size();
    if (progress) progress(written, total);
  }
  return written;
}

Result<std::uint64_t> dav_download_to(const DavClient& client, std::string_view path,
                                      const std::filesystem::path& destination, const DownloadProgress& progress) {
  // The request comes before any local change: opening the file truncates it, so a 404 must be
  // known first.
  auto response = dav_get(client, path);
  if (!response) return fail(response.error());

  // A bare file name has no parent, so there is no folder to create.
  if (destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return fail(AppError::other("création de " + destination.parent_path().string() + " : " + ec.message()));
  }
  // Takes the error number as an argument so that `errno` is read before building the message can
  // change it.
  auto write_error = [&](int error) {
    return AppError::other("écriture de " + destination.string() + " : " + system_text(error));
  };
  OwnedFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(write_error(errno));

  auto written = dav_stream_body(
      *response,
      [&](std::string_view chunk) -> Result<void> {
        int error = 0;
        if (!write_all(file.get(), chunk, error)) return fail(write_error(error));
        return {};
      },
      progress);
  if (!written) return written;
  // Closed by hand because a delayed write error may only show up here. `release` gives up the
  // descriptor first, so the destructor does not close it a second time.
  if (::close(file.release()) != 0) return fail(write_error(errno));
  return written;
}

Result<void> dav_put(const DavClient& client, std::string_view path, http::ChunkSource stream, std::uint64_t length,
                     const RequestHeaders& headers) {
  http::Request request = dav_request(client, "PUT", path);
  // The extra headers go in before the body and after the authorization.
  if (headers) headers(request);
  request.body_stream(std::move(stream), length);
  auto response = dav_send(client, std::move(request));
  if (!response) return fail(response.error());
  return {};
}

Result<void> dav_upload_from(const DavClient& client, std::string_view path, const std::filesystem::path& local) {
  auto read_error = [&](int error) {
    return AppError::other("lecture de " + local.string() + " : " + system_text(error));
  };
  // Opened without blocking so that a FIFO cannot hang the call; only a regular file
  // has the size the request announces.
  auto file = std::make_shared<OwnedFd>(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file->get() < 0) return fail(read_error(errno));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail(read_error(errno));
  // Opening a folder for reading succeeds, so it is refused here with the system's own text for
  // EISDIR.
  if (S_ISDIR(info.st_mode)) return fail(read_error(EISDIR));
  if (!S_ISREG(info.st_mode))
    return fail(AppError::other("lecture de " + local.string() + " : pas un fichier ordinaire"));
  // Clears only O_NONBLOCK and keeps the other flags, so the reads below wait for data in the
  // ordinary way.
  int flags = ::fcntl(file->get(), F_GETFL);
  if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(read_error(errno));

  // The source shares ownership of the descriptor, which stays open for as long as the source or a
  // copy of it lives.
  http::ChunkSource source = [file](std::span<char> buffer) -> Result<std::size_t> {
    std::size_t want = std::min(buffer.size(), UPLOAD_CHUNK_BYTES);
    for (;;) {
      // Returns what one read gives, which may be less than asked; 0 is the end of the file. A
      // read interrupted by a signal is tried again.
      ssize_t n = ::read(file->get(), buffer.data(), want);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(AppError::other(system_text(errno)));
    }
  };
  return dav_put(client, path, std::move(source), static_cast<std::uint64_t>(info.st_size));
}

Result<void> dav_move(const DavClient& client, std::string_view from, std::string_view to, Overwrite overwrite) {
  http::Request request = dav_request(client, "MOVE", from);
  // The target goes through `dav_url` too, so it is a full URL encoded just like the source.
  request.header("Destination", dav_url(client, to));
  request.header("Overwrite", overwrite == Overwrite::Yes ? "T" : "F");
  auto response = dav_send(client, std::move(request));
  if (!response) return fail(response.error());
  return {};
}

Result<void> dav_delete(const DavClient& client, std::string_view path, const RequestHeaders& headers) {
  http::Request request = dav_request(client, "DELETE", path);
  if (headers) headers(request);
  auto response = dav_send(client, std::move(request));
  if (!response) return fail(response.error());
  return {};
}

Result<RemoteVersion> dav_head(const DavClient& client, std::string_view path) {
  auto response = dav_send(client, dav_request(client, "HEAD", path));
  if (!response) return fail(response.error());
  RemoteVersion version;
  if (auto length = response->header("Content-Length")) version.size = parse_content_length(*length);
  if (auto modified = response->header("Last-Modified")) version.lastModified = parse_http_date(*modified);
  // An empty tag is treated as absent. A missing header leaves its field unset and is not an
  // error.
  if (auto etag = response->header("ETag"); etag && !etag->empty()) version.etag = std::string(*etag);
  return version;
}

Result<void> dav_mkcol(const DavClient& client, std::string_view path) {
  auto response = dav_send(client, dav_request(client, "MKCOL", path));
  if (!response) return fail(response.error());
  return {};
}

Result<std::optional<DavEntry>> dav_stat(const DavClient& client, std::string_view path) {
  auto entries = propfind(client, path, 0);
  if (!entries) return fail(entries.error());
  // With depth 0 `propfind` does not filter out the requested path, so its entry is still there to
  // be taken.
  if (entries->empty()) return std::optional<DavEntry>();
  return std::optional<DavEntry>(std::move(entries->front()));
}

Result<void> dav_probe(const DavClient& client) {
  // The entries are dropped, but an answer that is not a readable multistatus still fails the
  // probe.
  auto entries = propfind(client, "/", 0);
  if (!entries) return fail(entries.error());
  return {};
}

Result<std::vector<DavEntry>> propfind(const DavClient& client, std::string_view path, std::uint8_t depth) {
  http::Request request = dav_request(client, "PROPFIND", path);
  request.header("Depth", std::to_string(depth));
  request.header("Content-Type", "application/xml; charset=utf-8");
  request.body(std::string(PROPFIND_BODY));
  auto response = dav_send(client, std::move(request));
  if (!response) return fail(response.error());
  const std::uint16_t status = response->status();
  // `dav_send` lets other success statuses through, such as 204, and these carry no listing.
  if (status != 207 && status != 200)
    return fail(AppError::protocol("PROPFIND a répondu " + http::status_text(status) + " au lieu de 207"));

  BodyBuffer bytes;
  if (auto read = read_body(*response, bytes); !read) return fail(read.error());
  std::string label;
  if (auto content_type = response->header("Content-Type")) label = charset_of_content_type(*content_type);
  // Noted now because the buffer may be emptied before the size is compared with `kTrimAfter`.
  const std::size_t size = bytes.view().size();

  // UTF-8 answers (nearly all) are read where they lie; others are decoded to a copy and
  // the bytes dropped before reading.
  std::string decoded;
  // `text` points into `bytes` or, after decoding, into `decoded`; neither may change until
  // parsing is over.
  std::optional<std::string_view> text = body_as_utf8(bytes.view(), label);
  if (!text) {
    decoded = decode_body(bytes.view(), label);
    bytes.release();
    text = decoded;
  }
  log::debug(log::target::webdav, "PROPFIND {} ← {}", path, cut_at_char_boundary(*text, 1400));
  auto entries = parse_multistatus(*text);
  // `text` dangles from here on. Both buffers are dropped before the trim, which can only hand
  // back memory already freed, and before the error check, so a document that does not parse
  // releases its memory as well.
  bytes.release();
  std::string().swap(decoded);
  if (size >= kTrimAfter) ::malloc_trim(0);
  if (!entries) return fail(entries.error());
  // Both sides are normalized so that two spellings of the same folder compare equal.
  if (depth != 0) {
    const std::string self = normalize_dav_path(path);
    std::erase_if(*entries, [&](const DavEntry& entry) { return normalize_dav_path(entry.path) == self; });
  }
  return entries;
}

Result<std::optional<std::string>> dav_allow(const DavClient& client, std::string_view path) {
  auto response = dav_send(client, dav_request(client, "OPTIONS", path));
  if (!response) return fail(std::move(response.error()));
  auto allow = response->header("Allow");
  auto allowed_byte = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  };
  // An Allow header that is present but empty passes this test and is answered as an empty string,
  // not as none.
  if (!allow || !std::all_of(allow->begin(), allow->end(), allowed_byte)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*allow));
}

} // namespace lodera::webdav
