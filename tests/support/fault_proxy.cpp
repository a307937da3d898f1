/*
 * Relays HTTP/1.1 exchanges between one client connection and a server on the loopback address,
 * and bends them where a rule says so. For a request, serve reads the head, has choose pick at
 * most one rule, records the request, and then either answers itself or forwards it and passes the
 * answer back. Bodies are streamed in pieces, and the answer's body is taken out of its framing
 * and framed again, so that a rule can cut, slow or interrupt it at an exact byte. Rules and
 * recorded requests are shared between connection threads under m_mutex; sockets and buffers
 * belong to a single serve call.
 */
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/fd_io.hpp"
#include "core/text.hpp"

namespace lodera::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One side of a relayed exchange: a socket and the bytes read from it but not yet used.
struct Peer {
  // -1 means not connected; serve tests for it before it reuses, opens or closes the server's
  // socket.
  int fd = -1;
  std::string buffer;

  // Blocks until bytes arrive. An orderly end of stream and a read error both give false, so
  // callers treat them alike.
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Up to the blank line that ends a head; none when the peer closes first.
  std::optional<std::string> head() {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string out = buffer.substr(0, end);
    // Drops the head and its four-byte end mark. What was read beyond it stays buffered: it is the
    // start of the body or the next head.
    buffer.erase(0, end + 4);
    return out;
  }
  // Used for chunk sizes and trailers, which end in a single CRLF. The line comes back without it,
  // so an empty string is a blank line and not a failure.
  std::optional<std::string> line() {
    std::size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    std::string out = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return out;
  }
  // At most `most` bytes, reading when nothing is buffered; empty at the end of the stream.
  std::string some(std::size_t most) {
    // Buffered bytes go first, without touching the socket, so the result may be shorter than
    // asked for even if more is on its way.
    if (buffer.empty() && !fill()) return {};
    std::string out = buffer.substr(0, most);
    buffer.erase(0, out.size());
    return out;
  }
};

// A missing header and an empty one both give an empty string.
std::string first_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equals_ascii_nocase(k, name)) return v;
  return {};
}

// The start line and the headers of a head.
std::pair<std::string, Headers> split_head(std::string_view head) {
  Headers headers;
  std::size_t line_end = head.find("\r\n");
  std::string start(head.substr(0, line_end));
  // A head with a start line alone has no CRLF left, since Peer::head cut off the blank line;
  // starting at its end skips the loop.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    // The last header has no CRLF after it either, so it runs to the end of the head.
    if (next == std::string_view::npos) next = head.size();
    std::string_view h = head.substr(pos, next - pos);
    std::size_t colon = h.find(':');
    if (colon != std::string_view::npos)
      headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim_white_space(h.substr(colon + 1))));
    pos = next + 2;
  }
  return {start, headers};
}

// The reverse of split_head, with the blank line put back. Spacing around values comes out
// uniform, and lines that had no colon are gone.
std::string join_head(std::string_view start, const Headers& headers) {
  std::string out(start);
  out += "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

// The root "/" keeps its only slash.
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small pieces go out at once instead of waiting for earlier ones to be acknowledged, as head
  // and body are sent separately.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A kept-alive connection the server has closed meanwhile reads as ready (its end of
// stream): the next request needs a fresh one.
bool closed_by_peer(int fd) {
  // The zero timeout makes this a look, not a wait. It is meant for an idle connection between two
  // exchanges, where nothing should be readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// How the end of an answer's body is found: there is none, by counting, by the zero-size chunk, or
// by the connection's end.
enum class Framing { None, Length, Chunked, UntilClose };

} // namespace

std::optional<std::string> FaultProxy::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equals_ascii_nocase(k, name)) return v;
  return std::nullopt;
}

FaultProxy::Match FaultProxy::on(std::string method, std::string path) {
  // The rule's path is trimmed once, when the matcher is built, and the request's at each call.
  return [method = std::move(method), path = without_trailing_slash(std::move(path))](const Request& r) {
    return (method.empty() || r.method == method) && without_trailing_slash(r.path) == path;
  };
}

FaultProxy::FaultProxy(int upstream_port) : m_upstream_port(upstream_port) {}

FaultProxy::~FaultProxy() = default;

std::string FaultProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FaultProxy::add(Rule rule) {
  std::lock_guard guard(m_mutex);
  m_rules.push_back({std::move(rule), 0});
}

std::vector<FaultProxy::Request> FaultProxy::requests() const {
  std::lock_guard guard(m_mutex);
  return m_requests;
}

std::vector<FaultProxy::Request> FaultProxy::requests(std::string_view method, std::string_view path) const {
  auto match = on(std::string(method), std::string(path));
  std::vector<Request> out;
  // requests() hands out a copy, so the lock is free while matching, and the elements can be moved
  // from.
  for (auto& r : requests())
    if (match(r)) out.push_back(std::move(r));
  return out;
}

void FaultProxy::clear_requests() {
  std::lock_guard guard(m_mutex);
  m_requests.clear();
}

// Returns a copy so that serve runs the hooks without m_mutex: a hook may call add or requests on
// this proxy. The match functions do run under the lock and must not call back into it.
std::optional<FaultProxy::Rule> FaultProxy::choose(const Request& request) {
  std::lock_guard guard(m_mutex);
  for (auto& slot : m_rules) {
    const Rule& rule = slot.rule;
    // With times = 1 the first match raises used to 1, and the next matching request passes on to
    // later rules. A rule without a match function never applies.
    if ((rule.times != 0 && slot.used >= rule.times) || !rule.match || !rule.match(request)) continue;
    ++slot.used;
    ++m_applied;
    return rule;
  }
  return std::nullopt;
}

// Handles the requests of one connection in turn, until either side ends it or a rule cuts it.
// Closes the server's socket on the way out, but leaves client_fd to the caller.
void FaultProxy::serve(int client_fd) {
  Peer client{client_fd, {}};
  Peer server;
  const std::string upstream_host = "127.0.0.1:" + std::to_string(m_upstream_port);
  const std::string own_host = "127.0.0.1:" + std::to_string(port());

  auto drop_server = [&] {
    if (server.fd >= 0) m_server.close(server.fd);
    // The buffer goes too: bytes left from the old connection would otherwise be read as the start
    // of the next answer.
    server = Peer{};
  };
  auto pause = [&](std::chrono::milliseconds length) { return m_server.wait(length); };

  for (;;) {
    auto head = client.head();
    if (!head) break;
    auto [start, headers] = split_head(*head);
    Request request;
    {
      // For "PUT /a.txt HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from 4. A line with fewer than two spaces ends the connection.
      std::size_t s1 = start.find(' '), s2 = start.rfind(' ');
      if (s1 == std::string::npos || s2 <= s1) break;
      request.method = start.substr(0, s1);
      request.target = start.substr(s1 + 1, s2 - s1 - 1);
      // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
      request.path = percent_decode(std::string_view(request.target).substr(0, request.target.find('?')));
      // Copied before Host and Destination are rewritten below: tests see what the client sent.
      request.headers = headers;
    }
    // Request bodies come with a length here (the program's client never chunks them).
    if (!first_header(headers, "Transfer-Encoding").empty()) {
      (void)send_all(client.fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    // Without the header this parses an empty string and gives 0, meaning no body.
    std::uint64_t length = std::strtoull(first_header(headers, "Content-Length").c_str(), nullptr, 10);
    const bool client_closes = equals_ascii_nocase(first_header(headers, "Connection"), "close");

    auto chosen = choose(request);
    request.forwarded = !(chosen && chosen->answer);
    {
      std::lock_guard guard(m_mutex);
      // Recorded before the hook and the delay, so a hook finds its own request in requests().
      m_requests.push_back(request);
    }
    if (chosen && chosen->hook) chosen->hook(request);
    if (chosen && chosen->delay.count() > 0 && !pause(chosen->delay)) break;

    if (chosen && chosen->answer) {
      // The body must be read off although nobody wants it: on a kept-alive connection its bytes
      // would be taken for the next request's head.
      for (std::uint64_t left = length; left > 0;) {
        std::string piece = client.some(static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536)));
        if (piece.empty()) goto done;
        left -= piece.size();
      }
      char status[96];
      std::snprintf(status, sizeof status, "HTTP/1.1 %d Fault\r\nContent-Length: 0\r\n\r\n", *chosen->answer);
      if (!send_all(client.fd, status) || client_closes) break;
      continue;
    }

    // The server must see itself addressed, in Host and in a MOVE's Destination alike.
    for (auto& [k, v] : headers) {
      if (equals_ascii_nocase(k, "Host")) v = upstream_host;
      if (equals_ascii_nocase(k, "Destination"))
        if (auto at = v.find(own_host); at != std::string::npos) v.replace(at, own_host.size(), upstream_host);
    }
    // Looked at before sending, because a failed send ends the client's connection too, with no
    // second try.
    if (server.fd >= 0 && closed_by_peer(server.fd)) drop_server();
    if (server.fd < 0) {
      server.fd = connect_loopback(m_upstream_port);
      if (server.fd < 0) {
        (void)send_all(client.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      m_server.track(server.fd);
    }
    if (!send_all(server.fd, join_head(start, headers))) break;
    {
      // A copy of its own, emptied by std::exchange when it runs, so it runs once per request.
      auto request_hook = chosen ? chosen->during_request : nullptr;
      for (std::uint64_t left = length, forwarded = 0;;) {
        // Tested before the check for the end, so a hook set at exactly the body's length still
        // runs. One set beyond it does not.
        if (request_hook && forwarded >= chosen->during_request_after) std::exchange(request_hook, nullptr)();
        if (left == 0) break;
        std::uint64_t most = std::min<std::uint64_t>(left, 65536);
        // Ends the piece at the hook's byte: with the hook at 10 and a body of 25, at most 10
        // bytes go first. The result is never 0, as a hook still waiting has bytes ahead of it.
        if (request_hook) most = std::min<std::uint64_t>(most, chosen->during_request_after - forwarded);
        std::string piece = client.some(static_cast<std::size_t>(most));
        if (piece.empty() || !send_all(server.fd, piece)) goto done;
        left -= piece.size();
        forwarded += piece.size();
      }
    }

    // The answer: interim ones pass through as they are.
    std::string answer_start;
    Headers answer_headers;
    int status = 0;
    for (;;) {
      auto answer = server.head();
      if (!answer) goto done;
      std::tie(answer_start, answer_headers) = split_head(*answer);
      std::size_t space = answer_start.find(' ');
      status = space == std::string::npos ? 0 : std::atoi(answer_start.c_str() + space + 1);
      // A status line without a readable number counts as final, or the loop would wait for
      // another head.
      if (status >= 200 || status == 0) break;
      if (!send_all(client.fd, *answer + "\r\n\r\n")) goto done;
    }

    // The order matters: answers to HEAD, and 204 and 304, have no body even when they state a
    // length, and chunked coding outranks Content-Length.
    Framing framing = Framing::UntilClose;
    std::uint64_t body_length = 0;
    if (request.method == "HEAD" || status == 204 || status == 304)
      framing = Framing::None;
    else if (ascii_lower(first_header(answer_headers, "Transfer-Encoding")).find("chunked") != std::string::npos)
      framing = Framing::Chunked;
    else if (auto cl = first_header(answer_headers, "Content-Length"); !cl.empty()) {
      framing = Framing::Length;
      body_length = std::strtoull(cl.c_str(), nullptr, 10);
    }
    // Settled, like the framing, before edit_answer can change the headers: the connection to the
    // server follows what the server said.
    const bool server_closes =
        framing == Framing::UntilClose || equals_ascii_nocase(first_header(answer_headers, "Connection"), "close");

    if (chosen && chosen->edit_answer) chosen->edit_answer(answer_headers);
    const bool cut = chosen && chosen->cut_after && framing != Framing::None;
    Framing out_framing = framing;
    // Without its framing headers the answer ends where the connection does, so the client can't
    // tell the cut from a normal end. With keep_length the head still promises the full body.
    if (cut && !chosen->keep_length) {
      std::erase_if(answer_headers, [](const auto& h) {
        return equals_ascii_nocase(h.first, "Content-Length") || equals_ascii_nocase(h.first, "Transfer-Encoding") ||
               equals_ascii_nocase(h.first, "Connection");
      });
      answer_headers.emplace_back("Connection", "close");
      out_framing = Framing::UntilClose;
    }
    if (!send_all(client.fd, join_head(answer_start, answer_headers))) break;

    // The body, decoded piece by piece and framed again as it goes out.
    std::uint64_t left = body_length;
    bool last_chunk_read = false;
    // True with an empty piece means that the body is complete.
    auto next_piece = [&](std::string& piece) -> bool { // false on a broken stream
      piece.clear();
      switch (framing) {
      case Framing::None: return true;
      case Framing::Length:
        // Reading on here would block: a kept-alive server sends nothing more until the next
        // request.
        if (left == 0) return true;
        piece = server.some(static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536)));
        left -= piece.size();
        return !piece.empty();
      // The end of the stream is the regular end of such a body, so it is no failure.
      case Framing::UntilClose: piece = server.some(65536); return true;
      case Framing::Chunked: {
        if (last_chunk_read) return true;
        auto size_line = server.line();
        if (!size_line) return false;
        // Sizes are hexadecimal, and parsing stops at a chunk extension: "1a;x=1" gives 26.
        std::uint64_t size = std::strtoull(size_line->c_str(), nullptr, 16);
        if (size == 0) {
          last_chunk_read = true;
          for (;;) { // trailers, up to their blank line
            auto trailer = server.line();
            if (!trailer) return false;
            if (trailer->empty()) return true;
          }
        }
        // Waits for the whole chunk and its CRLF: for size 5, 7 bytes are buffered, 5 handed on
        // and 7 erased.
        while (server.buffer.size() < size + 2)
          if (!server.fill()) return false;
        piece = server.buffer.substr(0, size);
        server.buffer.erase(0, size + 2);
        return true;
      }
      }
      return false;
    };
    // Must not be given empty bytes when chunked, since a chunk of size 0 would end the body;
    // deliver returns before that.
    auto emit = [&](std::string_view bytes) {
      if (out_framing != Framing::Chunked) return send_all(client.fd, bytes);
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      return send_all(client.fd, std::string(size) + std::string(bytes) + "\r\n");
    };

    // Sends bytes of the body: in trickles when asked, stopping for the answer's hook at
    // its byte.
    std::uint64_t sent = 0;
    auto answer_hook = chosen ? chosen->during_answer : nullptr;
    const std::size_t trickle = chosen ? chosen->trickle_bytes : 0;
    // With trickle_bytes 4, the hook at 10 and a piece of 12, it sends 4, 4 and 2, runs the hook,
    // then sends the last 2. The count in sent carries on across pieces.
    auto deliver = [&](std::string_view bytes) {
      for (;;) {
        if (answer_hook && sent >= chosen->during_answer_after) std::exchange(answer_hook, nullptr)();
        if (bytes.empty()) return true;
        std::uint64_t n = bytes.size();
        if (trickle > 0) n = std::min<std::uint64_t>(n, trickle);
        if (answer_hook) n = std::min<std::uint64_t>(n, chosen->during_answer_after - sent);
        // The pause comes before each trickled piece, the first one included.
        if (trickle > 0 && !pause(chosen->trickle_every)) return false;
        if (!emit(bytes.substr(0, static_cast<std::size_t>(n)))) return false;
        sent += n;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    };

    bool whole = true;
    for (;;) {
      std::string piece;
      if (!next_piece(piece)) {
        whole = false;
        break;
      }
      if (piece.empty()) break;
      if (cut) {
        // What may still go out: with cut_after 100 and 90 sent, a larger piece shrinks to 10. The
        // min keeps the unsigned subtraction from wrapping.
        std::uint64_t room = *chosen->cut_after - std::min<std::uint64_t>(sent, *chosen->cut_after);
        if (piece.size() > room) piece.resize(static_cast<std::size_t>(room));
      }
      if (!deliver(piece)) goto done;
      if (cut && sent >= *chosen->cut_after) break;
    }
    // A cut answer ends both connections: the rest of the body is never read.
    if (cut || !whole) break;
    // Closes the chunked body; the server's trailers were read but are not passed on.
    if (out_framing == Framing::Chunked && !send_all(client.fd, "0\r\n\r\n")) break;
    // Closing is the client's only sign that this body is over.
    if (out_framing == Framing::UntilClose) break;
    // The client's connection lives on; its next request opens a new one to the server.
    if (server_closes) drop_server();
    if (client_closes) break;
  }
done:
  drop_server();
}

} // namespace lodera::testing
