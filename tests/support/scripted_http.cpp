/*
 * Speaks HTTP/1.1 over raw sockets. The reply builders turn a status, headers and body into exact
 * bytes, and the connection loop reads a request, asks the handler for a reply, records the
 * request and sends those bytes, then goes on with the next request on the same connection. The
 * mutex guards the recorded requests alone and is not held while the handler runs, so a handler
 * may call requests(); the request it is answering is not in that list yet.
 */
#include "scripted_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/fd_io.hpp"
#include "core/text.hpp"

namespace lodera::testing {
namespace {

// `body_size` is the size before framing and is written just for ContentLength. An empty reason
// drops the space before it too, giving "HTTP/1.1 200".
std::string head_of(int status, std::string_view reason,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::size_t body_size,
                    ScriptedHttp::Framing framing) {
  std::string out = "HTTP/1.1 " + std::to_string(status);
  if (!reason.empty()) out += " " + std::string(reason);
  out += "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (framing == ScriptedHttp::Framing::ContentLength) out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (framing == ScriptedHttp::Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
  if (framing == ScriptedHttp::Framing::CloseDelimited) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Chunk sizes are in hex and count the piece without its line ends. A 10-byte body becomes a chunk
// of 7, a chunk of 3 and the closing "0" chunk; an empty body is the closing chunk alone.
std::string framed_body(std::string_view body, ScriptedHttp::Framing framing) {
  if (framing != ScriptedHttp::Framing::Chunked) return std::string(body);
  std::string out;
  // Several small chunks, so readers see the body arrive in pieces.
  for (std::size_t i = 0; i < body.size(); i += 7) {
    std::string_view piece = body.substr(i, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

} // namespace

std::optional<std::string> ScriptedHttp::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equals_ascii_nocase(k, name)) return v;
  return std::nullopt;
}

ScriptedHttp::Reply ScriptedHttp::Reply::make(int status, std::string_view reason,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              std::string_view body, Framing framing) {
  Reply reply;
  reply.bytes = head_of(status, reason, headers, body.size(), framing) + framed_body(body, framing);
  // Without a length or chunks, the client learns where the body ends from the close.
  reply.close_after = framing == Framing::CloseDelimited;
  return reply;
}

ScriptedHttp::Reply ScriptedHttp::Reply::cut(int status, std::string_view reason,
                                             std::vector<std::pair<std::string, std::string>> headers,
                                             std::string_view body, std::size_t keep, Framing framing) {
  Reply reply;
  std::string head = head_of(status, reason, headers, body.size(), framing);
  std::string framed = framed_body(body, framing);
  // The head still announces the whole body, so the client can notice the loss. `keep` counts
  // framed bytes: with chunks, keeping 5 of a body "abcdefg" sends "7\r\nab". A `keep` beyond the
  // end sends everything and still closes.
  reply.bytes = head + framed.substr(0, std::min(keep, framed.size()));
  reply.close_after = true;
  return reply;
}

ScriptedHttp::ScriptedHttp(Handler handler) : m_handler(std::move(handler)) {}

// Members go in reverse order, so `m_server`, declared last, is destroyed before the handler,
// mutex and records that its connections use.
ScriptedHttp::~ScriptedHttp() = default;

std::string ScriptedHttp::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<ScriptedHttp::Request> ScriptedHttp::requests() const {
  std::lock_guard guard(m_mutex);
  return m_requests;
}

void ScriptedHttp::hold(int fd) {
  // Reads and drops whatever comes, until the peer closes or the server stops.
  char sink[4096];
  while (!m_server.stopping()) {
    // The 50 ms limit lets the loop look at stopping() again when the peer is silent. recv is
    // called once there is something to read, and 0 or less from it means the peer closed or
    // failed.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

void ScriptedHttp::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  // Returns false on a close or an error, which ends the connection even in the middle of a
  // request.
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t end;
    // Bytes already received beyond the last request stay in `buffer`, so a second request sent
    // along with the first is served without waiting for more input.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) goto done;
    {
      Request request;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      // Splits at the first and the last space: in "GET /a HTTP/1.1" they are at 3 and 6, so the
      // target is the 2 characters from 4, "/a".
      std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
      request.method = line.substr(0, s1);
      request.target = line.substr(s1 + 1, s2 - s1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        // The head was cut before its blank line, so the last header has no line end and runs to
        // the end of `head`.
        if (next == std::string::npos) next = head.size();
        std::string h = head.substr(pos, next - pos);
        std::size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          request.headers.emplace_back(h.substr(0, colon), value);
        }
        pos = next + 2;
      }
      std::size_t length = 0;
      // A request without Content-Length is taken to have no body.
      if (auto cl = request.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
      while (buffer.size() < length)
        if (!fill()) goto done;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      Reply reply = m_handler(request);
      {
        // Recorded before anything is sent, so a test that has received the answer finds its
        // request in requests().
        std::lock_guard guard(m_mutex);
        m_requests.push_back(request);
      }
      if (!send_all(fd, reply.bytes)) goto done;
      if (reply.between) reply.between();
      for (const auto& [pause, piece] : reply.trickle) {
        // A wait() that returns false, or a failed send, drops the remaining pieces and ends the
        // connection.
        if (!m_server.wait(pause) || !send_all(fd, piece)) goto done;
      }
      if (reply.hang) {
        hold(fd);
        goto done;
      }
      if (reply.close_after) goto done;
    }
  }
// The descriptor is not closed here; it belongs to the caller, and returning is what ends the
// connection for `close_after`.
done:;
}

} // namespace lodera::testing
