// Writes below the root at the very moment they happen, and names that differ only by
// case on a side that ignores case.

#include <algorithm>

#include <gtest/gtest.h>

#include "files.hpp"
#include "hooked_ports.hpp"
#include "log_capture.hpp"
#include "memory_remote_store.hpp"
#include "sync/case_twins.hpp"
#include "sync_fixture.hpp"
#include "temp_dir.hpp"

namespace lodera::sync {
namespace {

namespace fs = std::filesystem;
using lodera::testing::CallHook;
using lodera::testing::HookedFs;
using lodera::testing::LogCapture;
using lodera::testing::MemoryRemoteStore;
using lodera::testing::PortCall;
using lodera::testing::TempDir;
using testing_support::SyncFixture;
using testing_support::Tree;

// Every file below `dir` with its bytes.
Tree files_below(const fs::path& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) tree[entry.path().lexically_relative(dir).string()] = testing::read_file(entry.path());
  return tree;
}

// The folder "docs" is replaced by a link to a folder elsewhere right before one chosen
// write of the pass into it: nothing may be written, renamed or removed through the link.
TEST(WritesBelowTheRoot, AFolderReplacedByALinkAtTheWriteIsNeverWrittenThrough) {
  struct Moment {
    const char* what; // the call on the local side
    const char* path; // a text its path holds
  };
  static constexpr Moment kMoments[] = {
      {"make_folders", "/docs"},                // the download's folder made
      {"create", "-new.txt.lodera-part"},       // its part file created
      {"rename", "-new.txt.lodera-part ->"},    // the part file taking its name
      {"rename", "/docs/old.txt ->"},           // a file the vault dropped, moved aside
      {"rename", "-edited.txt.lodera-part ->"}, // a download replacing a file
  };
  for (const auto& moment : kMoments) {
    SCOPED_TRACE(fmt::format("{} {}", moment.what, moment.path));
    LogCapture log;
    auto store = std::make_shared<MemoryRemoteStore>();
    TempDir elsewhere;
    // What the link leads to: files of the same names that are nobody's business here.
    for (auto name : {"old.txt", "edited.txt", "precious.txt"}) testing::write_file(elsewhere.path() / name, "theirs");
    const Tree before = files_below(elsewhere.path());
    fs::path root;
    bool armed = false, swapped = false;
    CallHook hook = [&](const PortCall& call) {
      if (!armed || swapped || call.what != moment.what || call.path.find(moment.path) == std::string::npos) return;
      swapped = true;
      fs::rename(root / "docs", root / "docs-moved");
      fs::create_directory_symlink(elsewhere.path(), root / "docs");
    };
    SyncFixture f{store, "/Z", std::make_shared<HookedFs>(std::make_shared<PosixFs>(), hook)};
    root = f.root();
    f.write_remote("docs/old.txt", "old");
    f.write_remote("docs/edited.txt", "v1");
    f.settle();
    store->put_file("/Z/docs/new.txt", "new", 1'700'000'100);
    store->put_file("/Z/docs/edited.txt", "v2", 1'700'000'200);
    ASSERT_TRUE(store->remove("/Z/docs/old.txt"));
    armed = true;
    auto done = f.pass();
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_EQ(files_below(elsewhere.path()), before);
    EXPECT_FALSE(log.matching("lien symbolique ignoré").empty());
  }
}

// A vault that ignores case, as some servers do: every spelling of a path names the
// entry already there, and "If-None-Match: *" is ignored (a new file replaces it).
class FoldingVault final : public webdav::RemoteStore {
public:
  explicit FoldingVault(std::shared_ptr<MemoryRemoteStore> base) : m_base(std::move(base)) {}

  Result<std::vector<webdav::DavEntry>> list(std::string_view folder) override { return m_base->list(spelled(folder)); }
  Result<std::optional<webdav::DavEntry>> stat(std::string_view path) override { return m_base->stat(spelled(path)); }
  Result<std::uint64_t> download(std::string_view path, WritableFile& out,
                                 const webdav::DownloadProgress& progress) override {
    return m_base->download(spelled(path), out, progress);
  }
  Result<webdav::RemoteVersion> head(std::string_view path) override { return m_base->head(spelled(path)); }
  Result<void> upload(std::string_view path, http::ChunkSource body, std::uint64_t length,
                      const webdav::WriteCondition& condition = {}) override {
    const auto ignored =
        condition.kind == webdav::WriteCondition::Kind::Absent ? webdav::WriteCondition::any() : condition;
    return m_base->upload(spelled(path), std::move(body), length, ignored);
  }
  Result<void> move(std::string_view from, std::string_view to, webdav::Overwrite overwrite) override {
    return m_base->move(spelled(from), spelled(to), overwrite);
  }
  Result<void> remove(std::string_view path, const webdav::WriteCondition& condition = {}) override {
    return m_base->remove(spelled(path), condition);
  }
  Result<void> make_folder(std::string_view path) override { return m_base->make_folder(spelled(path)); }

private:
  // The spelling the vault holds for `path`, the path itself when it holds none.
  std::string spelled(std::string_view path) const {
    const std::string wanted = fold_case(MemoryRemoteStore::normalize(path));
    for (const auto& [held, _] : m_base->tree())
      if (fold_case(held) == wanted) return held;
    return std::string(path);
  }
  std::shared_ptr<MemoryRemoteStore> m_base;
};

TEST(CaseTwins, TwoLocalSpellingsSentToAVaultThatIgnoresCaseNeverReplaceEachOther) {
  auto store = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{std::make_shared<FoldingVault>(store)};
  f.write_local("Doc.txt", "upper");
  f.write_local("doc.txt", "lower");
  f.write_local("Notes/a.txt", "in upper");
  f.write_local("notes/b.txt", "in lower");
  f.write_local("seul.txt", "alone");
  LogCapture log;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    log.clear();
    f.settle();
    // The first spelling sent stays the vault's; the other stays in the folder, untouched,
    // named once a pass.
    const Tree vault = f.remote_state();
    ASSERT_EQ(vault.size(), 4u) << ::testing::PrintToString(vault);
    EXPECT_EQ(vault.at("seul.txt"), "alone");
    const bool upper = vault.contains("Doc.txt");
    EXPECT_EQ(upper ? vault.at("Doc.txt") : vault.at("doc.txt"), upper ? "upper" : "lower");
    const bool upper_folder = vault.contains("Notes");
    EXPECT_EQ(upper_folder ? vault.at("Notes/a.txt") : vault.at("notes/b.txt"), upper_folder ? "in upper" : "in lower");
    const Tree local = f.local_state();
    EXPECT_EQ(local.at("Doc.txt"), "upper");
    EXPECT_EQ(local.at("doc.txt"), "lower");
    EXPECT_EQ(local.at("Notes/a.txt"), "in upper");
    EXPECT_EQ(local.at("notes/b.txt"), "in lower");
    auto named = log.matching("le drive ne distingue pas les majuscules");
    EXPECT_EQ(named.size(), 2u) << ::testing::PrintToString(log.lines());
  }
}

TEST(CaseTwins, AVaultThatTellsSpellingsApartGetsBoth) {
  auto store = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{store};
  f.write_local("Doc.txt", "upper");
  f.write_local("doc.txt", "lower");
  f.settle();
  f.settle();
  EXPECT_EQ(f.remote_state(), (Tree{{"Doc.txt", "upper"}, {"doc.txt", "lower"}}));
}

} // namespace
} // namespace lodera::sync
