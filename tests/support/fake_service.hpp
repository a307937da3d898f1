#pragma once
// A fake of the vault service on loopback: its action endpoint (POST /api/drive/desktop,
// dispatching on "action") and its device-pairing page (GET /fr/device).
//
// The endpoint checks what the real service relies on (the bearer token, the JSON
// content type, the user agent), records every request with its raw body, and answers
// each action from a script (status, raw answer bytes, or a cut connection) or, when the
// action is not scripted, with a plausible record of its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lodera::testing {

struct ServiceRequest {
  std::string method;
  std::string target; // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;   // raw bytes as received
  std::string action; // the body's "action" when it is a string, else empty
  std::string raw;    // the whole request (head and body) as received

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// How an answer ends early.
enum class Cut {
  None,
  BeforeAnswer, // read the request, then close without a status line
  DuringBody,   // send the head announcing the body, half of it, then close
};

struct ActionScript {
  using Cut = testing::Cut;
  std::uint16_t status = 200;
  std::string body; // raw answer bytes
  std::string content_type = "application/json";
  Cut cut = Cut::None;
};

// One answer of a LoopbackServer, written as given (raw header bytes included);
// Content-Length is added from the body.
struct RawReply {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Cut cut = Cut::None;
};

using RequestHandler = std::function<RawReply(const ServiceRequest&)>;

// A small HTTP/1.1 server on 127.0.0.1 that hands every request to a handler (on the
// connection's own thread) and writes its answer byte for byte. Keeps connections alive.
class LoopbackServer {
public:
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(RequestHandler handler,
                                                                           std::uint16_t port = 0);
  // Stops accepting, closes every connection and joins every thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return m_port; }
  std::string base_url() const;

private:
  LoopbackServer() = default;
  void accept_loop();
  void serve(int fd);

  RequestHandler m_handler;
  int m_listen_fd = -1;
  int m_wake[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptor;
  std::mutex m_mutex;
  std::vector<std::thread> m_connections;
  std::vector<int> m_open_fds;
};

// What the pairing page does once the (imaginary) user approved the device: it sends the
// browser back to the program's loopback listener with these values.
struct PairingApproval {
  std::string token;
  std::optional<std::string> username;
  std::optional<std::string> org;
  // Sent instead of the state of the invitation (to play a forged answer).
  std::optional<std::string> state;
};

class FakeService {
public:
  inline static const std::string kDefaultToken = "jeton-de-test-0123456789";
  inline static const std::string kUserAgent = "LoderaDesktop/0.2.0";

  // Listens on 127.0.0.1:`port` (0: the system chooses).
  static std::expected<std::unique_ptr<FakeService>, std::string> start(std::string token = kDefaultToken,
                                                                        std::uint16_t port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return m_server->port(); }
  // "http://127.0.0.1:<port>": the appUrl of a space served by this fake.
  std::string base_url() const;

  // Answers every later request of `action` with `script` (until replaced or cleared).
  void script(const std::string& action, ActionScript script);
  void clear_scripts();
  // The token the endpoint accepts.
  void set_token(std::string token);

  // Requests to the endpoint, in arrival order.
  std::vector<ServiceRequest> requests() const;
  std::vector<std::string> bodies() const;

  // The pairing page: without an approval it shows a waiting page; with one it redirects
  // the browser (302) to http://127.0.0.1:<port of the invitation>/?token=…&state=…
  void approve_pairing(PairingApproval approval);
  std::vector<ServiceRequest> pairing_requests() const;

private:
  FakeService() = default;
  RawReply handle(const ServiceRequest& request);
  RawReply handle_endpoint(const ServiceRequest& request);
  RawReply handle_pairing(const ServiceRequest& request);
  std::string default_answer(const std::string& action, const ServiceRequest& request) const;

  std::unique_ptr<LoopbackServer> m_server;
  mutable std::mutex m_mutex;
  std::string m_token;
  std::map<std::string, ActionScript> m_scripts;
  std::vector<ServiceRequest> m_requests;
  std::vector<ServiceRequest> m_pairing_requests;
  std::optional<PairingApproval> m_approval;
};

// A bare HTTP/1.1 client for tests playing the browser: GET on a loopback address,
// following at most `redirects` redirections to loopback addresses. Bounded by a
// 10-second time-out per exchange.
struct SimpleResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string final_url;
};
std::expected<SimpleResponse, std::string> loopback_get(const std::string& url, int redirects = 1);

// Percent-encodes every byte but ASCII letters and digits.
std::string percent_encode(std::string_view text);

} // namespace lodera::testing
