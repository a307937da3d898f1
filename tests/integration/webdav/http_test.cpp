// The HTTP layer on its own, as the JSON-endpoint client uses it.

#include <gtest/gtest.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>

#include "loopback_listener.hpp"
#include "scripted_http.hpp"
#include "webdav/http.hpp"

namespace lodera::http {
namespace {

using testing::ScriptedHttp;
using Reply = ScriptedHttp::Reply;

std::shared_ptr<HttpClient> make_client() {
  auto client = HttpClient::create();
  EXPECT_TRUE(client);
  return *client;
}

TEST(HttpClient, PostsAMemoryBodyAndReadsTheWholeAnswer) {
  ScriptedHttp server([](const ScriptedHttp::Request& r) {
    return Reply::make(200, "OK", {{"Content-Type", "application/json"}, {"X-Twice", "a"}, {"x-twice", "b"}},
                       "{\"echo\":" + std::to_string(r.body.size()) + "}");
  });
  auto client = make_client();
  Request request("POST", server.base_url() + "/api/drive/desktop");
  request.header("Authorization", "Bearer secret", Sensitive::Yes).header("Content-Type", "application/json");
  request.body(R"({"action":"devices"})");
  auto response = client->send(std::move(request));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("content-type"), "application/json");
  // The reply carries X-Twice and x-twice, so a lookup in a third spelling shows two rules at
  // once: header names match in any case, and the first of several values is the one returned.
  EXPECT_EQ(response->header("X-TWICE"), "a");
  // The request body is 20 bytes long, so the handler answers {"echo":20}, which is 11 bytes.
  EXPECT_EQ(response->content_length(), 11u);
  EXPECT_EQ(response->read_all().value_or(""), "{\"echo\":20}");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"action":"devices"})");
  EXPECT_EQ(seen[0].header("Content-Length"), "20");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen[0].header("User-Agent"), "LoderaDesktop/0.2.0");
}

// What a server sees of one request held in memory: the segments that carried it (a
// request sent in one piece is one segment on loopback) and its bytes.
struct SeenRequest {
  std::uint32_t segments = 0;
  std::string bytes;
};

// Answers every request on a connection with an empty 207, noting how each arrived.
class SegmentCountingServer {
public:
  SegmentCountingServer() : m_listener([this](int fd) { serve(fd); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_listener.port()) + "/z/"; }
  std::vector<SeenRequest> seen() {
    std::lock_guard guard(m_mutex);
    return m_seen;
  }

private:
  // The kernel counts the data segments received over the whole life of the connection, so serve()
  // takes the difference between two readings to get the share of one request. A failed query
  // reads as 0.
  static std::uint32_t data_segments(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_data_segs_in : 0;
  }

  void serve(int fd) {
    std::uint32_t before = 0; // a new connection: no data has come in before its first request
    // Bytes received but not yet taken as a request; a partial request stays here until the rest
    // arrives.
    std::string pending;
    for (;;) {
      std::size_t end = pending.find("\r\n\r\n");
      std::size_t length = 0;
      if (end != std::string::npos) {
        auto at = pending.find("Content-Length: ");
        // The bound on end keeps the same words inside a body from being taken for the header. 16
        // is the length of "Content-Length: ", and stoul stops at the line end after the digits.
        if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
      }
      // Complete once the headers, the four bytes of the blank line and the announced body are all
      // in. This is tested before polling, so a request already buffered is answered without
      // waiting for more data.
      if (end != std::string::npos && pending.size() >= end + 4 + length) {
        std::uint32_t now = data_segments(fd);
        {
          std::lock_guard guard(m_mutex);
          // Recorded before the answer goes out, so a client that has its answer finds its request
          // in seen().
          m_seen.push_back({now - before, pending.substr(0, end + 4 + length)});
        }
        before = now;
        pending.erase(0, end + 4 + length);
        const std::string answer = "HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      // The wait is cut into 100 ms slices so that an idle keep-alive connection still notices the
      // listener stopping.
      if (::poll(&p, 1, 100) <= 0) {
        if (m_listener.stopping()) return;
        continue;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::mutex m_mutex;
  std::vector<SeenRequest> m_seen;
  // Declared last because members are built in order and destroyed in reverse: the mutex and the
  // vector exist before serve() can run, and the listener goes before them.
  testing::LoopbackListener m_listener;
};

TEST(HttpClient, AMemoryBodyLeavesInOnePieceWithItsHeadersAndItsOwnType) {
  SegmentCountingServer server;
  auto client = make_client();
  struct Case {
    const char* method;
    std::optional<std::string> type;
    std::string body;
  };
  // The cases cover a typed XML body, a typed JSON body, a body without a type and an empty body,
  // which must still announce a length of 0.
  const std::vector<Case> cases = {
      {"PROPFIND", "application/xml; charset=utf-8", std::string(300, 'x')},
      {"POST", "application/json", R"({"action":"devices"})"},
      {"POST", std::nullopt, "{}"},
      {"PUT", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Request request(c.method, server.url());
    request.header("Depth", "1");
    if (c.type) request.header("Content-Type", *c.type);
    request.body(c.body);
    auto answer = client->send(std::move(request));
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().text();
    EXPECT_EQ(answer->status(), 207);
  }
  auto seen = server.seen();
  // Requests go out one after another, so seen[i] belongs to cases[i]; the sizes must agree before
  // the loop indexes both.
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& bytes = seen[i].bytes;
    SCOPED_TRACE(bytes);
    EXPECT_EQ(seen[i].segments, 1u);
    EXPECT_TRUE(bytes.starts_with(std::string(c.method) + " /z/ HTTP/1.1\r\n"));
    EXPECT_NE(bytes.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    // The body follows the blank line directly and nothing comes after it. For the empty PUT the
    // request simply ends with the blank line.
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n" + c.body));
    // curl's own form type never goes out; the caller's type goes as given.
    EXPECT_EQ(bytes.find("x-www-form-urlencoded"), std::string::npos);
    EXPECT_EQ(bytes.find("Content-Type:") != std::string::npos, c.type.has_value());
    if (c.type) EXPECT_NE(bytes.find("Content-Type: " + *c.type + "\r\n"), std::string::npos);
  }
}

TEST(HttpClient, FailuresSayWhatKindAndNeverCarrySecrets) {
  auto client = make_client();
  // Plain http works for the loopback servers of these tests, but towards another host it is
  // expected to fail as Invalid, the same kind as the malformed URL below.
  Request remote("POST", "http://service.example/api");
  remote.header("Authorization", "Bearer secret-token", Sensitive::Yes);
  auto refused = client->send(std::move(remote));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Invalid);
  EXPECT_EQ(refused.error().to_network(), AppError::network("builder error for url (http://service.example/api)"));
  EXPECT_EQ(refused.error().text().find("secret-token"), std::string::npos);

  auto garbage = client->send(Request("POST", "::not a url::"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, HttpError::Kind::Invalid);

  // The server lives just long enough to be given a port. Once it is destroyed nothing listens
  // there, so the request fails at the connection.
  int port = 0;
  {
    ScriptedHttp gone([](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, ""); });
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api";
  auto down = client->send(Request("POST", url).body("{}"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, HttpError::Kind::Transport);
  EXPECT_EQ(down.error().to_network(), AppError::network("error sending request for url (" + url + ")"));

  // The server closes the connection without a word.
  ScriptedHttp mute([](const ScriptedHttp::Request&) { return Reply{"", true}; });
  auto nothing = client->send(Request("GET", mute.base_url() + "/"));
  ASSERT_FALSE(nothing);
  // The text is the same as for a refused connection: both are a request that got no answer.
  EXPECT_EQ(nothing.error().text(), "error sending request for url (" + mute.base_url() + "/)");
}

TEST(HttpClient, LargeBodyReadPieceByPieceArrivesWhole) {
  std::string big(8 << 20, '\0');
  // The pattern starts 0, 131, 11 and repeats every 251 bytes. Since 251 is prime, losing or
  // doubling a block whose size is a power of two shifts the rest and shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  ScriptedHttp server([&big](const ScriptedHttp::Request&) { return Reply::make(200, "OK", {}, big); });
  auto client = make_client();
  auto response = client->send(Request("GET", server.base_url() + "/big"));
  ASSERT_TRUE(response);
  // Let the server get ahead of the reader so the transfer has to pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string got;
  std::size_t pieces = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk);
    // An empty chunk marks the end of the body, so it must never stand for a pause in the
    // transfer.
    if (chunk->empty()) break;
    got.append(*chunk);
    ++pieces;
  }
  EXPECT_GT(pieces, 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 8 MiB.
  EXPECT_TRUE(got == big);
  // The end stays the end.
  auto after = response->next_chunk();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST(HttpClient, InterimAnswerIsSkippedAndHeadHasNoBody) {
  ScriptedHttp server([](const ScriptedHttp::Request& r) {
    // A HEAD answer announces the length of a body it does not send, and the connection stays
    // open; a client that waited for those 1234 bytes would hang.
    if (r.method == "HEAD") return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false};
    // Both answers leave in one write, so the client has to pass over the 102 and take its status,
    // length and body from the 201.
    return Reply{"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false};
  });
  auto client = make_client();
  auto created = client->send(Request("MKCOL", server.base_url() + "/d"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status(), 201);
  EXPECT_EQ(created->read_all().value_or(""), "ok");
  auto head = client->send(Request("HEAD", server.base_url() + "/f"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_length(), 1234u);
  // The fallback "x" makes a read error fail the check; an empty fallback would look like the
  // empty body expected here.
  EXPECT_EQ(head->read_all().value_or("x"), "");
}

} // namespace
} // namespace lodera::http
