// The pairing wait on a real loopback listener, with a test client playing the browser.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "auth/pairing.hpp"
#include "fake_service.hpp"

namespace lodera::auth {
namespace {

using namespace std::chrono_literals;

// A wait running on its own thread. The future comes from std::async, so its destructor blocks
// until the wait ends: a test that leaves early on a failed ASSERT still lasts until a decisive
// request or the timeout.
struct Waiting {
  std::uint16_t port = 0;
  std::future<Result<BrowserCallback>> outcome;
};

// The listener starts on the caller's thread, so the port is known before any request is sent. It
// has to be read before the listener is moved into the task.
Waiting start_wait(std::chrono::milliseconds timeout, std::string state = "etat-attendu") {
  auto listener = PairingListener::start();
  EXPECT_TRUE(listener) << listener.error();
  Waiting waiting;
  waiting.port = (*listener)->port();
  // std::launch::async matters: a deferred task would start only at get(), after the requests that
  // need its answer. State and timeout are copied because this function returns while the task
  // still runs, and the lambda is mutable so that it can move its listener on.
  waiting.outcome = std::async(std::launch::async, [l = std::move(*listener), state, timeout]() mutable {
    return wait_for_browser_callback(std::move(l), state, timeout);
  });
  return waiting;
}

// The target goes in as it is, so it must start with "/" and already be percent-encoded.
std::string at(std::uint16_t port, std::string_view target) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

TEST(PairingWait, StrayRequestsGet404AndTheDecisiveOne200ThenThePortCloses) {
  Waiting waiting = start_wait(20s);
  auto icon = testing::loopback_get(at(waiting.port, "/favicon.ico"), 0);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->status, 404);
  EXPECT_EQ(icon->body, pairing_page("Requête inattendue."));
  // The right state without a token is still a stray request: it gets 404 and the wait goes on.
  auto no_token = testing::loopback_get(at(waiting.port, "/?state=etat-attendu&username=m"), 0);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 404);

  // The token is sent as t%2B1 and must come back as "t+1", which shows that the query is
  // percent-decoded.
  auto good = testing::loopback_get(at(waiting.port, "/?token=t%2B1&state=etat-attendu&username=marie&org=Famille"), 0);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, pairing_page("Appareil autorisé. Vous pouvez fermer cet onglet et revenir à Lodera."));
  bool html = false;
  for (auto& [name, value] : good->headers)
    if (name == "Content-Type" && value == "text/html; charset=utf-8") html = true;
  EXPECT_TRUE(html);

  // get() returns only once the wait has finished, so the check below that the port is closed
  // cannot run too early.
  auto callback = waiting.outcome.get();
  ASSERT_TRUE(callback) << callback.error().debug();
  EXPECT_EQ(callback->token, "t+1");
  EXPECT_EQ(callback->username, "marie");
  EXPECT_EQ(callback->org, "Famille");
  EXPECT_FALSE(testing::loopback_get(at(waiting.port, "/?token=x"), 0)) << "the port no longer answers";
}

// Each of these requests ends the wait with an error, so every case needs a listener of its own.
TEST(PairingWait, DecisiveRefusals) {
  struct Case {
    std::string target;
    int status;
    std::string page;
    std::string error;
  };
  // A missing state is refused exactly like a wrong one. The last case has the right state and a
  // token, so only the absent username is left to refuse.
  const std::vector<Case> cases = {
      {"/?token=t&state=autre&username=m", 400, "Jeton d'état invalide.",
       R"({"code":"other","message":"La réponse du navigateur ne correspond pas à la demande (état invalide)."})"},
      {"/?token=t&username=m", 400, "Jeton d'état invalide.",
       R"({"code":"other","message":"La réponse du navigateur ne correspond pas à la demande (état invalide)."})"},
      {"/?token=t&state=etat-attendu", 400, "Réponse incomplète.",
       R"({"code":"protocol","message":"Réponse WebDAV illisible : callback sans username"})"},
  };
  for (const auto& c : cases) {
    Waiting waiting = start_wait(20s);
    auto answer = testing::loopback_get(at(waiting.port, c.target), 0);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.target;
    EXPECT_EQ(answer->body, pairing_page(c.page));
    auto outcome = waiting.outcome.get();
    ASSERT_FALSE(outcome);
    // Comparing the serialised error pins its code and its message together.
    EXPECT_EQ(error_to_json(outcome.error()).dump(), c.error);
  }
}

// One request written by hand (a method the test client does not send), answered with
// its status code, or 0 when no answer came.
int raw_request_status(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // Reads until the peer closes, which is why the requests carry "Connection: close"; on a
  // connection kept open this loop would go on waiting.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // "HTTP/1.1 " takes 9 characters and the code the next 3, hence the minimum of 12: "HTTP/1.1 200
  // OK" gives 200.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST(PairingWait, HeadAndPostWithTheStateAndTokenAreDecisiveLikeAGet) {
  const std::string target = "/?token=t1&state=etat-attendu&username=marie";
  // The POST body holds 17 bytes, as its Content-Length says, and names another token than the
  // query, so the check on "t1" tells which of the two was read.
  const std::vector<std::pair<std::string, std::string>> requests{
      {"HEAD", "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"POST", "POST " + target +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 17\r\n\r\ntoken=autre&x=1&y"},
  };
  for (const auto& [method, request] : requests) {
    Waiting waiting = start_wait(20s);
    EXPECT_EQ(raw_request_status(waiting.port, request), 200) << method;
    auto callback = waiting.outcome.get();
    ASSERT_TRUE(callback) << method << ": " << callback.error().debug();
    EXPECT_EQ(callback->token, "t1") << method << ": the query decides, not the body";
    EXPECT_EQ(callback->username, "marie") << method;
  }
}

TEST(PairingWait, AMethodTheListenerCannotReadIsAnsweredByItAndTheWaitGoesOn) {
  // Browsers send only GET; the listener's library answers methods it does not know
  // with a 400 of its own before the wait sees them.
  Waiting waiting = start_wait(20s);
  EXPECT_EQ(raw_request_status(waiting.port, "PROPFIND /?token=t1&state=etat-attendu&username=marie HTTP/1.1\r\n"
                                             "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"),
            400);
  // A token other than the refused request's shows which of the two ended the wait.
  auto good = testing::loopback_get(at(waiting.port, "/?token=t2&state=etat-attendu&username=marie"), 0);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->status, 200);
  auto callback = waiting.outcome.get();
  ASSERT_TRUE(callback) << callback.error().debug();
  EXPECT_EQ(callback->token, "t2");
}

TEST(PairingWait, NoDecisiveRequestEndsWithTheTimeOutText) {
  Waiting waiting = start_wait(1500ms);
  auto icon = testing::loopback_get(at(waiting.port, "/favicon.ico"), 0);
  ASSERT_TRUE(icon);
  // The clock starts after the stray request. About 1.5 s at most should remain, and the 10 s
  // bound leaves room for a slow machine.
  auto started = std::chrono::steady_clock::now();
  auto outcome = waiting.outcome.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Délai dépassé : aucune réponse du navigateur.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the same deadline after a stray request";
}

// No wait takes the listener over here, so it is destroyed at the end of each round; the test can
// finish only if that destruction returns.
TEST(PairingListener, DroppedAtOnceEndsItsThreads) {
  for (int i = 0; i < 5; ++i) {
    auto listener = PairingListener::start();
    ASSERT_TRUE(listener);
  }
}

} // namespace
} // namespace lodera::auth
