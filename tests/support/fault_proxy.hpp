#pragma once
// An HTTP/1.1 proxy on 127.0.0.1 that stands between the program's client and a real
// server and lets the world move at a chosen request: per rule (matched on the method and
// path), it runs a hook before the request goes on, delays it, trickles the answer's body,
// cuts that body short (with its length kept, or as an answer without length closed
// early), or answers a status itself. Every request that reaches it is recorded with its
// headers, so a test can check what the server was asked.
//
//   FaultProxy proxy((*dav)->port());
//   proxy.add({.match = FaultProxy::on("MOVE", "/Zone/a.txt"), .hook = [&] { ... }});
//   build_dav_client(proxy.base_url(), user, password);
//
// One thread per client connection, each with its own connection to the server; both are
// kept alive from one request to the next as long as the answers allow it. The destructor
// closes every connection and joins every thread (a hook running then is waited for).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_listener.hpp"

namespace lodera::testing {

class FaultProxy {
public:
  struct Request {
    std::string method;
    std::string target; // as on the request line (percent-encoded)
    std::string path;   // the target's path, percent-decoded, without a query
    std::vector<std::pair<std::string, std::string>> headers;
    bool forwarded = true; // false when a rule answered it
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
  };

  using Match = std::function<bool(const Request&)>;

  struct Rule {
    Match match;
    // Runs on the connection's thread once the request line and headers are in, before
    // the body is read and anything goes on: the client waits meanwhile.
    std::function<void(const Request&)> hook;
    std::chrono::milliseconds delay{0}; // before the request goes on
    // The answer's body in pieces of this many bytes, one per interval.
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_every{0};
    // Only this many bytes of the answer's body, then both connections close. With the
    // length kept the client sees a body that breaks off; without, the answer goes out
    // with no Content-Length and no chunked coding, and its end looks like a normal end.
    std::optional<std::size_t> cut_after;
    bool keep_length = true;
    // The proxy answers this status itself (empty body); the server sees nothing.
    std::optional<int> answer;
    // Changes the server's answer headers before they go to the client (a server that
    // leaves a header out, or words it otherwise). Only for headers that do not frame
    // the body, or for answers without one (HEAD).
    std::function<void(std::vector<std::pair<std::string, std::string>>& headers)> edit_answer;
    // Runs once this many bytes of the request's body have gone on to the server, before
    // the rest: the client is still sending (an upload in progress).
    std::function<void()> during_request;
    std::size_t during_request_after = 0;
    // Runs once this many bytes of the answer's body have gone to the client, before the
    // rest: the client is still receiving (a download in progress).
    std::function<void()> during_answer;
    std::size_t during_answer_after = 0;
    // How many matching requests the rule applies to; 0 for every one.
    int times = 1;
  };

  // The method (empty: any) and the decoded path, a trailing "/" ignored on both sides.
  static Match on(std::string method, std::string path);

  // Forwards to 127.0.0.1:upstream_port.
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const { return m_server.port(); }

  // Rules are tried in the order added; the first that matches and has uses left applies.
  void add(Rule rule);
  // Requests seen so far, in arrival order.
  std::vector<Request> requests() const;
  // Those of one method and path (as `on` matches them).
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  // Forgets the requests seen so far (to look at one pass only).
  void clear_requests();
  // How many times the rules have applied so far.
  int applied() const { return m_applied.load(); }
  // Client connections accepted so far (to check reuse).
  int connections() const { return m_server.connections(); }

private:
  void serve(int client);
  // A copy of the rule that applies, counted as used.
  std::optional<Rule> choose(const Request& request);

  int m_upstream_port = 0;
  std::atomic<int> m_applied{0};
  mutable std::mutex m_mutex;
  std::vector<Request> m_requests;
  struct Slot {
    Rule rule;
    int used = 0;
  };
  std::vector<Slot> m_rules;
  LoopbackListener m_server{[this](int fd) { serve(fd); }};
};

} // namespace lodera::testing
