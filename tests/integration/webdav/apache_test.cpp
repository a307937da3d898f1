// The WebDAV client against a real Apache mod_dav server on loopback.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apache_dav.hpp"
#include "core/log.hpp"
#include "files.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "webdav/client.hpp"

namespace lodera::webdav {
namespace {

using testing::ApacheDav;
using testing::TempDir;

using testing::read_file;

// A source producing `total` bytes of a repeating pattern in pieces of at most `piece`.
http::ChunkSource pattern_source(std::uint64_t total, std::size_t piece, std::uint64_t* produced = nullptr) {
  // The position sits behind a shared_ptr because the lambda captures by value and its call
  // operator is const, so a plain counter could not advance. Copies of the returned source
  // therefore share one position: a second copy goes on where the first stopped instead of
  // starting again.
  auto sent = std::make_shared<std::uint64_t>(0);
  return [=](std::span<char> buffer) -> Result<std::size_t> {
    // The smallest of buffer room, piece size and bytes left wins. With a total of 10 and pieces
    // of 3, a large enough buffer gets 3, 3, 3 and 1 bytes, then 0, which marks the end of the
    // stream.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), piece, total - *sent}));
    // The letter depends on the absolute offset, not on the offset in this buffer, so the content
    // is the same however it is cut up. The period of 23 does not divide 4096 (the remainder is
    // 2), so a repeated or swapped 4096-byte block gives wrong letters.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (*sent + i) % 23);
    *sent += n;
    if (produced) *produced = *sent;
    return n;
  };
}

// The expected content for pattern_source. Both use the same formula and must change together, or
// the comparisons with stored files fail.
std::string pattern(std::uint64_t total) {
  std::string out(total, '\0');
  for (std::uint64_t i = 0; i < total; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// GoogleTest builds a new fixture object for each test, so each test has its own server, client,
// log capture and local directory, and can use fixed names such as /Up or b.txt without meeting
// another test's files.
class ApacheDavTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto started = ApacheDav::start();
    // A failed ASSERT in SetUp returns at once and GoogleTest skips the test body, which is why
    // the tests use server and client without checking them.
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The two extra slashes are deliberate input: the tests pass paths such as "/Zone" and expect
    // the same form back, so the builder has to cope with slashes at the end of the base URL.
    auto built = build_dav_client(server->base_url() + "//", server->user(), server->password());
    ASSERT_TRUE(built) << built.error().debug();
    client = *built;
    capture = std::make_unique<testing::LogCapture>();
  }
  void TearDown() override { capture.reset(); }

  // Members are destroyed in reverse order of declaration, so the client goes before the server it
  // talks to.
  std::unique_ptr<ApacheDav> server;
  DavClient client;
  std::unique_ptr<testing::LogCapture> capture;
  TempDir local;
};

TEST_F(ApacheDavTest, ListsStatsAndProbes) {
  server->put_file("Zone/a.txt", "hello");
  server->make_dir("Zone/Sub");
  ASSERT_TRUE(dav_probe(client));

  // A depth 1 answer also describes the folder asked about. The expected count of 2 holds only if
  // propfind leaves that entry out and returns just the children.
  auto entries = propfind(client, "/Zone", 1);
  ASSERT_TRUE(entries) << entries.error().debug();
  ASSERT_EQ(entries->size(), 2u);
  // Keyed by path because the order in which the server lists the children is not fixed.
  std::map<std::string, DavEntry> by_path;
  for (auto& e : *entries) by_path[e.path] = e;
  ASSERT_TRUE(by_path.contains("/Zone/a.txt"));
  EXPECT_EQ(by_path["/Zone/a.txt"].name, "a.txt");
  EXPECT_FALSE(by_path["/Zone/a.txt"].isDir);
  EXPECT_EQ(by_path["/Zone/a.txt"].size, 5u);
  EXPECT_TRUE(by_path["/Zone/a.txt"].lastModified.has_value());
  ASSERT_TRUE(by_path.contains("/Zone/Sub"));
  EXPECT_TRUE(by_path["/Zone/Sub"].isDir);
  // A folder has no size at all, which is different from a size of 0.
  EXPECT_FALSE(by_path["/Zone/Sub"].size.has_value());

  // Depth 0 keeps the folder itself; the trailing slash makes no difference.
  auto self = propfind(client, "/Zone/", 0);
  ASSERT_TRUE(self);
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ((*self)[0].path, "/Zone");
  EXPECT_TRUE((*self)[0].isDir);

  auto stat = dav_stat(client, "/Zone/a.txt");
  // Two layers are checked: the call succeeded, and the optional inside it holds an entry.
  ASSERT_TRUE(stat && stat->has_value());
  EXPECT_EQ((*stat)->size, 5u);

  // An absent path comes back as a NotFound error, not as a success with an empty optional.
  auto missing = dav_stat(client, "/Zone/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(ApacheDavTest, WrongPasswordIsUnauthorizedAndNeverLogged) {
  // Building the client succeeds even with a wrong password; the credentials are first tested by
  // the request that dav_probe sends.
  auto bad = build_dav_client(server->base_url(), server->user(), "wrong-token-XYZ");
  ASSERT_TRUE(bad);
  auto result = dav_probe(*bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Unauthorized);
  // Without this check the loop below would pass on an empty log.
  ASSERT_FALSE(capture->lines().empty());
  for (const auto& line : capture->lines()) {
    EXPECT_EQ(line.find("wrong-token-XYZ"), std::string::npos) << line;
    // The search for the password would miss an encoded form of it, so the header name must be
    // absent too.
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
  }
  // This client was built without trailing slashes, and the logged URL of the root still ends in
  // exactly one.
  EXPECT_NE(capture->lines().back().find("PROPFIND " + server->base_url() + "/ → 401 Unauthorized"), std::string::npos)
      << capture->lines().back();
}

TEST_F(ApacheDavTest, GetAndStreamedDownloadWithProgress) {
  // 307,217 bytes: the odd 17 keep the length off any round buffer size, so the last read is a
  // partial one.
  const std::string content = pattern(300 * 1024 + 17);
  server->put_file("Zone/big.bin", content);

  auto response = dav_get(client, "/Zone/big.bin");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  auto body = response->read_all();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, content);

  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  // Neither "deep" nor "er" exists yet; the download has to create the missing parent folders.
  auto destination = local.path() / "deep" / "er" / "big.bin";
  auto written =
      dav_download_to(client, "/Zone/big.bin", destination,
                      [&](std::uint64_t done, std::optional<std::uint64_t> total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(*written, content.size());
  EXPECT_EQ(read_file(destination), content);
  ASSERT_FALSE(calls.empty());
  // The reported counts are running totals, and they must strictly grow: two calls with the same
  // count fail here.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back().first, content.size());
  EXPECT_EQ(calls.back().second, content.size());
}

TEST_F(ApacheDavTest, DownloadOfMissingFileLeavesLocalFileUntouched) {
  auto destination = local.path() / "keep.txt";
  { std::ofstream(destination) << "precious"; }
  // A download that truncated the destination before it had seen the status would leave this file
  // empty.
  auto result = dav_download_to(client, "/nothing-here.txt", destination);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(read_file(destination), "precious");
}

TEST_F(ApacheDavTest, DownloadOfEmptyFileTruncatesAndReportsNoProgress) {
  server->put_file("empty.txt", "");
  auto destination = local.path() / "empty.txt";
  { std::ofstream(destination) << "old content"; }
  int calls = 0;
  // Success with 0 bytes still replaces the old content, but there is no progress to report, so
  // the callback must not run even once.
  auto written = dav_download_to(client, "/empty.txt", destination, [&](auto, auto) { ++calls; });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(std::filesystem::file_size(destination), 0u);
}

TEST_F(ApacheDavTest, PutEmptyAndMultiChunkFilesRoundTrip) {
  ASSERT_TRUE(dav_mkcol(client, "/Up"));
  ASSERT_TRUE(dav_put(client, "/Up/empty.txt", pattern_source(0, 4096), 0));
  EXPECT_EQ(read_file(server->root() / "Up" / "empty.txt"), "");

  // 3,145,851 bytes in pieces of at most 4096 take at least 769 calls of the source, the last full
  // split being 768 pieces plus 123 bytes.
  const std::uint64_t size = 3 * 1024 * 1024 + 123;
  ASSERT_TRUE(dav_put(client, "/Up/multi.bin", pattern_source(size, 4096), size));
  EXPECT_EQ(read_file(server->root() / "Up" / "multi.bin"), pattern(size));

  // Overwriting an existing file is success too (204).
  ASSERT_TRUE(dav_put(client, "/Up/multi.bin", pattern_source(10, 3), 10));
  // The new content is far shorter than the old, so this also shows that no tail of the 3 MB
  // version remains.
  EXPECT_EQ(read_file(server->root() / "Up" / "multi.bin"), pattern(10));

  // Under a missing parent.
  auto orphan = dav_put(client, "/Nope/x.txt", pattern_source(3, 3), 3);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::MissingParent);
}

TEST_F(ApacheDavTest, StreamThatDoesNotMatchItsLengthFailsAndStoresNothingWrong) {
  ASSERT_TRUE(dav_mkcol(client, "/Up"));
  // Ends early: the server must not keep a short file passing for the whole.
  auto short_put = dav_put(client, "/Up/short.bin", pattern_source(1000, 100), 5000);
  ASSERT_FALSE(short_put);
  EXPECT_EQ(short_put.error().kind(), ErrorKind::Network);
  // Runs long: the file changed while it was being sent.
  auto long_put = dav_put(client, "/Up/long.bin", pattern_source(6000, 100), 5000);
  ASSERT_FALSE(long_put);
  EXPECT_EQ(long_put.error().kind(), ErrorKind::Network);
  // A stream error ends the request as a transport failure.
  http::ChunkSource broken = [](std::span<char>) -> Result<std::size_t> { return fail(AppError::other("disk")); };
  auto broken_put = dav_put(client, "/Up/broken.bin", broken, 10);
  ASSERT_FALSE(broken_put);
  // The source's own error kind does not come through: the caller sees Network, as in the two
  // length mismatches above.
  EXPECT_EQ(broken_put.error().kind(), ErrorKind::Network);
  // The client is still usable afterwards.
  EXPECT_TRUE(dav_probe(client));
}

TEST_F(ApacheDavTest, UploadFromLocalFile) {
  const std::string content = pattern(70000);
  auto source = local.path() / "src.bin";
  { std::ofstream(source, std::ios::binary) << content; }
  ASSERT_TRUE(dav_upload_from(client, "/up.bin", source));
  EXPECT_EQ(read_file(server->root() / "up.bin"), content);

  auto missing = dav_upload_from(client, "/x.bin", local.path() / "absent.bin");
  ASSERT_FALSE(missing);
  // A missing local file is reported as Other, so it cannot be mistaken for NotFound, which stands
  // for a path absent on the server.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
  // Only the prefix is compared, because the reason after the colon comes from the system and can
  // vary.
  EXPECT_TRUE(missing.error().text().starts_with("lecture de " + (local.path() / "absent.bin").string() + " : "))
      << missing.error().text();
}

TEST_F(ApacheDavTest, MoveDeleteMkcolStatusesAreMapped) {
  server->put_file("a.txt", "A");
  server->put_file("b.txt", "B");
  auto onto_existing = dav_move(client, "/a.txt", "/b.txt", Overwrite::No);
  ASSERT_FALSE(onto_existing);
  EXPECT_EQ(onto_existing.error().kind(), ErrorKind::AlreadyExists); // 412
  // The refusal must leave the target alone: it still holds "B", not "A".
  EXPECT_EQ(read_file(server->root() / "b.txt"), "B");

  ASSERT_TRUE(dav_move(client, "/a.txt", "/c.txt", Overwrite::No));
  EXPECT_EQ(read_file(server->root() / "c.txt"), "A");
  ASSERT_TRUE(dav_move(client, "/c.txt", "/b.txt", Overwrite::Yes));
  EXPECT_EQ(read_file(server->root() / "b.txt"), "A");

  ASSERT_TRUE(dav_mkcol(client, "/F"));
  auto again = dav_mkcol(client, "/F");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists); // 405
  auto orphan = dav_mkcol(client, "/G/H");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::MissingParent); // 409

  ASSERT_TRUE(dav_delete(client, "/F"));
  ASSERT_TRUE(dav_delete(client, "/b.txt"));
  // Deleting the same path twice is an error the second time, so callers that accept an absent
  // file must handle NotFound themselves.
  auto gone = dav_delete(client, "/b.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(server->root() / "b.txt"));
}

TEST_F(ApacheDavTest, AwkwardNamesRoundTrip) {
  // Several of these break a URL when left unescaped: "#" starts a fragment, "?" starts a query,
  // and the "%" in "100%.txt" does not begin a valid escape. The accented names and the emoji take
  // several bytes per character.
  const std::vector<std::string> names = {
      "with space.txt",
      "hash#tag.txt",
      "what?.txt",
      "100%.txt",
      "a+b.txt",
      "Tom & Jerry.txt",
      "été à Noël.txt",
      "emoji 😀.txt",
      "semi;colon=eq@at,comma.txt",
      "[brackets]{braces}^`|.txt",
  };
  ASSERT_TRUE(dav_mkcol(client, "/Zone é #1"));
  for (const auto& name : names) {
    const std::string path = "/Zone é #1/" + name;
    // The body length is the name's length in bytes, which ties the expected content to the name.
    ASSERT_TRUE(dav_put(client, path, pattern_source(name.size(), 7), name.size())) << name;
    auto stat = dav_stat(client, path);
    ASSERT_TRUE(stat && stat->has_value()) << name;
    EXPECT_EQ((*stat)->path, path);
    EXPECT_EQ((*stat)->name, name);
    auto got = dav_get(client, path);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got->read_all(), pattern(name.size())) << name;
    // Looking on the disk catches an encoding error that cancels itself out, such as escaping
    // twice on the way in and undoing it twice on the way back.
    EXPECT_TRUE(std::filesystem::exists(server->root() / "Zone é #1" / name)) << name;
  }
  auto listing = propfind(client, "/Zone é #1/", 1);
  ASSERT_TRUE(listing);
  std::set<std::string> listed;
  for (auto& e : *listing) listed.insert(e.name);
  // Comparing whole sets makes a missing, extra or altered name fail, whatever the listing order.
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));

  // WebDAV sends the target of a MOVE in a header, not in the request line, so its escaping needs
  // a test of its own.
  ASSERT_TRUE(dav_move(client, "/Zone é #1/100%.txt", "/Zone é #1/moved ?#%.txt", Overwrite::No));
  EXPECT_TRUE(std::filesystem::exists(server->root() / "Zone é #1" / "moved ?#%.txt"));
}

TEST_F(ApacheDavTest, CopiesShareTheConnectionAcrossThreads) {
  server->put_file("t.txt", "x");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // The client is captured by value, so each thread works on its own copy, while ok is shared by
    // reference and has to be atomic.
    threads.emplace_back([copy = client, &ok] {
      for (int i = 0; i < 20; ++i) {
        auto got = dav_get(copy, "/t.txt");
        // A failed request is simply not counted; the total after the joins shows it.
        if (got && got->read_all().value_or("") == "x") ++ok;
      }
    });
  }
  // The joins must come before ok is read and before it goes out of scope, since the threads hold
  // a reference to it. The full count is 8 threads times 20 requests, 160.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

} // namespace
} // namespace lodera::webdav
