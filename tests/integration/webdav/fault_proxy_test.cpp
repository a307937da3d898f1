// The fault proxy of the test support, between the WebDAV client and a real Apache: what
// it forwards arrives intact over one kept-alive connection, and each fault it plays
// reaches the client as a real server's would.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "apache_suite.hpp"
#include "fault_proxy.hpp"
#include "files.hpp"
#include "webdav/client.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::webdav {
namespace {

using testing::FaultProxy;
using namespace std::chrono_literals;

// Keeps a download in memory and counts the append calls, so a test can check both the content and
// how many pieces it came in. It also keeps what arrived before a failure.
struct Collected final : WritableFile {
  std::string bytes;
  std::size_t pieces = 0;
  FsResult<void> append(std::string_view chunk) override {
    bytes.append(chunk);
    ++pieces;
    return {};
  }
  FsResult<void> sync() override { return {}; }
  FsResult<void> close() override { return {}; }
};

// The source owns its text and keeps its position behind a shared_ptr, so copies of it continue
// from one another. It fills as much of the buffer as it can, and returns 0 once the text is used
// up.
http::ChunkSource text_source(std::string text) {
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), at](std::span<char> buffer) -> Result<std::size_t> {
    std::size_t n = std::min(buffer.size(), text.size() - *at);
    std::copy_n(text.data() + *at, n, buffer.data());
    *at += n;
    return n;
  };
}

std::string numbered(std::size_t size) {
  std::string out(size, '\0');
  // Each run of 26 bytes holds every letter once, and the next run is shifted by one: offsets 0, 1
  // and 2 give a, h and o, while offset 26 gives b. The pattern repeats only after 676 bytes, so
  // lost or moved data shows up in a comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

// Requests of the store pass through a proxy made anew for each test, so its counts start at zero.
// Apache itself is shared, so each test works inside its own folder. Files reached directly
// through s_dav bypass the proxy and do not appear in its records.
class ThroughTheProxy : public sync::testing_support::OnSharedApache {
protected:
  void SetUp() override {
    OnSharedApache::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before s_dav is used.
    if (HasFatalFailure()) return;
    proxy = std::make_unique<FaultProxy>(s_dav->port());
    // The address is the proxy's but the credentials are Apache's, because it is Apache that
    // checks them.
    auto client = build_dav_client(proxy->base_url(), s_dav->user(), s_dav->password());
    ASSERT_TRUE(client);
    store = std::make_unique<DavRemoteStore>(*client);
    folder = zone();
    // The folder path begins with a slash, while the server helper takes a path relative to its
    // root, hence the substr(1) here and in the tests.
    s_dav->make_dir(folder.substr(1));
  }

  // The piece count is filled in even when the download fails, but the partial bytes are dropped.
  // Tests that need those bytes call download with their own Collected.
  Result<std::string> get(const std::string& path, std::size_t* pieces = nullptr) {
    Collected out;
    auto got = store->download(path, out, {});
    if (pieces) *pieces = out.pieces;
    if (!got) return fail(got.error());
    return out.bytes;
  }

  // The store is declared after the proxy, so it is destroyed first and its connection never
  // outlives the proxy.
  std::unique_ptr<FaultProxy> proxy;
  std::unique_ptr<DavRemoteStore> store;
  std::string folder;
};

TEST_F(ThroughTheProxy, EveryMethodGoesThroughOneKeptAliveConnectionAndIsRecorded) {
  ASSERT_TRUE(store->make_folder(folder + "/d"));
  ASSERT_TRUE(store->upload(folder + "/d/a b.txt", text_source("hello"), 5));
  ASSERT_TRUE(store->move(folder + "/d/a b.txt", folder + "/d/c.txt", Overwrite::No));
  auto listed = store->list(folder + "/d");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, folder + "/d/c.txt");
  // The "?" stands in for a failed download. It matches no expected content, so a failure shows up
  // as a mismatch.
  EXPECT_EQ(get(folder + "/d/c.txt").value_or("?"), "hello");
  EXPECT_EQ(testing::read_file(s_dav->root() / folder.substr(1) / "d/c.txt"), "hello");
  // A header the program adds reaches the server: this one makes it refuse the PUT.
  auto conditional = dav_request(store->client(), "PUT", folder + "/d/c.txt");
  conditional.header("If-None-Match", "*").body("again");
  auto refused = dav_send(store->client(), std::move(conditional));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  ASSERT_TRUE(store->remove(folder + "/d"));

  // One connection carries all seven requests, including the refused PUT, so an error status alone
  // must not make the client reconnect.
  EXPECT_EQ(proxy->connections(), 1);
  std::vector<std::string> methods;
  for (const auto& r : proxy->requests()) methods.push_back(r.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"MKCOL", "PUT", "MOVE", "PROPFIND", "GET", "PUT", "DELETE"}));
  // The lookup uses the decoded path, while target keeps the escaped form that was sent: "a b.txt"
  // against "a%20b.txt".
  auto put = proxy->requests("PUT", folder + "/d/a b.txt");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].target, folder + "/d/a%20b.txt");
  EXPECT_EQ(put[0].header("content-length"), "5");
  EXPECT_TRUE(put[0].header("Authorization"));
  auto again = proxy->requests("PUT", folder + "/d/c.txt");
  // The first upload went to "a b.txt" and reached this name by a MOVE, so the conditional PUT is
  // the only one recorded here.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header("If-None-Match"), "*");
  // Requests that merely pass through do not count as applied; no rule was added in this test.
  EXPECT_EQ(proxy->applied(), 0);
}

TEST_F(ThroughTheProxy, TheHookRunsBeforeTheRequestGoesOn) {
  std::string seen;
  // The file does not exist until the hook writes it, so the GET can succeed only if the hook has
  // finished before the request is forwarded.
  proxy->add({.match = FaultProxy::on("GET", folder + "/late.txt"), .hook = [&](const FaultProxy::Request& r) {
                seen = r.method + " " + r.path;
                s_dav->put_file(folder.substr(1) + "/late.txt", "written by the hook");
              }});
  EXPECT_EQ(get(folder + "/late.txt").value_or("?"), "written by the hook");
  EXPECT_EQ(seen, "GET " + folder + "/late.txt");
  EXPECT_EQ(proxy->applied(), 1);
}

TEST_F(ThroughTheProxy, HooksRunInTheMiddleOfABodyEitherWay) {
  const std::string body = numbered(100'000);
  // The source, the progress callback and the hooks can run on different threads, so what they
  // share during a transfer is atomic. The plain "_then" values are written by a hook and read
  // after the transfer has returned.
  std::atomic<std::uint64_t> produced{0}, received{0};
  std::atomic<bool> finished{false};
  // What the client had done when the hook ran, and whether it had already returned.
  std::uint64_t produced_then = 0, received_then = 0;
  // Starts as true so that a hook that never runs makes the check below fail instead of passing
  // unnoticed.
  bool finished_then = true;
  proxy->add({.match = FaultProxy::on("PUT", folder + "/up.bin"),
              .during_request =
                  [&] {
                    produced_then = produced;
                    finished_then = finished;
                  },
              .during_request_after = 1000});
  auto source = [&, at = std::size_t{0}](std::span<char> buffer) mutable -> Result<std::size_t> {
    std::size_t n = std::min(buffer.size(), body.size() - at);
    std::copy_n(body.data() + at, n, buffer.data());
    at += n;
    produced = at;
    return n;
  };
  ASSERT_TRUE(store->upload(folder + "/up.bin", source, body.size()));
  finished = true;
  // A lower bound, because the client may have read well past the first 1000 bytes into buffers
  // before the proxy received them.
  EXPECT_GE(produced_then, 1000u);
  EXPECT_FALSE(finished_then);
  EXPECT_EQ(testing::read_file(s_dav->root() / folder.substr(1) / "up.bin"), body);

  // Both flags go back to their starting values, or the result of the upload half would leak into
  // the download half.
  finished = false;
  finished_then = true;
  proxy->add({.match = FaultProxy::on("GET", folder + "/up.bin"),
              .during_answer =
                  [&] {
                    // The first bytes reach the client; no more come until the hook is over.
                    for (int i = 0; i < 1000 && received < 1000; ++i) std::this_thread::sleep_for(10ms);
                    // The wait before this ends when 1000 bytes have arrived, or after 1000 naps
                    // of 10 ms, about ten seconds, so a stalled transfer fails the test instead of
                    // hanging it.
                    received_then = received;
                    finished_then = finished;
                  },
              .during_answer_after = 1000});
  Collected out;
  ASSERT_TRUE(store->download(folder + "/up.bin", out,
                              [&](std::uint64_t done, std::optional<std::uint64_t>) { received = done; }));
  finished = true;
  // Exact this time: the proxy holds back the rest of the answer while the hook runs, so the
  // client cannot have more than 1000 bytes.
  EXPECT_EQ(received_then, 1000u);
  EXPECT_FALSE(finished_then);
  EXPECT_EQ(out.bytes, body);
  EXPECT_EQ(proxy->applied(), 2);
}

TEST_F(ThroughTheProxy, ARuleAppliesToItsMatchesOnlyAndAsOftenAsAsked) {
  int runs = 0;
  // The rule allows two runs. Of the three uploads to x.txt the third passes untouched, and the
  // GET and the upload to y.txt differ in method or path, so the count stays at 2.
  proxy->add({.match = FaultProxy::on("PUT", folder + "/x.txt"), .hook = [&](const auto&) { ++runs; }, .times = 2});
  s_dav->put_file(folder.substr(1) + "/x.txt", "x");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->upload(folder + "/x.txt", text_source("x"), 1));
  ASSERT_TRUE(get(folder + "/x.txt"));
  ASSERT_TRUE(store->upload(folder + "/y.txt", text_source("y"), 1));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(proxy->applied(), 2);
}

TEST_F(ThroughTheProxy, AStatusAnsweredByTheProxyNeverReachesTheServer) {
  // With no times given the rule is used once, which is why the same upload succeeds further down.
  proxy->add({.match = FaultProxy::on("PUT", folder + "/refused.txt"), .answer = 507});
  auto put = store->upload(folder + "/refused.txt", text_source("body"), 4);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), ErrorKind::QuotaExceeded);
  EXPECT_FALSE(std::filesystem::exists(s_dav->root() / folder.substr(1) / "refused.txt"));
  auto recorded = proxy->requests("PUT", folder + "/refused.txt");
  ASSERT_EQ(recorded.size(), 1u);
  // A request answered by the proxy itself is still recorded, but marked as not forwarded.
  EXPECT_FALSE(recorded[0].forwarded);
  // The connection stays usable: the body was read off it.
  ASSERT_TRUE(store->upload(folder + "/refused.txt", text_source("body"), 4));
  EXPECT_EQ(testing::read_file(s_dav->root() / folder.substr(1) / "refused.txt"), "body");
  EXPECT_EQ(proxy->connections(), 1);
}

TEST_F(ThroughTheProxy, ACutBodyBreaksOffWithItsLengthAndEndsCleanlyWithout) {
  const std::string body = numbered(200'000);
  s_dav->put_file(folder.substr(1) + "/big.bin", body);
  struct Case {
    bool keep_length;
  };
  for (Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.keep_length ? "length kept" : "no length");
    // With the length kept, the client is promised 200,000 bytes, gets 1000 and can tell that some
    // are missing. Without it, the closed connection is the only sign of the end, so the same cut
    // looks like a complete answer.
    proxy->add({.match = FaultProxy::on("GET", folder + "/big.bin"), .cut_after = 1000, .keep_length = c.keep_length});
    Collected out;
    auto got = store->download(folder + "/big.bin", out, {});
    if (c.keep_length) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ErrorKind::Network);
      // An upper bound, since the client may give up before it has passed on all it received.
      EXPECT_LE(out.bytes.size(), 1000u);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // The download reports success for a truncated file, so a caller that must notice this has
      // to compare the size with one learnt elsewhere.
      EXPECT_EQ(*got, 1000u);
      EXPECT_EQ(out.bytes, body.substr(0, 1000));
    }
    // The rule is spent: the next answer is whole again, on a fresh connection.
    EXPECT_EQ(get(folder + "/big.bin").value_or("?"), body);
  }
  EXPECT_EQ(proxy->applied(), 2);
  // A cut ends its connection: the first cut uses up connection 1, the whole answer and the second
  // cut share connection 2, and the last answer opens connection 3.
  EXPECT_EQ(proxy->connections(), 3);
}

TEST_F(ThroughTheProxy, DelayedAndTrickledAnswersArriveWhole) {
  const std::string body = numbered(32'768);
  s_dav->put_file(folder.substr(1) + "/slow.bin", body);
  struct Case {
    const char* name;
    FaultProxy::Rule rule;
    std::size_t at_least_pieces;
  };
  // Trickling 32,768 bytes by 512 takes 64 writes, but reads may merge several of them, so only 4
  // pieces are required. A delay alone promises no more than one.
  std::vector<Case> cases{
      {"delayed", {.delay = 30ms}, 1},
      {"trickled", {.trickle_bytes = 512, .trickle_every = 5ms}, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table leaves match unset; it has to be filled in before the rule is added.
    c.rule.match = FaultProxy::on("GET", folder + "/slow.bin");
    proxy->add(c.rule);
    std::size_t pieces = 0;
    EXPECT_EQ(get(folder + "/slow.bin", &pieces).value_or("?"), body);
    EXPECT_GE(pieces, c.at_least_pieces);
  }
  EXPECT_EQ(proxy->applied(), 2);
  // Slow answers are not faults to the client: it neither gives up nor reconnects.
  EXPECT_EQ(proxy->connections(), 1);
}

} // namespace
} // namespace lodera::webdav
