// The pass against servers that refuse, break off or answer with hostile paths.

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "memory_remote_store.hpp"
#include "scripted_dav.hpp"
#include "scripted_http.hpp"
#include "sync/owner.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::MemoryRemoteStore;
using lodera::testing::RemoteOp;
using lodera::testing::ScriptedDav;
using lodera::testing::ScriptedHttp;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// The pass over real HTTP: the scripted DAV server serving a memory tree whose planned
// failures go over the wire as Apache's statuses.
struct OverTheWire : ::testing::Test {
  // The server is built on the tree, so the tree comes first and outlives it; the fixture, whose
  // client talks to the server, is destroyed before both. Tests reach into the tree directly to
  // place files and plan failures, while the engine sees it only through HTTP.
  MemoryRemoteStore tree;
  ScriptedDav server{tree};
  std::unique_ptr<SyncFixture> f;
  // The fixture waits for the server's address, hence the pointer. The work is done here and not
  // in a constructor because ASSERT_TRUE needs a void function to return from.
  void SetUp() override {
    auto client = webdav::build_dav_client(server.base_url(), "u", "t");
    ASSERT_TRUE(client);
    f = std::make_unique<SyncFixture>(std::make_shared<webdav::DavRemoteStore>(*client));
  }
};

TEST_F(OverTheWire, A423OnOneDownloadSkipsItAndDoesTheRest) {
  tree.put_file("/Z/a.txt", "a");
  tree.put_file("/Z/b.txt", "b");
  tree.put_file("/Z/c.txt", "c");
  tree.fail_next(RemoteOp::Download, AppError::locked());
  // Of three files one is put off and two come down; the planned failure is then used up, so the
  // next pass fetches the last one.
  auto summary = f->settle();
  EXPECT_EQ(summary.locked, 1u);
  EXPECT_EQ(summary.downloaded, 2u);
  EXPECT_EQ(f->settle().downloaded, 1u);
  EXPECT_EQ(f->local_state(), f->remote_state());
}

// A full vault would refuse the next files as well, so the pass ends here with the error. No row
// may remain: it would make the file's absence from the vault look like a deletion made there.
TEST_F(OverTheWire, A507OnUploadEndsThePassWithoutARow) {
  f->write_local("gros.bin", std::string(10000, 'g'));
  tree.fail_next(RemoteOp::Upload, AppError::quota_exceeded());
  auto summary = f->pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::QuotaExceeded);
  EXPECT_TRUE(f->rows().empty());
  EXPECT_EQ(f->local_state(), (Tree{{"gros.bin", std::string(10000, 'g')}}));
  f->settle();
  EXPECT_EQ(f->remote_state(), f->local_state());
}

TEST_F(OverTheWire, A412OnMoveSendsNothingAndTheNextPassMoves) {
  f->write_local("a.txt", "contenu");
  f->settle();
  f->rename_local("a.txt", "b.txt");
  tree.fail_next(RemoteOp::Move, AppError::already_exists());
  lodera::testing::LogCapture log;
  auto summary = f->settle();
  // Comparing the whole summary shows that the target is reported as left and that nothing was
  // uploaded, moved or deleted in its place.
  EXPECT_EQ(summary, PassSummary{.left = {"/Z/b.txt"}});
  EXPECT_EQ(log.matching("MOVE /Z/a.txt → /Z/b.txt refusé : la cible existe").size(), 1u);
  // The old name must stay in the vault while the new one is refused, or the document would be in
  // neither place there.
  EXPECT_EQ(f->remote_state(), (Tree{{"a.txt", "contenu"}}));
  EXPECT_EQ(f->settle().moved, 1u);
  EXPECT_EQ(f->remote_state(), (Tree{{"b.txt", "contenu"}}));
}

// A server of scripted answers: a zone listing and a body for every file.
struct Hostile {
  std::string multistatus;
  std::function<ScriptedHttp::Reply(const ScriptedHttp::Request&)> get;
  // The handler reads the members above at every request, so they are declared before the server
  // and outlive it. It also holds this, so the object must stay where it was built.
  ScriptedHttp server{[this](const ScriptedHttp::Request& r) { return answer(r); }};

  // Only the zone itself can be listed, with or without its slash; other folders are answered as
  // absent. What is neither a listing nor a scripted GET gets 403, so an engine that tried to
  // write to this server would be refused.
  ScriptedHttp::Reply answer(const ScriptedHttp::Request& r) {
    if (r.method == "PROPFIND" && (r.target == "/Z" || r.target == "/Z/"))
      return ScriptedHttp::Reply::make(207, "Multi-Status", {{"Content-Type", "application/xml"}}, multistatus);
    if (r.method == "PROPFIND") return ScriptedHttp::Reply::make(404, "Not Found", {}, "");
    if (r.method == "GET" && get) return get(r);
    return ScriptedHttp::Reply::make(403, "Forbidden", {}, "");
  }
};

// The path and the display name are inserted as given, with no escaping, so a test can make them
// disagree. Files get a fixed date, which keeps an unchanged entry equal from one listing to the
// next.
std::string response(const std::string& href, const std::string& display, bool folder, std::size_t size = 0) {
  std::string props = "<D:displayname>" + display + "</D:displayname>";
  props += folder ? "<D:resourcetype><D:collection/></D:resourcetype>"
                  : "<D:resourcetype/><D:getcontentlength>" + std::to_string(size) +
                        "</D:getcontentlength><D:getlastmodified>Mon, 13 May 2024 10:00:00 GMT</D:getlastmodified>";
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string multistatus(const std::vector<std::string>& responses) {
  std::string xml = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
  // A DAV listing includes the folder asked for among its own entries, so the zone comes first and
  // the reader must not take it for a child.
  xml += response("/Z/", "Z", true);
  for (const auto& r : responses) xml += r;
  return xml + "</D:multistatus>";
}

TEST(CutBody, ADownloadBrokenHalfWayLeavesTheOldFileNoPartAndNoRow) {
  Hostile h;
  const std::string body(20000, 'n');
  h.multistatus = multistatus({response("/Z/a.txt", "a.txt", false, body.size())});
  // The headers promise 20000 bytes and the connection ends after 7000, so the missing end has to
  // be noticed for the cut file not to replace the old one.
  h.get = [&](const ScriptedHttp::Request&) { return ScriptedHttp::Reply::cut(200, "OK", {}, body, 7000); };
  auto client = webdav::build_dav_client(h.server.base_url(), "u", "t");
  ASSERT_TRUE(client);
  SyncFixture f{std::make_shared<webdav::DavRemoteStore>(*client)};
  // A local file with a row whose remote side differs: the pass downloads over it.
  f.write_local("a.txt", "old");
  // Rows without a marker would look like a folder that lost its drive, and the pass would stop
  // before any download.
  ASSERT_TRUE(ensure_owner_marker(f.root(), f.context.owner));
  // The row records 3 bytes, the length of "old", while the listing announces 20000: the vault's
  // side counts as changed.
  ASSERT_TRUE(state::upsert_entry(f.context.db, {"/Z/a.txt", false, 3, 0, 3, 0}));
  auto rows_before = f.rows();
  auto summary = f.pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::Network) << summary.error().message();
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", "old"}}));
  EXPECT_EQ(f.rows(), rows_before);
}

TEST(HostileHrefs, NothingIsWrittenOutsideTheRoot) {
  Hostile h;
  h.get = [](const ScriptedHttp::Request&) { return ScriptedHttp::Reply::make(200, "OK", {}, "pwned"); };
  auto client = webdav::build_dav_client(h.server.base_url(), "u", "t");
  ASSERT_TRUE(client);
  // In turn: encoded parent folders, one and two levels up, an encoded NUL, an empty segment, a
  // path outside the zone, a plain path with a climbing display name, and an encoded slash that
  // would turn one name into two levels.
  const std::vector<std::vector<std::string>> answers = {
      {response("/Z/%2e%2e/evil.txt", "evil.txt", false, 5)},
      {response("/Z/%2E%2E/%2e%2e/evil.txt", "evil.txt", false, 5)},
      {response("/Z/nul%00.txt", "nul", false, 5)},
      {response("/Z//double.txt", "double", false, 5)},
      {response("/Other/evil.txt", "../../evil.txt", false, 5)},
      {response("/Z/ok.txt", "../../../evil.txt", false, 5)},
      {response("/Z/a%2Fb.txt", "a/b", false, 5)},
  };
  for (const auto& answer : answers) {
    h.multistatus = multistatus(answer);
    // A new folder and database for each answer keep the files and rows of one case out of the
    // next.
    SyncFixture f{std::make_shared<webdav::DavRemoteStore>(*client)};
    auto summary = f.pass();
    // An answer may be refused as a whole or accepted in part. Both are allowed, but a refusal
    // must be a protocol error and not a failure met later on the disk.
    if (!summary) EXPECT_EQ(summary.error().kind(), ErrorKind::Protocol) << answer[0];
    // Whatever was accepted landed below the root.
    for (auto it = fs::recursive_directory_iterator(f.dir()); it != fs::recursive_directory_iterator(); ++it) {
      auto relative = fs::relative(it->path(), f.dir()).string();
      // The fixture's folder holds the synced root and the database; the prefix also lets through
      // files named after the database.
      bool inside = relative.starts_with("local") || relative.starts_with("state.db");
      EXPECT_TRUE(inside) << answer[0] << " wrote " << relative;
    }
    // With the root one level below the fixture's folder, these are the places that two steps up
    // and one step up would reach.
    EXPECT_FALSE(fs::exists(f.dir().parent_path() / "evil.txt")) << answer[0];
    EXPECT_FALSE(fs::exists(f.root().parent_path() / "evil.txt")) << answer[0];
    // A display name never names the local file.
    for (const auto& [path, _] : f.local_state()) EXPECT_EQ(path.find(".."), std::string::npos) << path;
  }
}

// Remote names are judged on the path's last segment, as local ones are: a display name
// says nothing about what the file is called.
TEST(HostileHrefs, IgnoredNamesAreJudgedOnThePathNotTheDisplayName) {
  Hostile h;
  h.get = [](const ScriptedHttp::Request&) { return ScriptedHttp::Reply::make(200, "OK", {}, "xxxxx"); };
  h.multistatus =
      multistatus({response("/Z/Thumbs.db", "normal.txt", false, 5), response("/Z/ok.txt", "Thumbs.db", false, 5),
                   response("/Z/.lodera-owner", "x", false, 5)});
  auto client = webdav::build_dav_client(h.server.base_url(), "u", "t");
  ASSERT_TRUE(client);
  SyncFixture f{std::make_shared<webdav::DavRemoteStore>(*client)};
  auto summary = f.settle();
  // Only ok.txt comes down, although it is displayed as Thumbs.db. The real Thumbs.db is ignored
  // despite its ordinary display name, and a marker from the vault must not replace the local one.
  EXPECT_EQ(summary.downloaded, 1u);
  EXPECT_EQ(f.local_state(), (Tree{{"ok.txt", "xxxxx"}}));
}

// Two folders that list each other: each is listed once and the walk ends.
TEST(HostileHrefs, FoldersListingEachOtherAreListedOnce) {
  // The server's handler may run on another thread than the test, hence the atomic counter.
  std::atomic<int> listings{0};
  ScriptedHttp server([&](const ScriptedHttp::Request& r) {
    if (r.method != "PROPFIND") return ScriptedHttp::Reply::make(403, "Forbidden", {}, "");
    ++listings;
    std::string xml;
    if (r.target == "/Z/" || r.target == "/Z")
      xml = multistatus({response("/Z/a/", "a", true)});
    else if (r.target.starts_with("/Z/a"))
      xml = multistatus({response("/Z/b/", "b", true)});
    else
      xml = multistatus({response("/Z/%61/", "a", true)});
    return ScriptedHttp::Reply::make(207, "Multi-Status", {{"Content-Type", "application/xml"}}, xml);
  });
  auto client = webdav::build_dav_client(server.base_url(), "u", "t");
  ASSERT_TRUE(client);
  SyncFixture f{std::make_shared<webdav::DavRemoteStore>(*client)};
  auto summary = f.pass();
  EXPECT_TRUE(summary) << summary.error().message();
  // One listing each for the zone, a and b; a fourth would mean that the loop was entered again.
  EXPECT_EQ(listings.load(), 3);
}

} // namespace
} // namespace lodera::sync
