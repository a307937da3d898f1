// How requests travel: sent once, never through a proxy to a loopback host, ended when
// they stall, and their failures named as the HTTP layer names them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "scripted_http.hpp"
#include "temp_dir.hpp"
#include "webdav/client.hpp"

namespace lodera::webdav {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttp;
using Reply = ScriptedHttp::Reply;

DavClient client_for(const ScriptedHttp& server, http::HttpOptions options = {}) {
  auto http = http::HttpClient::create(options);
  EXPECT_TRUE(http);
  return DavClient{server.base_url(), "alice", "jeton", *http};
}

// Only whether it failed, and how.
template <class T>
Result<void> outcome(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  return {};
}

std::string send_failure(const std::string& url) { return "error sending request for url (" + url + ")"; }

// Sets a variable for the life of the object and puts the former value back.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }

private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(Transport, ARequestWhoseKeptConnectionClosesIsNeverSentTwice) {
  // The first request of each connection is answered and keeps it open; the second one is
  // read and the connection closed without a word. A server that carried it out before
  // closing (a DELETE, a MOVE) must not see it again: a re-send would come back as
  // NotFound or AlreadyExists.
  struct Case {
    const char* method;
    std::function<Result<void>(const DavClient&)> call;
  };
  const Case cases[] = {
      {"DELETE", [](const DavClient& c) { return dav_delete(c, "/b"); }},
      {"MOVE", [](const DavClient& c) { return dav_move(c, "/a", "/b", Overwrite::No); }},
      {"MKCOL", [](const DavClient& c) { return dav_mkcol(c, "/d"); }},
      {"GET", [](const DavClient& c) { return outcome(dav_get(c, "/f")); }},
      {"OPTIONS", [](const DavClient& c) { return outcome(dav_send(c, dav_request(c, "OPTIONS", "/z"))); }},
      {"PROPFIND", [](const DavClient& c) { return outcome(propfind(c, "/z", 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::mutex mutex;
    int on_connection = 0;
    ScriptedHttp server([&](const ScriptedHttp::Request& r) {
      std::lock_guard guard(mutex);
      if (r.method == "HEAD") return Reply::make(200, "OK", {}, "");
      // A second request of this method is the one to drop; a re-send would come after.
      if (++on_connection == 1) return Reply{"", true};
      return Reply::make(404, "Not Found", {}, "");
    });
    DavClient client = client_for(server);
    {
      // Opens the connection that the operation below then reuses.
      auto warm = dav_send(client, dav_request(client, "HEAD", "/"));
      ASSERT_TRUE(warm) << warm.error().debug();
    }

    auto result = c.call(client);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Network) << result.error().debug();
    EXPECT_TRUE(result.error().text().starts_with("error sending request for url (")) << result.error().text();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << "the request went out again";
    EXPECT_EQ(seen[1].method, c.method);
  }
}

TEST(Transport, LoopbackHostsNeverGoThroughAProxy) {
  ScriptedHttp proxy([](const ScriptedHttp::Request&) { return Reply::make(502, "Bad Gateway", {}, ""); });
  ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply::make(204, "No Content", {}, ""); });
  ScopedEnv http_proxy("http_proxy", proxy.base_url());
  ScopedEnv all_proxy("ALL_PROXY", proxy.base_url());
  ScopedEnv no_proxy("no_proxy", "");

  DavClient by_address = client_for(server);
  EXPECT_TRUE(dav_delete(by_address, "/a"));
  DavClient by_name = by_address;
  by_name.base_url = "http://localhost:" + std::to_string(server.port());
  EXPECT_TRUE(dav_delete(by_name, "/b"));
  EXPECT_TRUE(proxy.requests().empty()) << "credentials went to the proxy: " << proxy.requests()[0].target;
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[0].header("Authorization"));

  // Any other host still goes through it (no credentials over plain http there).
  auto elsewhere = by_address.http->send(http::Request("GET", "http://service.invalid/x"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_EQ(elsewhere->status(), 502);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://service.invalid/x");
}

TEST(Transport, AStalledExchangeEndsAndASlowOneDoesNot) {
  const http::HttpOptions quick{2s};
  auto ends_within = [](auto&& call, std::chrono::seconds limit) {
    auto start = std::chrono::steady_clock::now();
    auto result = call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
    return result;
  };
  // Accepts, reads the request and never answers.
  {
    ScriptedHttp server([](const ScriptedHttp::Request&) { return Reply{"", false, {}, true}; });
    DavClient client = client_for(server, quick);
    auto listed = ends_within([&] { return propfind(client, "/", 1); }, 30s);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), AppError::network(send_failure(server.base_url() + "/")));
  }
  // Sends the head and part of the body, then nothing.
  {
    ScriptedHttp server([](const ScriptedHttp::Request&) {
      Reply reply = Reply::make(200, "OK", {}, std::string(1000, 'x'));
      reply.bytes.resize(reply.bytes.size() - 400);
      reply.hang = true;
      return reply;
    });
    DavClient client = client_for(server, quick);
    testing::TempDir dir;
    auto got = ends_within([&] { return dav_download_to(client, "/f", dir.path() / "f"); }, 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AppError::network("request or response body error for url (" + server.base_url() + "/f)"));
  }
  // A body that keeps moving, slowly (4 KiB a second), for longer than the stall limit
  // arrives whole.
  {
    ScriptedHttp server([](const ScriptedHttp::Request&) {
      Reply reply = Reply::make(200, "OK", {}, "");
      reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 20480\r\n\r\n";
      for (int i = 0; i < 20; ++i) reply.trickle.emplace_back(250ms, std::string(1024, 'y'));
      return reply;
    });
    DavClient client = client_for(server, quick);
    auto response = dav_get(client, "/slow");
    ASSERT_TRUE(response) << response.error().debug();
    auto body = response->read_all();
    ASSERT_TRUE(body) << body.error().debug();
    EXPECT_EQ(*body, std::string(20480, 'y'));
  }
  // A body that trickles (20 bytes a second) is stalled, although bytes keep coming: it
  // would take 30 seconds, far past the limit, to arrive whole.
  {
    ScriptedHttp server([](const ScriptedHttp::Request&) {
      Reply reply = Reply::make(200, "OK", {}, "");
      reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n";
      for (int i = 0; i < 600; ++i) reply.trickle.emplace_back(50ms, "y");
      return reply;
    });
    DavClient client = client_for(server, quick);
    testing::TempDir dir;
    auto got = dav_download_to(client, "/trickle", dir.path() / "f");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              AppError::network("request or response body error for url (" + server.base_url() + "/trickle)"));
  }
}

TEST(Transport, AnAnswerThatIsNotHttpIsASendFailure) {
  // Whatever comes back instead of a status line, the request was built and sent: it is
  // a failure while sending, never "builder error" (a request that could not be made).
  const char* answers[] = {
      "garbage\r\n\r\n",
      "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n",
      "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
      "HTTP/9.9 200 OK\r\nContent-Length: 0\r\n\r\n",
      "\x16\x03\x01\x00\x05hello",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    ScriptedHttp server([answer](const ScriptedHttp::Request&) { return Reply{answer, true}; });
    DavClient client = client_for(server);
    auto deleted = dav_delete(client, "/a");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), AppError::network(send_failure(server.base_url() + "/a")));
  }
}

} // namespace
} // namespace lodera::webdav
