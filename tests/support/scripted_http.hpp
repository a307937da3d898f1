#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for faults a real server will not produce:
// odd statuses, odd bodies, answers without length, answers cut mid-body. Every request
// is recorded; the handler decides the exact bytes of each answer.
//
//   ScriptedHttp server([](const ScriptedHttp::Request& r) {
//     return ScriptedHttp::Reply::make(207, "Multi-Status", {{"Content-Type", "text/xml"}}, body);
//   });
//   build_dav_client(server.base_url(), "u", "t");
//
// The destructor closes every connection and joins every thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_listener.hpp"

namespace lodera::testing {

class ScriptedHttp {
public:
  struct Request {
    std::string method;
    std::string target; // as on the request line (percent-encoded)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
  };

  enum class Framing { ContentLength, Chunked, CloseDelimited };

  struct Reply {
    std::string bytes;        // sent exactly as is
    bool close_after = false; // close the connection once sent
    // Sent after `bytes`, piece by piece, each after its pause (a slow or stalling peer).
    std::vector<std::pair<std::chrono::milliseconds, std::string>> trickle;
    // Then neither answer more nor close: hold the connection until the client goes or
    // the server stops.
    bool hang = false;
    // Run once `bytes` are sent and before the trickle: an outside event at an exact
    // moment of the transfer.
    std::function<void()> between;

    static Reply make(int status, std::string_view reason, std::vector<std::pair<std::string, std::string>> headers,
                      std::string_view body, Framing framing = Framing::ContentLength);
    // The same answer cut after `keep` bytes of its body, then the connection closed.
    static Reply cut(int status, std::string_view reason, std::vector<std::pair<std::string, std::string>> headers,
                     std::string_view body, std::size_t keep, Framing framing = Framing::ContentLength);
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit ScriptedHttp(Handler handler);
  ~ScriptedHttp();
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const { return m_server.port(); }
  std::vector<Request> requests() const;
  // Connections accepted so far (to check reuse).
  int connections() const { return m_server.connections(); }

private:
  void serve(int fd);
  void hold(int fd);

  Handler m_handler;
  mutable std::mutex m_mutex;
  std::vector<Request> m_requests;
  LoopbackListener m_server{[this](int fd) { serve(fd); }};
};

} // namespace lodera::testing
