// One contract for every remote store: the same cases run against Apache mod_dav, the
// scripted DAV server and the in-memory store, so the engine's tests on the memory store
// mean what they would mean on a real server.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "apache_dav.hpp"
#include "files.hpp"
#include "memory_remote_store.hpp"
#include "scripted_dav.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::webdav {
namespace {

using testing::MemoryRemoteStore;
using testing::RemoteOp;

// One store under test with a way to seed and inspect it behind its back. Paths are
// the store's own ("/Z/a.txt").
class Side {
public:
  // The fixture deletes each side through a pointer to this base, which needs a virtual
  // destructor.
  virtual ~Side() = default;
  virtual RemoteStore& store() = 0;
  // Tests seed paths such as "/Z/Dir/deep/inner.txt" without making the folders first, so an
  // implementation has to provide the missing parents.
  virtual void seed_file(std::string_view path, std::string_view bytes) = 0;
  virtual void seed_folder(std::string_view path) = 0;
  // Returns nullopt when there is no file at the path and an empty string for an empty file; the
  // upload tests rely on the difference.
  virtual std::optional<std::string> file(std::string_view path) = 0;
  virtual bool folder(std::string_view path) = 0;
};

class MemorySide final : public Side {
public:
  RemoteStore& store() override { return m_tree; }
  void seed_file(std::string_view path, std::string_view bytes) override { m_tree.put_file(path, bytes); }
  void seed_folder(std::string_view path) override { m_tree.put_folder(path); }
  std::optional<std::string> file(std::string_view path) override { return m_tree.file(path); }
  bool folder(std::string_view path) override { return m_tree.folder_exists(path); }

protected:
  MemoryRemoteStore m_tree;
};

class ScriptedSide final : public Side {
public:
  ScriptedSide() : m_server(m_tree), m_store(*build_dav_client(m_server.base_url(), "u", "t")) {}
  RemoteStore& store() override { return m_store; }
  // Seeding and inspecting go straight to the tree, while store() reaches the same tree over HTTP.
  // An error in the client therefore cannot hide itself by being made in both directions.
  void seed_file(std::string_view path, std::string_view bytes) override { m_tree.put_file(path, bytes); }
  void seed_folder(std::string_view path) override { m_tree.put_folder(path); }
  std::optional<std::string> file(std::string_view path) override { return m_tree.file(path); }
  bool folder(std::string_view path) override { return m_tree.folder_exists(path); }

private:
  // The order matters: the server is built on the tree, and the store needs the server's URL.
  // Destruction runs the other way, so the tree outlives both.
  MemoryRemoteStore m_tree;
  testing::ScriptedDav m_server;
  DavRemoteStore m_store;
};

// Entry paths come from the server's hrefs, so each test gets a server of its own
// rather than a subfolder of a shared one.
class ApacheSide final : public Side {
public:
  explicit ApacheSide(std::unique_ptr<testing::ApacheDav> server)
      : m_server(std::move(server)),
        m_store(*build_dav_client(m_server->base_url(), m_server->user(), m_server->password())) {}
  RemoteStore& store() override { return m_store; }
  void seed_file(std::string_view path, std::string_view bytes) override {
    // Drops the leading slash, as the server helper is given paths relative to its root:
    // "/Z/a.txt" becomes "Z/a.txt".
    m_server->put_file(std::string(path.substr(1)), bytes);
  }
  void seed_folder(std::string_view path) override { m_server->make_dir(std::string(path.substr(1))); }
  std::optional<std::string> file(std::string_view path) override {
    auto local = local_path(path);
    if (!std::filesystem::is_regular_file(local)) return std::nullopt;
    return testing::read_file(local);
  }
  bool folder(std::string_view path) override { return std::filesystem::is_directory(local_path(path)); }

private:
  std::filesystem::path local_path(std::string_view path) const {
    // relative_path() is needed because joining an absolute path with operator/ discards the left
    // side, which would point the check at the real "/Z" of the machine.
    return m_server->root() / std::filesystem::path(std::string(path)).relative_path();
  }
  // Must stay ahead of m_store, whose initialiser reads the URL and the credentials through this
  // pointer after the constructor argument has been moved from.
  std::unique_ptr<testing::ApacheDav> m_server;
  DavRemoteStore m_store;
};

enum class Backend { Apache, Scripted, Memory };
// GoogleTest finds this by argument-dependent lookup and prints the backend's name in failure
// messages instead of raw bytes.
void PrintTo(Backend backend, std::ostream* out) {
  *out << (backend == Backend::Apache ? "Apache" : backend == Backend::Scripted ? "Scripted" : "Memory");
}

// Gives the last part of each test's name, as in
// "Stores/RemoteStoreContract.ListsAFolderWithoutItself/Apache". GoogleTest wants these names
// unique, without spaces or punctuation.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
  case Backend::Apache: return "Apache";
  case Backend::Scripted: return "Scripted";
  case Backend::Memory: return "Memory";
  }
  return "Unknown";
}

// A part file in memory, which may be told to fail its writes.
class RecordingFile final : public WritableFile {
public:
  FsResult<void> append(std::string_view bytes) override {
    // Counted before the planned failure, so a test can tell how often a write was tried and not
    // just how often it worked.
    ++appends;
    if (fail_with) return fs_fail(fail_with);
    bytes_written += bytes;
    return {};
  }
  FsResult<void> sync() override { return {}; }
  FsResult<void> close() override { return {}; }
  std::string bytes_written;
  int appends = 0;
  // The errno value that append() reports; 0 lets the writes through.
  int fail_with = 0;
};

// Cycles through the letters a to w. A period of 23 does not divide the usual power-of-two buffer
// sizes, so a lost or repeated block changes the content.
std::string pattern(std::size_t total) {
  std::string out(total, '\0');
  for (std::size_t i = 0; i < total; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// Gives `bytes` in pieces of at most 1000, then ends.
http::ChunkSource source_of(std::string bytes) {
  // Held by a shared pointer so that copies of the returned function go on from the same position
  // instead of each starting over.
  auto rest = std::make_shared<std::string>(std::move(bytes));
  return [rest](std::span<char> buffer) -> Result<std::size_t> {
    // The smallest of the room offered, what is left and 1000. With large buffers, 2500 bytes come
    // as 1000, 1000 and 500, and the next call returns 0, which is the end.
    std::size_t n = std::min({buffer.size(), rest->size(), std::size_t{1000}});
    std::copy_n(rest->data(), n, buffer.data());
    rest->erase(0, n);
    return n;
  };
}

// "ok", or the error's kind by name ("Http(502)" for an unmapped status), so that a
// mismatch prints what the store answered.
std::string outcome(const Result<void>& result) {
  if (result) return "ok";
  std::string text = result.error().debug();
  // Cuts the debug text at its first parenthesis, leaving the bare kind; a text without one is
  // kept whole, since substr accepts npos as a length. Http keeps its number because the status is
  // what tells those errors apart.
  return result.error().kind() == ErrorKind::Http ? text : text.substr(0, text.find('('));
}

class RemoteStoreContract : public ::testing::TestWithParam<Backend> {
protected:
  void SetUp() override {
    switch (GetParam()) {
    case Backend::Memory: m_side = std::make_unique<MemorySide>(); break;
    case Backend::Scripted: m_side = std::make_unique<ScriptedSide>(); break;
    case Backend::Apache: {
      auto started = testing::ApacheDav::start();
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs with m_side
      // still null.
      ASSERT_TRUE(started) << started.error();
      m_side = std::make_unique<ApacheSide>(std::move(*started));
      break;
    }
    }
  }
  Side& side() { return *m_side; }
  RemoteStore& store() { return m_side->store(); }

  // GoogleTest builds a new fixture for each test, so each one starts with a store of its own and
  // "/Z" can be seeded or made afresh.
  std::unique_ptr<Side> m_side;
};

TEST_P(RemoteStoreContract, ListsAFolderWithoutItself) {
  side().seed_file("/Z/a.txt", "hello");
  side().seed_folder("/Z/Sub");
  // A folder may be named with or without the trailing slash, and both must give the same entries.
  for (std::string_view folder : {"/Z", "/Z/"}) {
    auto entries = store().list(folder);
    ASSERT_TRUE(entries) << entries.error().debug();
    std::map<std::string, DavEntry> by_path;
    // Keyed by path because the order of a listing is not part of the contract.
    for (const auto& entry : *entries) by_path[entry.path] = entry;
    ASSERT_EQ(by_path.size(), 2u) << folder;
    const DavEntry& file = by_path["/Z/a.txt"];
    EXPECT_EQ(file.name, "a.txt");
    EXPECT_FALSE(file.isDir);
    EXPECT_EQ(file.size, 5u);
    EXPECT_TRUE(file.lastModified.has_value());
    const DavEntry& sub = by_path["/Z/Sub"];
    EXPECT_EQ(sub.name, "Sub");
    EXPECT_TRUE(sub.isDir);
    // A folder has no size at all, which is not the same as a size of 0.
    EXPECT_FALSE(sub.size.has_value());
  }
  auto root = store().list("/");
  ASSERT_TRUE(root);
  // The listing goes one level deep: "/Z" appears, while "/Z/a.txt" and "/Z/Sub" do not.
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ(root->front().path, "/Z");

  auto empty = store().list("/Z/Sub");
  ASSERT_TRUE(empty);
  // An empty folder is a success with no entries; the missing folder below is an error. Callers
  // must be able to tell the two apart.
  EXPECT_TRUE(empty->empty());

  auto missing = store().list("/Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_P(RemoteStoreContract, StatAnswersTheEntryOrNotFound) {
  side().seed_file("/Z/a.txt", "hello");
  auto file = store().stat("/Z/a.txt");
  // There are two layers to check: the request succeeded, and it produced an entry.
  ASSERT_TRUE(file && file->has_value());
  EXPECT_EQ((*file)->path, "/Z/a.txt");
  EXPECT_EQ((*file)->size, 5u);
  EXPECT_FALSE((*file)->isDir);

  auto folder = store().stat("/Z");
  ASSERT_TRUE(folder && folder->has_value());
  EXPECT_TRUE((*folder)->isDir);

  auto root = store().stat("/");
  ASSERT_TRUE(root && root->has_value());
  EXPECT_TRUE((*root)->isDir);
  EXPECT_EQ((*root)->path, "/");

  // A missing file in an existing folder and a path whose folder is missing too both give
  // NotFound.
  for (std::string_view missing : {"/Z/none.txt", "/Nope/a.txt"}) {
    auto gone = store().stat(missing);
    ASSERT_FALSE(gone) << missing;
    EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound) << missing;
  }
}

TEST_P(RemoteStoreContract, NamesKeepTheirBytesBothWays) {
  // The names hold characters with a meaning of their own in URLs (#, %, ?) or in XML (&), along
  // with spaces, quotes and multi-byte letters. Each must survive the way out in the request and
  // the way back in the listing.
  const std::string names[] = {"été #1 100%?.txt", "a+b & c;d=e", "[x] {y} ^z`|.md", "日本語 'quote'"};
  for (const auto& name : names) {
    const std::string path = "/Z/" + name;
    // The first pass creates the folder. On later passes make_folder refuses because it exists,
    // and the right-hand side accepts that.
    ASSERT_TRUE(store().make_folder("/Z") || side().folder("/Z"));
    // Each file contains its own name, so two names that ended up on one path would show in the
    // content. The length is in bytes: the last name takes 17, nine of them for its three Japanese
    // characters.
    auto stored = store().upload(path, source_of(name), name.size());
    ASSERT_TRUE(stored) << name << ": " << stored.error().debug();
    EXPECT_EQ(side().file(path), name);
    auto stat = store().stat(path);
    ASSERT_TRUE(stat && stat->has_value()) << name;
    EXPECT_EQ((*stat)->name, name);
    EXPECT_EQ((*stat)->path, path);
  }
  auto entries = store().list("/Z");
  ASSERT_TRUE(entries);
  std::set<std::string> listed;
  for (const auto& entry : *entries) listed.insert(entry.name);
  EXPECT_EQ(listed, std::set<std::string>(std::begin(names), std::end(names)));
}

TEST_P(RemoteStoreContract, DownloadStreamsIntoThePartFileWithProgress) {
  // 307217 bytes, so the content spans many network reads and ends with an odd tail.
  const std::string content = pattern(300 * 1024 + 17);
  side().seed_file("/Z/big.bin", content);
  RecordingFile part;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
  auto written = store().download("/Z/big.bin", part, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(written) << written.error().debug();
  EXPECT_EQ(*written, content.size());
  EXPECT_TRUE(part.bytes_written == content);
  ASSERT_FALSE(calls.empty());
  // Progress must grow strictly: a repeated report of the same amount fails here, even at the end.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{content.size()}, std::optional<std::uint64_t>(content.size())));

  RecordingFile untouched;
  auto missing = store().download("/Z/none.bin", untouched, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The body of an error answer must not reach the part file, so not even one append is allowed.
  EXPECT_EQ(untouched.appends, 0);

  // A folder has no body to download.
  side().seed_folder("/Z/Sub");
  auto folder = store().download("/Z/Sub", untouched, {});
  ASSERT_FALSE(folder);
  // The whole error is compared, message included, which ties the memory store's answer to that of
  // the two DAV stores.
  EXPECT_EQ(folder.error(), MemoryRemoteStore::folder_download_error());
  EXPECT_EQ(untouched.appends, 0);
}

TEST_P(RemoteStoreContract, DownloadStopsAtTheFirstFailedWrite) {
  side().seed_file("/Z/big.bin", pattern(200 * 1024));
  RecordingFile full;
  full.fail_with = ENOSPC;
  auto result = store().download("/Z/big.bin", full, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Other);
  EXPECT_EQ(result.error().message(), "écriture du fichier partiel : No space left on device");
  // 200 KiB would normally take several writes; a single append shows that the download gave up at
  // once instead of trying the remaining pieces.
  EXPECT_EQ(full.appends, 1);
}

TEST_P(RemoteStoreContract, UploadCreatesReplacesAndNeedsTheParent) {
  side().seed_folder("/Z");
  const std::string first = pattern(70 * 1024 + 3);
  ASSERT_TRUE(store().upload("/Z/doc.bin", source_of(first), first.size()));
  EXPECT_EQ(side().file("/Z/doc.bin"), first);
  // The replacement is far shorter than the first version, so leftover bytes of the old content
  // would be noticed.
  ASSERT_TRUE(store().upload("/Z/doc.bin", source_of("v2"), 2));
  EXPECT_EQ(side().file("/Z/doc.bin"), "v2");
  // A length of 0 still creates the file, and the check below tells it from a missing one.
  ASSERT_TRUE(store().upload("/Z/empty", source_of(""), 0));
  EXPECT_EQ(side().file("/Z/empty"), "");

  EXPECT_EQ(outcome(store().upload("/Nope/doc.bin", source_of("x"), 1)), "MissingParent");
  // The refused upload must not create the parent folder on its way.
  EXPECT_FALSE(side().folder("/Nope"));
  // A folder is never replaced by a file; Apache answers 409 there.
  side().seed_file("/Z/Sub/kept.txt", "K");
  EXPECT_EQ(outcome(store().upload("/Z/Sub", source_of("x"), 1)), "MissingParent");
  EXPECT_EQ(side().file("/Z/Sub/kept.txt"), "K");
}

// The file's current strong entity tag. Apache's stays weak for about a second after a
// change, and a weak one is never matched: wait until it hardens.
std::string strong_tag(RemoteStore& store, std::string_view path) {
  // Up to 30 tries 100 ms apart, about three seconds, which leaves room for the second Apache
  // needs. An empty result means there was no tag, the request failed or the tag stayed weak.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto head = store.head(path);
    if (!head || !head->etag) return {};
    if (!head->etag->starts_with("W/")) return *head->etag;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

TEST_P(RemoteStoreContract, WritesHonourTheVersionTheyName) {
  side().seed_file("/Z/doc.txt", "version 1");
  auto head = store().head("/Z/doc.txt");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->size, 9u);
  EXPECT_TRUE(head->lastModified);
  EXPECT_TRUE(head->etag);
  auto missing = store().head("/Z/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  const std::string first = strong_tag(store(), "/Z/doc.txt");
  // An empty tag would make the conditional writes below meaningless, so the test stops here.
  ASSERT_FALSE(first.empty());

  // Someone else's version since: refused, theirs kept.
  side().seed_file("/Z/doc.txt", "their version");
  // The seed above changed the file after the tag was read, so the tag names a version that is
  // gone. The refusal has the same kind as a path that is already taken.
  EXPECT_EQ(outcome(store().upload("/Z/doc.txt", source_of("mine"), 4, WriteCondition::match(first))), "AlreadyExists");
  EXPECT_EQ(outcome(store().remove("/Z/doc.txt", WriteCondition::match(first))), "AlreadyExists");
  EXPECT_EQ(side().file("/Z/doc.txt"), "their version");
  // A path that must still be free.
  EXPECT_EQ(outcome(store().upload("/Z/doc.txt", source_of("mine"), 4, WriteCondition::absent())), "AlreadyExists");
  EXPECT_EQ(side().file("/Z/doc.txt"), "their version");
  EXPECT_EQ(outcome(store().upload("/Z/new.txt", source_of("new"), 3, WriteCondition::absent())), "ok");
  EXPECT_EQ(side().file("/Z/new.txt"), "new");

  // The version named is still there: the write goes through.
  EXPECT_EQ(outcome(store().upload("/Z/doc.txt", source_of("mine"), 4,
                                   WriteCondition::match(strong_tag(store(), "/Z/doc.txt")))),
            "ok");
  EXPECT_EQ(side().file("/Z/doc.txt"), "mine");
  // The upload just before gave the file a new version, so the tag has to be read again for the
  // removal to match.
  EXPECT_EQ(outcome(store().remove("/Z/doc.txt", WriteCondition::match(strong_tag(store(), "/Z/doc.txt")))), "ok");
  EXPECT_FALSE(side().file("/Z/doc.txt"));
}

TEST_P(RemoteStoreContract, UploadWithABodyOfTheWrongLengthFails) {
  side().seed_file("/Z/doc.txt", "before");
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t announced;
  };
  // "short" is 5 bytes where 10 are announced, and the second body is 16 bytes where 4 are
  // announced. Both directions must fail.
  const Case cases[] = {{"ends early", "short", 10}, {"runs long", "longer than said", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(store().upload("/Z/new.txt", source_of(c.bytes), c.announced)), "Network") << c.name;
    EXPECT_EQ(outcome(store().upload("/Z/doc.txt", source_of(c.bytes), c.announced)), "Network") << c.name;
    // Nothing of a wrong body is stored: the old file stays, no new one appears.
    EXPECT_EQ(side().file("/Z/doc.txt"), "before") << c.name;
    EXPECT_EQ(side().file("/Z/new.txt"), std::nullopt) << c.name;
  }
}

TEST_P(RemoteStoreContract, MoveRenamesAndHonoursOverwrite) {
  side().seed_file("/Z/a.txt", "A");
  side().seed_file("/Z/b.txt", "B");
  side().seed_file("/Z/Dir/inner.txt", "I");

  ASSERT_TRUE(store().move("/Z/a.txt", "/Z/c.txt", Overwrite::No));
  EXPECT_EQ(side().file("/Z/a.txt"), std::nullopt);
  EXPECT_EQ(side().file("/Z/c.txt"), "A");

  EXPECT_EQ(outcome(store().move("/Z/c.txt", "/Z/b.txt", Overwrite::No)), "AlreadyExists");
  // A refused move leaves both ends as they were: the source is still there and the target keeps
  // its content.
  EXPECT_EQ(side().file("/Z/c.txt"), "A");
  EXPECT_EQ(side().file("/Z/b.txt"), "B");

  ASSERT_TRUE(store().move("/Z/c.txt", "/Z/b.txt", Overwrite::Yes));
  EXPECT_EQ(side().file("/Z/c.txt"), std::nullopt);
  EXPECT_EQ(side().file("/Z/b.txt"), "A");

  ASSERT_TRUE(store().move("/Z/Dir", "/Z/Renamed", Overwrite::No));
  EXPECT_FALSE(side().folder("/Z/Dir"));
  EXPECT_EQ(side().file("/Z/Renamed/inner.txt"), "I");

  EXPECT_EQ(outcome(store().move("/Z/none.txt", "/Z/d.txt", Overwrite::Yes)), "NotFound");
  // Apache answers 500, not 409, for a target whose parent is missing.
  EXPECT_EQ(outcome(store().move("/Z/b.txt", "/Nope/b.txt", Overwrite::No)), "Http(500)");
  // The source must survive a move that fails because of its target.
  EXPECT_EQ(side().file("/Z/b.txt"), "A");

  // Onto itself or into its own subtree: refused, nothing moves.
  EXPECT_EQ(outcome(store().move("/Z/b.txt", "/Z/b.txt", Overwrite::Yes)), "ReadOnly");
  EXPECT_EQ(outcome(store().move("/Z/Renamed", "/Z/Renamed/Inside", Overwrite::No)), "ReadOnly");
  EXPECT_EQ(side().file("/Z/Renamed/inner.txt"), "I");

  // Overwrite::Yes replaces a folder target whole.
  side().seed_file("/Z/Other/old.txt", "O");
  ASSERT_TRUE(store().move("/Z/Renamed", "/Z/Other", Overwrite::Yes));
  EXPECT_EQ(side().file("/Z/Other/inner.txt"), "I");
  // The target folder is replaced and not merged, so a file that existed only in the old one is
  // gone.
  EXPECT_EQ(side().file("/Z/Other/old.txt"), std::nullopt);
}

TEST_P(RemoteStoreContract, RemoveTakesFilesAndWholeFolders) {
  side().seed_file("/Z/a.txt", "A");
  side().seed_file("/Z/Dir/deep/inner.txt", "I");
  ASSERT_TRUE(store().remove("/Z/a.txt"));
  EXPECT_EQ(side().file("/Z/a.txt"), std::nullopt);
  // The folder still holds a subfolder and a file; removal takes the whole tree without a separate
  // option.
  ASSERT_TRUE(store().remove("/Z/Dir"));
  EXPECT_FALSE(side().folder("/Z/Dir"));
  EXPECT_TRUE(side().folder("/Z"));
  EXPECT_EQ(outcome(store().remove("/Z/a.txt")), "NotFound");
}

TEST_P(RemoteStoreContract, MakeFolderRefusesExistingAndMissingParent) {
  ASSERT_TRUE(store().make_folder("/Z"));
  EXPECT_TRUE(side().folder("/Z"));
  side().seed_file("/Z/file", "x");
  EXPECT_EQ(outcome(store().make_folder("/Z")), "AlreadyExists");
  // A file at the path blocks the folder just as an existing folder does, and the check below
  // shows that the file is left alone.
  EXPECT_EQ(outcome(store().make_folder("/Z/file")), "AlreadyExists");
  EXPECT_EQ(side().file("/Z/file"), "x");
  EXPECT_EQ(outcome(store().make_folder("/Nope/Sub")), "MissingParent");
  EXPECT_FALSE(side().folder("/Nope"));
}

// Runs every case of the contract once for each backend, so a new TEST_P is checked against all
// three without further registration.
INSTANTIATE_TEST_SUITE_P(Stores, RemoteStoreContract,
                         ::testing::Values(Backend::Apache, Backend::Scripted, Backend::Memory), backend_name);

// The memory store's own promises to the engine's tests: counts by kind and planned failures.
TEST(MemoryRemoteStore, CountsRequestsAndFailsTheNextOnesOfAKind) {
  MemoryRemoteStore remote;
  // A fixed clock lets the modification times below be compared exactly.
  remote.set_clock(1'700'000'000);
  remote.put_folder("/Z");
  // Plans the refusal for the next two uploads only: the loop uses up both, and the third upload
  // goes through.
  remote.fail_next(RemoteOp::Upload, AppError::quota_exceeded(), 2);
  for (int i = 0; i < 2; ++i) {
    auto refused = remote.upload("/Z/a.txt", source_of("abc"), 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::quota_exceeded());
  }
  EXPECT_EQ(remote.file("/Z/a.txt"), std::nullopt);
  ASSERT_TRUE(remote.upload("/Z/a.txt", source_of("abc"), 3));
  ASSERT_TRUE(remote.move("/Z/a.txt", "/Z/b.txt", Overwrite::No));
  // Refused requests count as well: two planned failures and one success make 3.
  EXPECT_EQ(remote.count(RemoteOp::Upload), 3u);
  EXPECT_EQ(remote.count(RemoteOp::Move), 1u);
  EXPECT_EQ(remote.count(RemoteOp::Download), 0u);

  auto entry = remote.stat("/Z/b.txt");
  ASSERT_TRUE(entry && entry->has_value());
  EXPECT_EQ((*entry)->lastModified, 1'700'000'000);
  EXPECT_EQ(remote.tree().at("/Z/b.txt"), (MemoryRemoteStore::Node{false, "abc", 1'700'000'000}));

  remote.reset_counts();
  EXPECT_EQ(remote.count(RemoteOp::Upload), 0u);
}

// A fault planned on the memory tree reaches the DAV client as the same kind through the
// scripted server: a dropped connection is Network, a 507 is QuotaExceeded.
TEST(ScriptedDav, PlannedFailuresCrossTheWireAsTheirKinds) {
  // Declared before the server that works on it, so it is still alive when the server is
  // destroyed.
  MemoryRemoteStore tree;
  tree.put_file("/Z/a.txt", "abc");
  testing::ScriptedDav server(tree);
  DavRemoteStore store(*build_dav_client(server.base_url(), "u", "t"));

  // Each fault is planned for one kind of operation, right before the request that should meet it.
  tree.fail_next(RemoteOp::Download, AppError::network("cut"));
  RecordingFile part;
  auto cut = store.download("/Z/a.txt", part, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::Network);

  tree.fail_next(RemoteOp::Upload, AppError::quota_exceeded());
  EXPECT_EQ(outcome(store.upload("/Z/b.txt", source_of("x"), 1)), "QuotaExceeded");
  tree.fail_next(RemoteOp::MakeFolder, AppError::locked());
  EXPECT_EQ(outcome(store.make_folder("/Z/Sub")), "Locked");

  // A body that breaks off mid-way is Network, and what arrived stays the caller's.
  const std::string body(5000, 'q');
  testing::ScriptedHttp cutting([&](const testing::ScriptedHttp::Request&) {
    // The answer has a body of 5000 bytes but is cut after 1000, so the client sees a good status
    // first and the failure later.
    return testing::ScriptedHttp::Reply::cut(200, "OK", {}, body, 1000);
  });
  DavRemoteStore broken(*build_dav_client(cutting.base_url(), "u", "t"));
  RecordingFile partial;
  auto broke = broken.download("/x", partial, {});
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().kind(), ErrorKind::Network);
  // An upper bound and not an exact count, because bytes that had arrived may not have been handed
  // on when the connection broke.
  EXPECT_LE(partial.bytes_written.size(), 1000u);
}

} // namespace
} // namespace lodera::webdav
