#include "webdav/http.hpp"

#include "core/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>

#include <arpa/inet.h>

namespace lodera::http {
namespace {

// Large enough for fast big transfers; larger buffers cost more to allocate per request
// than they save.
constexpr long kReceiveBuffer = 64 * 1024;
constexpr long kSendBuffer = 64 * 1024;
// A receive buffer past this pauses the transfer until the reader catches up.
constexpr std::size_t kPauseAbove = 1024 * 1024;
// An unread answer shorter than this is drained so its connection stays usable.
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{250};
constexpr std::size_t kIdleTransfers = 32;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::once_flag g_curl_init;

} // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
  case 100: return "Continue";
  case 101: return "Switching Protocols";
  case 102: return "Processing";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 203: return "Non Authoritative Information";
  case 204: return "No Content";
  case 205: return "Reset Content";
  case 206: return "Partial Content";
  case 207: return "Multi-Status";
  case 208: return "Already Reported";
  case 226: return "IM Used";
  case 300: return "Multiple Choices";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 305: return "Use Proxy";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 402: return "Payment Required";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 406: return "Not Acceptable";
  case 407: return "Proxy Authentication Required";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 412: return "Precondition Failed";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 415: return "Unsupported Media Type";
  case 416: return "Range Not Satisfiable";
  case 417: return "Expectation Failed";
  case 418: return "I'm a teapot";
  case 421: return "Misdirected Request";
  case 422: return "Unprocessable Entity";
  case 423: return "Locked";
  case 424: return "Failed Dependency";
  case 426: return "Upgrade Required";
  case 428: return "Precondition Required";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 451: return "Unavailable For Legal Reasons";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  case 506: return "Variant Also Negotiates";
  case 507: return "Insufficient Storage";
  case 508: return "Loop Detected";
  case 510: return "Not Extended";
  case 511: return "Network Authentication Required";
  default: return "<unknown status code>";
  }
}

std::string status_text(std::uint16_t status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (equals_ascii_nocase(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  std::string text(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

namespace {

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A host as an address may name it (a name or IPv4 address with its escapes, or an IP
// literal in brackets), then an optional ":" and decimal port.
bool is_host_and_port(std::string_view text) {
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = text.substr(1, close - 1);
    if (literal.empty() || !std::all_of(literal.begin(), literal.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view(":.%-_~").find(c) != std::string_view::npos;
        }))
      return false;
    text.remove_prefix(close + 1);
    if (text.empty()) return true;
    if (text.front() != ':') return false;
    port = text.substr(1);
  } else {
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if (c == '%') {
        if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
        i += 2;
        continue;
      }
      if (!(std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos))
        return false;
    }
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

std::string without_user_info(std::string_view url) {
  constexpr std::string_view kHidden = "…";
  // "scheme://" when the text has one; without it, the text starts at the authority.
  std::string out;
  std::string_view rest = url;
  if (const auto separator = url.find("://");
      separator != std::string_view::npos && is_scheme(url.substr(0, separator))) {
    out = url.substr(0, separator + 3);
    rest = url.substr(separator + 3);
  }
  // The authority ends at the path, the query or the fragment; its user information at
  // its last "@". What is left must read as a host: a password holding a raw "/", "?"
  // or "#" cuts the authority short inside the password, and such a text is no address
  // one can show any part of.
  const auto end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view host = rest.substr(0, end);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!is_host_and_port(host)) return out + std::string(kHidden);
  out += host;
  out += rest.substr(end);
  return out;
}

// ---- errors ---------------------------------------------------------------------------

std::string HttpError::text() const {
  if (kind == Kind::Invalid) return description;
  return from_transport_error(failure, url).text();
}

AppError HttpError::to_network() const {
  if (kind == Kind::Invalid) return from_transport_error(TransportFailure::Builder, url);
  return from_transport_error(failure, url);
}

// ---- request --------------------------------------------------------------------------

Request::Request(std::string method, std::string_view url)
    : m_method(std::move(method)), m_url(url), m_shown_url(without_user_info(url)) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (m_method.empty() || !std::all_of(m_method.begin(), m_method.end(),
                                       [](char c) { return is_http_token_char(static_cast<unsigned char>(c)); })) {
    set_fault("invalid HTTP method");
  }
  CURLU* parsed = curl_url();
  if (!parsed) {
    set_fault("out of memory");
    return;
  }
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, m_url.c_str(), 0);
  if (rc != CURLUE_OK) {
    set_fault(std::string("invalid URL: ") + curl_url_strerror(rc));
    curl_url_cleanup(parsed);
    return;
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed, which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  m_scheme = part(CURLUPART_SCHEME);
  m_host = part(CURLUPART_HOST);
  std::string normal = part(CURLUPART_URL);
  curl_url_cleanup(parsed);
  if (!normal.empty()) {
    m_url = normal;
    m_shown_url = without_user_info(m_url);
  }
  if (m_scheme != "http" && m_scheme != "https")
    set_fault("URL scheme is not allowed");
  else if (m_host.empty())
    set_fault("invalid URL: no host");
}

void Request::set_fault(std::string text) {
  if (!m_fault) m_fault = std::move(text);
}

Request& Request::header(std::string name, std::string value, Sensitive sensitive) {
  if (name.empty() || !std::all_of(name.begin(), name.end(),
                                   [](char c) { return is_http_token_char(static_cast<unsigned char>(c)); })) {
    set_fault("invalid HTTP header name");
  }
  // CR or LF would end the header and let the value add headers of its own.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      set_fault("invalid HTTP header value");
      break;
    }
  }
  m_headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

Request& Request::body(std::string bytes) {
  m_body_kind = BodyKind::Memory;
  m_length = bytes.size();
  m_memory = std::move(bytes);
  m_source = nullptr;
  return *this;
}

Request& Request::body_stream(ChunkSource source, std::uint64_t length) {
  m_body_kind = BodyKind::Stream;
  m_length = length;
  m_source = std::move(source);
  m_memory.clear();
  return *this;
}

// ---- transfer -------------------------------------------------------------------------

struct HttpClient::Shared {
  HttpOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<std::pair<CURL*, CURLM*>> idle;

  ~Shared() {
    for (auto [easy, multi] : idle) {
      curl_multi_cleanup(multi);
      curl_easy_cleanup(easy);
    }
    if (share) curl_share_cleanup(share);
  }

  std::pair<CURL*, CURLM*> take() {
    {
      std::lock_guard guard(pool_mutex);
      if (!idle.empty()) {
        // Not reset: a reset would drop the handle's transfer buffers, and allocating
        // them again costs more than a small request. `start` sets every option anew.
        auto handles = idle.back();
        idle.pop_back();
        return handles;
      }
    }
    return {curl_easy_init(), curl_multi_init()};
  }

  void give_back(CURL* easy, CURLM* multi) {
    {
      std::lock_guard guard(pool_mutex);
      if (idle.size() < kIdleTransfers) {
        idle.emplace_back(easy, multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
};

// One exchange in flight, driven on the caller's thread through its own multi handle
// (the connection cache lives in the client's share handle).
class Transfer {
public:
  Transfer(std::shared_ptr<HttpClient::Shared> shared, Request request)
      : m_shared(std::move(shared)), m_request(std::move(request)) {}

  ~Transfer() { finish(); }

  std::optional<HttpError> start();
  // Drives until the final answer's headers are in or the exchange ended.
  std::optional<HttpError> wait_for_head();
  Result<std::string_view> next_chunk();
  void drain_or_close();

  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string& url() const { return m_request.shown_url(); }

private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static size_t on_read(char* data, size_t size, size_t count, void* self);
  static int on_before_send(void* self, char*, char*, int, int);
  size_t read_body(char* out, size_t room);
  bool source_is_over();
  bool drive_once();
  AppError body_error() const;
  HttpError transport_error(TransportFailure failure) const {
    return HttpError{HttpError::Kind::Transport, failure, {}, m_request.shown_url()};
  }
  void finish();

  std::shared_ptr<HttpClient::Shared> m_shared;
  Request m_request;
  CURL* m_easy = nullptr;
  CURLM* m_multi = nullptr;
  curl_slist* m_header_list = nullptr;
  bool m_attached = false;
  bool m_head_done = false;
  bool m_done = false;
  bool m_paused = false;
  bool m_source_failed = false;
  int m_sends = 0;
  CURLcode m_result = CURLE_OK;
  std::uint64_t m_sent = 0;
  std::string m_buffer;
  bool m_buffer_handed_out = false;
};

std::optional<HttpError> Transfer::start() {
  auto [easy, multi] = m_shared->take();
  m_easy = easy;
  m_multi = multi;
  if (!m_easy || !m_multi)
    return HttpError{HttpError::Kind::Invalid, TransportFailure::Builder, "out of memory", url()};

  CURL* e = m_easy;
  curl_easy_setopt(e, CURLOPT_SHARE, m_shared->share);
  curl_easy_setopt(e, CURLOPT_URL, m_request.url().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(HTTP_CONNECT_TIMEOUT.count() * 1000));
  // Less than HTTP_STALL_RATE over the whole window is a stall; nothing limits a
  // transfer that keeps moving, however long it takes.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, HTTP_STALL_RATE);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::chrono::seconds::rep>(1, m_shared->options.stall_limit.count())));
  // Credentials may travel in clear to a loopback host; a proxy from the environment
  // must never see them. "" turns every proxy off, null goes back to the environment's.
  curl_easy_setopt(e, CURLOPT_PROXY, is_loopback_host(m_request.m_host) ? "" : nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_before_send);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  // Bodies are handed over exactly as the server sent them.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  if (m_request.m_body_kind == Request::BodyKind::Stream && m_request.m_length == 0 && !source_is_over()) {
    m_source_failed = true;
    return transport_error(TransportFailure::Body);
  }
  const std::string& method = m_request.method();
  // Back to a plain GET first, whatever the handle did before.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  bool typed = false;
  for (const Header& h : m_request.headers()) typed = typed || equals_ascii_nocase(h.name, "Content-Type");
  if (m_request.m_body_kind == Request::BodyKind::Memory) {
    // A body held in memory goes out with its length, in the same send as the headers
    // when it is small: a read callback would let it go apart from them, which costs
    // the server a second read for every request (a walk sends one per folder).
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.m_memory.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_request.m_memory.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (m_request.m_body_kind == Request::BodyKind::Stream) {
    // UPLOAD sends the body under an exact Content-Length and adds no Content-Type.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_request.m_length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // No "Expect: 100-continue" round trip before large bodies.
  m_header_list = curl_slist_append(m_header_list, "Expect:");
  // A body without a type of its own is sent without one, as an upload is: curl would
  // call a POST body a form.
  if (m_request.m_body_kind == Request::BodyKind::Memory && !typed)
    m_header_list = curl_slist_append(m_header_list, "Content-Type:");
  for (const Header& h : m_request.headers()) {
    std::string line = h.name;
    if (h.value.empty())
      line += ";"; // curl's form for a header with an empty value
    else
      line += ": " + h.value;
    m_header_list = curl_slist_append(m_header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_header_list);

  if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK)
    return HttpError{HttpError::Kind::Invalid, TransportFailure::Builder, "cannot start the request", url()};
  m_attached = true;
  return std::nullopt;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) or a proxy's reply came first.
    t->headers.clear();
    auto space = line.find(' ');
    unsigned value = 0;
    if (space != std::string_view::npos) {
      auto digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
    }
    t->status = static_cast<std::uint16_t>(value);
    return size * count;
  }
  std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->m_easy, CURLINFO_RESPONSE_CODE, &code);
    if (t->status >= 200 && code >= 200) t->m_head_done = true;
    return size * count;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos)
    t->headers.emplace_back(std::string(trimmed.substr(0, colon)), std::string(trim_ows(trimmed.substr(colon + 1))));
  return size * count;
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->m_buffer.size() >= kPauseAbove) {
    t->m_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->m_buffer.append(data, size * count);
  return size * count;
}

int Transfer::on_before_send(void* self, char*, char*, int, int) {
  // Called on each connection the request is about to go out on. A second call is
  // libcurl retrying on a new connection after the reused one closed: the server may
  // already have carried the request out, so it fails instead.
  auto* t = static_cast<Transfer*>(self);
  return ++t->m_sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t Transfer::on_read(char* data, size_t size, size_t count, void* self) {
  return static_cast<Transfer*>(self)->read_body(data, size * count);
}

size_t Transfer::read_body(char* out, size_t room) {
  const std::uint64_t length = m_request.m_length;
  std::uint64_t remaining = length - m_sent;
  if (remaining == 0) return 0;
  // Gather the source's pieces into curl's buffer so large bodies go out in large sends.
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(room, remaining));
  size_t filled = 0;
  while (filled < want) {
    auto got = m_request.m_source(std::span<char>(out + filled, want - filled));
    if (!got || *got > want - filled) {
      m_source_failed = true;
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) break;
    filled += *got;
  }
  if (filled == 0) {
    // Ended before the announced length.
    m_source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  m_sent += filled;
  if (m_sent == length && !source_is_over()) {
    m_source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return filled;
}

bool Transfer::source_is_over() {
  // The announced length is reached: a source with more to give changed under us, and
  // sending a prefix of it as if complete would store a wrong file.
  char probe[1];
  auto more = m_request.m_source(std::span<char>(probe, 1));
  return more && *more == 0;
}

bool Transfer::drive_once() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(m_multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
      m_done = true;
      m_result = msg->data.result;
    }
  }
  if (mc != CURLM_OK && !m_done) {
    m_done = true;
    m_result = CURLE_SEND_ERROR;
  }
  return m_done;
}

std::optional<HttpError> Transfer::wait_for_head() {
  while (!m_head_done && !m_done) {
    drive_once();
    if (m_head_done || m_done) break;
    curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
  }
  if (m_head_done) return std::nullopt;
  if (m_source_failed) return transport_error(TransportFailure::Body);
  // The request was built and handed over; whatever ended it before an answer's head
  // (refused, reset, stalled, a status line that is no HTTP) is a failure to send it.
  return transport_error(TransportFailure::Send);
}

AppError Transfer::body_error() const { return from_transport_error(TransportFailure::Body, m_request.shown_url()); }

Result<std::string_view> Transfer::next_chunk() {
  if (m_buffer_handed_out) {
    m_buffer.clear();
    m_buffer_handed_out = false;
  }
  while (m_buffer.empty()) {
    if (m_done) {
      if (m_result != CURLE_OK || m_source_failed) return fail(body_error());
      return std::string_view{};
    }
    if (m_paused) {
      m_paused = false;
      curl_easy_pause(m_easy, CURLPAUSE_CONT);
      if (!m_buffer.empty()) break;
    }
    drive_once();
    if (!m_buffer.empty() || m_done) continue;
    curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
  }
  m_buffer_handed_out = true;
  return std::string_view(m_buffer);
}

void Transfer::drain_or_close() {
  if (!m_attached || m_done) return;
  // Bounded in bytes and in time: a server that stalls an answer nobody reads must not
  // hold the caller, who already has what it needed.
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  std::size_t drained = 0;
  while (!m_done && drained <= kDrainLimit && std::chrono::steady_clock::now() < deadline) {
    drained += m_buffer.size();
    m_buffer.clear();
    m_buffer_handed_out = false;
    if (m_paused) {
      m_paused = false;
      curl_easy_pause(m_easy, CURLPAUSE_CONT);
      continue;
    }
    drive_once();
    if (m_buffer.empty() && !m_done) curl_multi_poll(m_multi, nullptr, 0, 50, nullptr);
  }
}

void Transfer::finish() {
  if (!m_easy) return;
  // Removing an unfinished transfer makes curl close its connection rather than reuse it.
  if (m_attached) curl_multi_remove_handle(m_multi, m_easy);
  m_attached = false;
  curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(m_header_list);
  m_header_list = nullptr;
  m_shared->give_back(m_easy, m_multi);
  m_easy = nullptr;
  m_multi = nullptr;
}

// ---- response -------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() {
  if (m_transfer) m_transfer->drain_or_close();
}

std::uint16_t Response::status() const { return m_transfer->status; }
const std::string& Response::url() const { return m_transfer->url(); }
const std::vector<std::pair<std::string, std::string>>& Response::headers() const { return m_transfer->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : m_transfer->headers)
    if (equals_ascii_nocase(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return n;
}

Result<std::string_view> Response::next_chunk() { return m_transfer->next_chunk(); }

Result<std::string> Response::read_all() {
  std::string out;
  if (auto length = content_length(); length && *length < (64u << 20)) out.reserve(*length);
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) return out;
    out.append(*chunk);
  }
}

// ---- client ---------------------------------------------------------------------------

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->share = curl_share_init();
  if (!shared->share) return fail(AppError::other("client HTTP : builder error"));
  auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  };
  auto unlock = [](CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  };
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, +lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, +unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK)
      return fail(AppError::other("client HTTP : builder error"));
  }
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->m_shared = std::move(shared);
  return client;
}

std::expected<Response, HttpError> HttpClient::send(Request request) {
  if (request.fault())
    return std::unexpected(
        HttpError{HttpError::Kind::Invalid, TransportFailure::Builder, *request.fault(), request.shown_url()});
  bool credentials = false;
  for (const Header& h : request.headers())
    if (h.sensitive == Sensitive::Yes || equals_ascii_nocase(h.name, "Authorization")) credentials = true;
  if (credentials && request.m_scheme != "https" && !is_loopback_host(request.m_host))
    return std::unexpected(HttpError{HttpError::Kind::Invalid, TransportFailure::Builder,
                                     "credentials are only sent over https or to a loopback address",
                                     request.shown_url()});
  if (request.m_body_kind == Request::BodyKind::Stream && !request.m_source)
    return std::unexpected(
        HttpError{HttpError::Kind::Invalid, TransportFailure::Builder, "missing body source", request.shown_url()});

  auto transfer = std::make_unique<Transfer>(m_shared, std::move(request));
  if (auto error = transfer->start()) return std::unexpected(*error);
  if (auto error = transfer->wait_for_head()) return std::unexpected(*error);
  return Response(std::move(transfer));
}

} // namespace lodera::http
