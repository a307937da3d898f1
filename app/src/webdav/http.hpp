#pragma once
// The program's HTTP/1.1 client over libcurl, shared by the WebDAV client and the
// JSON-endpoint client.
//
// What every request gets: the User-Agent "LoderaDesktop/0.2.0", a 10-second connect
// time-out, a stall limit (a transfer that moves less than 1 KiB a second over 60 seconds
// fails) and no limit on the whole exchange, proxies from the environment (http_proxy, https_proxy,
// no_proxy) except for loopback hosts, which are always reached directly, TLS
// verification always on, redirects never followed. Connections are kept alive and
// reused by every request of one `HttpClient`, from any thread.
//
// Each request is sent at most once: libcurl would send a request again on a fresh
// connection when a reused one closes before answering, and a DELETE or MOVE that the
// server already carried out would then come back as `NotFound`. Here that second send
// is refused and the request fails as a transport failure instead.
//
// The safe forms enforced here, before anything is sent:
// - a header name that is not an HTTP token, or a value holding a control character
//   other than tab, makes the request invalid (a token with CR/LF cannot add headers);
// - credentials (an Authorization header or any header marked sensitive) go only over
//   https, or over plain http to a loopback host (127.0.0.0/8, ::1, localhost);
// - only http and https URLs are accepted.
// Sensitive header values never appear in a log line or an error text, nor does the
// user information of an address ("user:password@"): it is sent as given, and shown
// without.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_info.hpp"
#include "core/error.hpp"

namespace lodera::http {

inline constexpr std::string_view USER_AGENT = build_info::kUserAgent;
inline constexpr std::chrono::seconds HTTP_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds HTTP_STALL_LIMIT{60};
// Bytes a second. No link that still works comes near it, and a server that trickles a
// body below it cannot hold a transfer (and whatever waits for it) for ever.
inline constexpr long HTTP_STALL_RATE = 1024;

struct HttpOptions {
  // A transfer (waiting for the answer included) that moves less than HTTP_STALL_RATE
  // bytes a second over this long fails as a transport failure. Whole seconds, at least
  // one.
  std::chrono::seconds stall_limit = HTTP_STALL_LIMIT;
};

// The standard reason phrase of a status ("Multi-Status" for 207), or
// "<unknown status code>" when the number has none.
std::string_view reason_phrase(std::uint16_t status);
// "207 Multi-Status": the number, a blank and its reason phrase.
std::string status_text(std::uint16_t status);

enum class Sensitive : bool { No, Yes };

struct Header {
  std::string name;
  std::string value;
  Sensitive sensitive = Sensitive::No;
};

// Fills the front of `buffer` with the next bytes of a request body and answers how many
// it wrote; 0 means the body is over. An error ends the request as a transport failure.
using ChunkSource = std::function<Result<std::size_t>(std::span<char> buffer)>;

// A failure of the HTTP layer. `Invalid`: the request could not be built (bad URL, bad
// header, credentials over a non-loopback http URL); nothing was sent. `Transport`: the
// exchange failed; `failure` says in which way and `url` is the request's address.
struct HttpError {
  enum class Kind : std::uint8_t { Invalid, Transport };
  Kind kind = Kind::Transport;
  TransportFailure failure = TransportFailure::Send;
  std::string description; // Invalid: why; Transport: empty
  std::string url;         // the address as shown (`Request::shown_url`)

  // Invalid: the reason. Transport: the one-line phrase with " for url (...)".
  std::string text() const;
  // `Network` with text() for a transport failure; an invalid request is reported as
  // the transport layer's "builder error" (what the JSON-endpoint client shows). Once a
  // request has been handed to the network, every failure before the answer's head is
  // "error sending request", whatever came back (a garbage status line included).
  AppError to_network() const;
};

// A request under construction. Faults (URL that does not parse, invalid header) are
// recorded, not thrown: the first one is kept and `HttpClient::send` reports it.
class Request {
public:
  // Parses `url` (http or https only); dot segments are resolved.
  Request(std::string method, std::string_view url);

  Request& header(std::string name, std::string value, Sensitive sensitive = Sensitive::No);
  // A body held in memory; Content-Length is its size.
  Request& body(std::string bytes);
  // A body produced piece by piece, announced with exactly `length` bytes (no chunked
  // coding). A source that ends early or has bytes left over fails the request.
  Request& body_stream(ChunkSource source, std::uint64_t length);

  const std::string& method() const { return m_method; }
  // The URL as it will be sent (percent-encoded, dot segments resolved); when the URL
  // did not parse, the text as given.
  const std::string& url() const { return m_url; }
  // `url` without its user information: what log lines and texts may show.
  const std::string& shown_url() const { return m_shown_url; }
  const std::vector<Header>& headers() const { return m_headers; }
  const std::optional<std::string>& fault() const { return m_fault; }

private:
  friend class HttpClient;
  friend class Transfer;
  void set_fault(std::string text);

  std::string m_method;
  std::string m_url;
  std::string m_shown_url;
  std::string m_host; // as parsed: "127.0.0.1", "[::1]", "example.org"
  std::string m_scheme;
  std::vector<Header> m_headers;
  std::optional<std::string> m_fault;
  enum class BodyKind : std::uint8_t { None, Memory, Stream } m_body_kind = BodyKind::None;
  std::string m_memory;
  ChunkSource m_source;
  std::uint64_t m_length = 0;
};

class Transfer;

// An answer whose status line and headers have arrived. The body is read afterwards,
// piece by piece with `next_chunk` or whole with `read_all`. Dropping a response
// without reading it is fine: a short rest is drained so the connection can be reused,
// a longer one closes the connection.
class Response {
public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The request's address as shown (`Request::shown_url`).
  const std::string& url() const;
  // Headers in arrival order, names as the server wrote them.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced Content-Length, or none.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body, valid until the next call; empty at the end. A failure
  // while receiving is `Network` ("request or response body error for url (...)").
  Result<std::string_view> next_chunk();
  // The rest of the body in one piece.
  Result<std::string> read_all();

private:
  friend class HttpClient;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> m_transfer;
};

// One HTTP client: a pool of kept-alive connections shared by every request made through
// it, from any thread. Hold it by `shared_ptr`; copies of a client share the pool.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
  // Failure: `Other` "client HTTP : {}".
  static Result<std::shared_ptr<HttpClient>> create(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the status line and headers of the final answer
  // (the body is not read). Any status is an answer; mapping statuses is the caller's job.
  std::expected<Response, HttpError> send(Request request);

  struct Shared;

private:
  HttpClient();
  std::shared_ptr<Shared> m_shared;
};

// The address as logs and error texts show it: without the user information of its
// authority, which ends at the authority's last "@" ("http://u:p@h/x" gives
// "http://h/x"; a text without a scheme is read from its authority, "u:p@h/x" gives
// "h/x"). A text whose authority does not then read as a host and port (a password with
// a raw "/", "?" or "#" in it) shows as its scheme and "…" alone ("http://…"), never whole.
std::string without_user_info(std::string_view url);

// Whether credentials may go to this host over plain http (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(std::string_view host);

} // namespace lodera::http
