/*
 * Runs a small HTTP/1.1 server on loopback, a scriptable fake service on top of it, and a plain
 * GET client; both ends read their input through take_head and read_more. An accept thread starts
 * one thread per connection, which loops in serve: parse the head, wait for the body, call the
 * handler, write the reply. FakeService's handler therefore runs on several threads at once, and a
 * mutex covers its token, scripts, approval and recorded requests. Teardown joins the server's
 * threads before the state they use is destroyed.
 */
#include "fake_service.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd_io.hpp"
#include "core/text.hpp"

namespace lodera::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Limits one wait for more bytes, not a whole request: read_more starts a new deadline on each
// call, so a slow peer that keeps sending is not cut off.
constexpr auto kIdleLimit = std::chrono::seconds(10);
constexpr std::string_view kEndpoint = "/api/drive/desktop";
constexpr std::string_view kPairingPage = "/fr/device";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string_view reason(int status) {
  switch (status) {
  case 200: return "OK";
  case 201: return "Created";
  case 204: return "No Content";
  case 207: return "Multi-Status";
  case 302: return "Found";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 415: return "Unsupported Media Type";
  case 500: return "Internal Server Error";
  case 503: return "Service Unavailable";
  default: return "Status";
  }
}

// Reads more bytes into `buffer`, waiting in short slices so a stop is seen quickly.
// false at the end of the stream, on an error, on a stop or after the idle limit.
bool read_more(int fd, std::string& buffer, const std::atomic<bool>* stopping) {
  auto deadline = Clock::now() + kIdleLimit;
  while (Clock::now() < deadline) {
    if (stopping && stopping->load()) return false;
    pollfd pfd{fd, POLLIN, 0};
    // The 100 ms slice bounds how long a set stop flag goes unnoticed. A slice without data, or
    // one interrupted by a signal, goes round again until the deadline.
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char chunk[16384];
    auto got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  return false;
}

struct Head {
  std::string raw; // the bytes up to and including the blank line
  std::string start_line;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Parses the head up to the blank line; `buffer` keeps what follows it.
std::optional<Head> take_head(int fd, std::string& buffer, const std::atomic<bool>* stopping) {
  std::size_t end;
  // One read may bring part of a head, or a head with some body behind it, so the search is
  // repeated over the whole buffer after each read. A head still unfinished beyond 1 MiB (1 << 20
  // bytes) is given up, which keeps an endless one from filling memory.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 1 << 20 || !read_more(fd, buffer, stopping)) return std::nullopt;
  }
  std::string_view head(buffer.data(), end);
  Head out;
  out.raw = buffer.substr(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  out.start_line = std::string(head.substr(0, line_end));
  // The view stops before the blank line, so the last header has no "\r\n" after it: line_end
  // becomes npos there, the line runs to the end of the view and the loop ends. With no headers at
  // all, the first search already gives npos and the loop is skipped. A line without a colon is
  // dropped.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Must come after the parsing, because `head` and the lines cut from it are views into this
  // buffer. What remains is the start of the body or of the next request on the connection.
  buffer.erase(0, end + 4);
  return out;
}

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ascii_nocase(key, name)) return value;
  }
  return std::nullopt;
}

// A form value: "+" is a blank, then "%XX" is decoded.
std::string form_decode(std::string_view text) {
  // The order matters: replacing "+" after decoding would also turn an encoded plus into a blank.
  // As it stands, "a+b%2Bc" becomes "a b+c".
  std::string plus_as_blank(text);
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');
  return percent_decode(plus_as_blank);
}

// Splits at "&", then at the first "=" of each piece: "/x?port=4000&state=a%3Db" gives port "4000"
// and state "a=b". A piece without "=" is ignored, and for a repeated name the last value wins.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) out[form_decode(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

} // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  // Going through unsigned char keeps bytes above 127 positive, so each gives two hex digits: "é"
  // in UTF-8 becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> ServiceRequest::header(std::string_view name) const { return find_header(headers, name); }

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(RequestHandler handler,
                                                                                  std::uint16_t port) {
  // The constructor is private, which rules out std::make_unique. From here on the destructor
  // cleans up whatever has been set when a later step fails.
  std::unique_ptr<LoopbackServer> server(new LoopbackServer());
  server->m_handler = std::move(handler);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + system_text(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    // Taken before close, which may overwrite errno.
    std::string why = system_text(errno);
    ::close(fd);
    return std::unexpected("bind 127.0.0.1: " + why);
  }
  // With port 0 the system picks the port during bind, so the real number has to be read back from
  // the socket.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Stored before the pipe is made, so that if pipe2 fails the destructor closes the listening
  // socket.
  server->m_listen_fd = fd;
  server->m_port = ntohs(address.sin_port);
  if (::pipe2(server->m_wake, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  // Started last, since the thread uses the handler, the listening socket and the pipe at once.
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins the thread before the object goes.
  server->m_acceptor = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

LoopbackServer::~LoopbackServer() {
  // The flag is set before the wake byte is written, and the acceptor is joined before the
  // connections are touched: after that join no new descriptor or thread can be added to the
  // lists.
  m_stopping = true;
  if (m_wake[1] >= 0) {
    [[maybe_unused]] auto written = ::write(m_wake[1], "x", 1);
  }
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard guard(m_mutex);
    // Shutting the sockets down wakes threads blocked in a receive or a send. They are not closed
    // here, because each connection's thread closes its own descriptor at the end of serve.
    for (int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
    connections.swap(m_connections);
  }
  // Joined without the mutex: serve takes it to remove its descriptor, so holding it here would
  // deadlock.
  for (auto& thread : connections) thread.join();
  if (m_listen_fd >= 0) ::close(m_listen_fd);
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LoopbackServer::base_url() const { return fmt::format("http://127.0.0.1:{}", m_port); }

void LoopbackServer::accept_loop() {
  while (!m_stopping) {
    pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // No time-out, so an idle server sleeps until a client connects or the destructor writes to
    // the pipe. That byte is not read back, so the pipe stays readable.
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || m_stopping || (fds[1].revents & POLLIN)) break;
    int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Descriptor and thread are recorded under one lock, which also holds back a connection that
    // ends at once: its removal in serve waits until both entries exist. Finished threads stay in
    // the list until the destructor joins them.
    std::lock_guard guard(m_mutex);
    m_open_fds.push_back(fd);
    m_connections.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // Lives as long as the connection, not the request: bytes read beyond one request are the
  // beginning of the next one.
  std::string buffer;
  while (!m_stopping) {
    auto head = take_head(fd, buffer, &m_stopping);
    if (!head) break;
    ServiceRequest request;
    auto first_space = head->start_line.find(' ');
    auto second_space = head->start_line.find(' ', first_space + 1);
    request.method = head->start_line.substr(0, first_space);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/x".
    request.target = head->start_line.substr(first_space + 1, second_space - first_space - 1);
    request.headers = std::move(head->headers);
    // Without a Content-Length the body counts as empty, and bytes after the head are taken as the
    // next request.
    std::size_t length = 0;
    if (auto announced = request.header("Content-Length")) length = std::stoull(*announced);
    bool complete = true;
    while (buffer.size() < length) {
      if (!read_more(fd, buffer, &m_stopping)) {
        complete = false;
        break;
      }
    }
    if (!complete) break;
    request.body = buffer.substr(0, length);
    request.raw = std::move(head->raw) + request.body;
    buffer.erase(0, length);

    RawReply reply = m_handler(request);
    // The handler has already run, so the request is recorded although the client sees the
    // connection close without an answer.
    if (reply.cut == Cut::BeforeAnswer) break;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // Gives the full size even when the body is about to be cut, which lets the client notice the
    // loss: a 9-byte body is announced as 9 and 4 bytes follow.
    out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
    if (reply.cut == Cut::DuringBody) {
      out += reply.body.substr(0, reply.body.size() / 2);
      send_all(fd, out);
      break;
    }
    out += reply.body;
    if (!send_all(fd, out)) break;
    auto connection = request.header("Connection");
    if (connection && equals_ascii_nocase(*connection, "close")) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Removing and closing happen under the lock. Were the descriptor closed earlier, the system
  // could give its number to a new connection, and the erase would then drop that one from the
  // list too.
  std::lock_guard guard(m_mutex);
  std::erase(m_open_fds, fd);
  ::close(fd);
}

std::expected<std::unique_ptr<FakeService>, std::string> FakeService::start(std::string token, std::uint16_t port) {
  std::unique_ptr<FakeService> service(new FakeService());
  // Set before the server starts, because a request may arrive as soon as it listens.
  service->m_token = std::move(token);
  auto server = LoopbackServer::start(
      [raw = service.get()](const ServiceRequest& request) { return raw->handle(request); }, port);
  if (!server) return std::unexpected(server.error());
  service->m_server = std::move(*server);
  return service;
}

// Stops the server first: its threads call back into this object.
FakeService::~FakeService() { m_server.reset(); }

std::string FakeService::base_url() const { return m_server->base_url(); }

void FakeService::script(const std::string& action, ActionScript script) {
  std::lock_guard guard(m_mutex);
  m_scripts[action] = std::move(script);
}

void FakeService::clear_scripts() {
  std::lock_guard guard(m_mutex);
  m_scripts.clear();
}

void FakeService::set_token(std::string token) {
  std::lock_guard guard(m_mutex);
  m_token = std::move(token);
}

std::vector<ServiceRequest> FakeService::requests() const {
  std::lock_guard guard(m_mutex);
  return m_requests;
}

std::vector<std::string> FakeService::bodies() const {
  std::lock_guard guard(m_mutex);
  std::vector<std::string> out;
  for (const auto& request : m_requests) out.push_back(request.body);
  return out;
}

void FakeService::approve_pairing(PairingApproval approval) {
  std::lock_guard guard(m_mutex);
  m_approval = std::move(approval);
}

std::vector<ServiceRequest> FakeService::pairing_requests() const {
  std::lock_guard guard(m_mutex);
  return m_pairing_requests;
}

RawReply FakeService::handle(const ServiceRequest& request) {
  std::string_view path(request.target);
  // Compares the path without its query, as the pairing page is called with parameters. Without a
  // "?" the position is npos and the whole target remains.
  path = path.substr(0, path.find('?'));
  if (path == kEndpoint) return handle_endpoint(request);
  if (path == kPairingPage) return handle_pairing(request);
  return RawReply{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "introuvable"};
}

RawReply FakeService::handle_endpoint(const ServiceRequest& incoming) {
  ServiceRequest request = incoming;
  // With exceptions off, malformed JSON yields a discarded value, which is not an object; the
  // action then stays empty and the request is refused further down.
  auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  if (parsed.is_object() && parsed.contains("action") && parsed["action"].is_string()) {
    request.action = parsed["action"].get<std::string>();
  }
  std::string token;
  std::optional<ActionScript> script;
  {
    std::lock_guard guard(m_mutex);
    // Recorded before the checks, so refused requests appear in requests() as well. Token and
    // script are copied under the same lock, so a change made by the test meanwhile does not
    // affect this answer.
    m_requests.push_back(request);
    token = m_token;
    auto it = m_scripts.find(request.action);
    if (it != m_scripts.end()) script = it->second;
  }
  auto refuse = [](std::uint16_t status, std::string_view why) {
    return RawReply{status, {{"Content-Type", "application/json"}}, nlohmann::json{{"error", why}}.dump()};
  };
  if (request.method != "POST") return refuse(405, "method");
  // A missing header is an empty optional, which differs from any string, so it is refused like a
  // wrong token.
  if (request.header("Authorization") != "Bearer " + token) return refuse(401, "token");
  auto type = request.header("Content-Type");
  if (!type || !type->starts_with("application/json")) return refuse(415, "content type");
  if (request.header("User-Agent") != kUserAgent) return refuse(400, "user agent");
  if (request.action.empty()) return refuse(400, "action");
  // Comes after the checks, so a script cannot hide a bad token or content type, but before the
  // default answers, so an action unknown to them can be scripted.
  if (script) return RawReply{script->status, {{"Content-Type", script->content_type}}, script->body, script->cut};
  std::string answer = default_answer(request.action, request);
  if (answer.empty()) return refuse(400, "unknown action");
  return RawReply{200, {{"Content-Type", "application/json"}}, answer};
}

std::string FakeService::default_answer(const std::string& action, const ServiceRequest& request) const {
  // The parsed body is an object here: handle_endpoint refuses an empty action, and it takes one
  // from an object alone. text_of depends on that when it looks up keys, and gives an empty string
  // for a missing or non-string value.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  auto text_of = [&](const char* key) {
    return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
  };
  if (action == "space") return R"({"id":"org-fake-01","name":"Famille Martin","kind":"family"})";
  if (action == "processing") {
    return R"({"processing":[{"id":"p1","name":"facture.pdf","bytes":48213,"stage":"ocr","since":1765000000}]})";
  }
  if (action == "storage") return R"({"usedBytes":1048576,"quotaBytes":10737418240})";
  if (action == "devices") {
    return R"({"devices":[{"id":"dev-1","label":"Poste de travail","createdAt":1765000000,)"
           R"("lastUsedAt":1765100000,"revokedAt":null,"current":true}]})";
  }
  if (action == "revokeDevice" || action == "revokeLink") return "{}";
  if (action == "guides") {
    return R"({"guides":[{"slug":"bien-demarrer","title":"Bien démarrer","subtitle":null,"category":"essentiel"}]})";
  }
  if (action == "guide") {
    nlohmann::json guide = {{"slug", text_of("slug")},
                            {"title", "Bien démarrer"},
                            {"subtitle", nullptr},
                            {"content", "Rangez vos papiers dans le coffre."}};
    return guide.dump();
  }
  if (action == "share") {
    std::string path = text_of("path");
    // Keeps what follows the last slash: "a/b/c.pdf" gives "c.pdf", and a path without a slash is
    // kept whole.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    return nlohmann::json{{"url", base_url() + "/s/partage-1"}, {"filename", name}}.dump();
  }
  if (action == "links") return R"({"links":[]})";
  // The empty string means an unknown action; handle_endpoint turns it into a 400.
  return {};
}

RawReply FakeService::handle_pairing(const ServiceRequest& request) {
  std::optional<PairingApproval> approval;
  {
    std::lock_guard guard(m_mutex);
    m_pairing_requests.push_back(request);
    approval = m_approval;
  }
  std::vector<std::pair<std::string, std::string>> html = {{"Content-Type", "text/html; charset=utf-8"}};
  if (request.method != "GET") return RawReply{405, html, "méthode"};
  auto query = query_of(request.target);
  std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Appairage</title><p>Approuvez cet appareil.</p>";
  // The lookup creates an empty entry for a missing port, so a visit without one gets the waiting
  // page. The approval is not used up: later visits redirect as well.
  if (!approval || query["port"].empty()) return RawReply{200, html, page};
  std::string callback =
      fmt::format("http://127.0.0.1:{}/?token={}&state={}", query["port"], percent_encode(approval->token),
                  percent_encode(approval->state ? *approval->state : query["state"]));
  if (approval->username) callback += "&username=" + percent_encode(*approval->username);
  if (approval->org) callback += "&org=" + percent_encode(*approval->org);
  RawReply reply{302, html, page};
  reply.headers.emplace_back("Location", callback);
  return reply;
}

std::expected<SimpleResponse, std::string> loopback_get(const std::string& url, int redirects) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::unexpected("only http:// addresses: " + url);
  std::string_view rest = std::string_view(url).substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  std::string host(authority.substr(0, colon));
  int port = colon == std::string_view::npos ? 80 : std::stoi(std::string(authority.substr(colon + 1)));
  // Checked on every hop, since redirections come back through this function. "localhost" is
  // accepted without a lookup: the connection goes to the IPv4 loopback address either way.
  if (host != "127.0.0.1" && host != "localhost") return std::unexpected("not a loopback address: " + url);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::string why = system_text(errno);
    ::close(fd);
    return std::unexpected("connect: " + why);
  }
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, authority);
  send_all(fd, request);
  std::string buffer;
  auto head = take_head(fd, buffer, nullptr);
  if (!head) {
    ::close(fd);
    return std::unexpected(std::string("no answer from ") + url);
  }
  SimpleResponse response;
  response.final_url = url;
  response.headers = head->headers;
  auto space = head->start_line.find(' ');
  // In "HTTP/1.1 302 Found" the first space is at 8, so the three characters from 9 are the
  // status.
  response.status = std::stoi(head->start_line.substr(space + 1, 3));
  auto announced = find_header(head->headers, "Content-Length");
  // Without an announced length npos serves as "no limit", and reading goes on until the server
  // closes or the idle limit passes. A body that ends early is returned as far as it came, without
  // an error.
  std::size_t length = announced ? std::stoull(*announced) : std::string::npos;
  while (buffer.size() < length && read_more(fd, buffer, nullptr)) {
  }
  ::close(fd);
  response.body = length == std::string::npos ? buffer : buffer.substr(0, length);
  if (response.status >= 300 && response.status < 400 && redirects > 0) {
    if (auto location = find_header(head->headers, "Location")) return loopback_get(*location, redirects - 1);
  }
  return response;
}

} // namespace lodera::testing
