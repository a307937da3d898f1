// The pass while the world moves under it: the drive unplugged, the vault edited by
// another computer, a save landing between two steps of a transfer. Each hook runs at
// the exact call where the outside event must land; every version a person saved must
// end on both sides, as the file or as a conflict copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "memory_remote_store.hpp"
#include "sync/observe.hpp"
#include "sync/part_files.hpp"
#include "sync/plan.hpp"
#include "sync_fixture.hpp"

namespace lodera::sync {
namespace {

using testing::MemoryRemoteStore;
using testing::RemoteOp;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// The memory store with a hook that runs once, before the first call of one kind on one
// path goes to the store.
struct HookedRemote final : webdav::RemoteStore {
  std::shared_ptr<MemoryRemoteStore> base = std::make_shared<MemoryRemoteStore>();
  RemoteOp op = RemoteOp::List;
  std::string path;
  std::function<void()> hook;
  // Downloads of this path stop after `cut_at` bytes (half the body when none) and answer
  // success, as a close-delimited answer cut short reads: no length is announced.
  std::string cut_path;
  std::optional<std::size_t> cut_at;

  void on(RemoteOp o, std::string p, std::function<void()> h) {
    op = o;
    path = std::move(p);
    hook = std::move(h);
  }
  void run(RemoteOp o, std::string_view p) {
    if (hook && o == op && p == path) std::exchange(hook, nullptr)();
  }
  Result<std::vector<webdav::DavEntry>> list(std::string_view f) override {
    run(RemoteOp::List, f);
    return base->list(f);
  }
  Result<std::optional<webdav::DavEntry>> stat(std::string_view p) override {
    run(RemoteOp::Stat, p);
    return base->stat(p);
  }
  Result<webdav::RemoteVersion> head(std::string_view p) override {
    run(RemoteOp::Head, p);
    return base->head(p);
  }
  Result<std::uint64_t> download(std::string_view p, WritableFile& out,
                                 const webdav::DownloadProgress& progress) override {
    run(RemoteOp::Download, p);
    if (p == cut_path) {
      auto bytes = base->file(p).value_or("");
      auto half = bytes.substr(0, cut_at.value_or(bytes.size() / 2));
      if (!out.append(half)) return fail(AppError::other("write"));
      return half.size();
    }
    return base->download(p, out, progress);
  }
  Result<void> upload(std::string_view p, http::ChunkSource body, std::uint64_t length,
                      const webdav::WriteCondition& condition) override {
    run(RemoteOp::Upload, p);
    conditions.emplace_back(std::string(p), condition);
    return base->upload(p, std::move(body), length, condition);
  }
  Result<void> move(std::string_view from, std::string_view to, webdav::Overwrite overwrite) override {
    run(RemoteOp::Move, from);
    return base->move(from, to, overwrite);
  }
  Result<void> remove(std::string_view p, const webdav::WriteCondition& condition) override {
    run(RemoteOp::Remove, p);
    conditions.emplace_back(std::string(p), condition);
    return base->remove(p, condition);
  }
  Result<void> make_folder(std::string_view p) override {
    run(RemoteOp::MakeFolder, p);
    return base->make_folder(p);
  }
  std::vector<std::pair<std::string, webdav::WriteCondition>> conditions;
};

// The real file system with a hook that runs once, before a chosen operation on a path.
struct HookedFs final : LocalFs {
  PosixFs base;
  std::string op;
  std::function<bool(const fs::path&)> matches;
  std::function<void()> hook;
  void on(std::string o, std::function<bool(const fs::path&)> m, std::function<void()> h) {
    op = std::move(o);
    matches = std::move(m);
    hook = std::move(h);
  }
  void run(std::string_view o, const fs::path& p) {
    if (hook && o == op && matches(p)) std::exchange(hook, nullptr)();
  }
  FsResult<std::vector<DirEntry>> list(const fs::path& d) override {
    run("list", d);
    return base.list(d);
  }
  FsResult<FileInfo> lstat(const fs::path& p) override { return base.lstat(p); }
  FsResult<FileInfo> stat(const fs::path& p) override { return base.stat(p); }
  FsResult<std::unique_ptr<ReadableFile>> open_read(const fs::path& p) override { return base.open_read(p); }
  FsResult<std::unique_ptr<WritableFile>> create(const fs::path& p) override {
    run("create", p);
    return base.create(p);
  }
  FsResult<void> replace_atomically(const fs::path& p, std::string_view b) override {
    return base.replace_atomically(p, b);
  }
  FsResult<void> rename(const fs::path& a, const fs::path& b, Replace r) override {
    run("rename", b);
    return base.rename(a, b, r);
  }
  FsResult<void> remove_file(const fs::path& p) override { return base.remove_file(p); }
  FsResult<void> remove_folder(const fs::path& p) override { return base.remove_folder(p); }
  FsResult<void> make_folders(const fs::path& p) override { return base.make_folders(p); }
  FsResult<void> sync_folder(const fs::path& p) override {
    auto synced = base.sync_folder(p);
    run("synced", p);
    return synced;
  }
};

struct MovingWorld : ::testing::Test {
  std::shared_ptr<HookedRemote> remote = std::make_shared<HookedRemote>();
  std::shared_ptr<HookedFs> disk = std::make_shared<HookedFs>();
  SyncFixture f{remote, "/Z", disk};

  // Another computer's write to the vault, behind the pass's back.
  void vault_write(const std::string& relative, std::string_view bytes, std::int64_t mtime = 1'800'000'000) {
    remote->base->put_file(f.remote_path(relative), bytes, mtime);
  }
  // An unplugged drive: the folder goes, an empty mount point stands in its place.
  void unplug() {
    fs::rename(f.root(), f.dir() / "drive");
    fs::create_directory(f.root());
  }
  void plug_back() {
    fs::remove_all(f.root());
    fs::rename(f.dir() / "drive", f.root());
  }
  std::string marker_text() const {
    return "Le dossier " + f.root().string() + " n'est plus celui qui était synchronisé";
  }
  // Passes until one has nothing to do.
  void settle_fully() {
    for (int i = 0; i < 6; ++i)
      if (f.settle() == PassSummary{}) return;
    ADD_FAILURE() << "the passes never settled";
  }
  // Whether some file on the side holds exactly these bytes.
  static bool holds(const Tree& tree, std::string_view bytes) {
    return std::ranges::any_of(tree, [&](const auto& item) { return item.second == bytes; });
  }
  void expect_everywhere(std::initializer_list<std::string_view> versions) {
    Tree local = f.local_state(), vault = f.remote_state();
    EXPECT_EQ(local, vault);
    for (auto version : versions) {
      EXPECT_TRUE(holds(local, version)) << "lost locally: " << version;
      EXPECT_TRUE(holds(vault, version)) << "lost in the vault: " << version;
    }
  }
};

TEST_F(MovingWorld, DriveUnpluggedWhileTheZoneIsListedChangesNothing) {
  f.write_local("a.txt", "papiers");
  f.write_local("Impôts/avis.pdf", "avis");
  settle_fully();
  const Tree before = f.remote_state();
  remote->on(RemoteOp::List, f.remote_path("Impôts"), [&] { unplug(); });
  auto pass = f.pass();
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().message().starts_with(marker_text())) << pass.error().message();
  EXPECT_EQ(f.remote_state(), before);
  EXPECT_TRUE(fs::is_empty(f.root())); // nothing written into the mount point
  plug_back();
  EXPECT_EQ(f.settle(), PassSummary{});
  EXPECT_EQ(f.remote_state(), before);
}

TEST_F(MovingWorld, DriveUnpluggedDuringDownloadsWritesNothingIntoTheMountPoint) {
  f.write_local("gardé.txt", "local");
  settle_fully();
  vault_write("Neuf/a.txt", "a");
  vault_write("Neuf/b.txt", "b");
  // Whichever download comes first: its part file is made, then the drive goes.
  remote->on(RemoteOp::Download, f.remote_path("Neuf/a.txt"), [&] { unplug(); });
  f.context.plan_seed = 1;
  auto pass = f.pass();
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().message().starts_with(marker_text())) << pass.error().message();
  EXPECT_TRUE(fs::is_empty(f.root()));
  plug_back();
  settle_fully();
  expect_everywhere({"local", "a", "b"});
}

TEST_F(MovingWorld, RootGoneDuringThePassSaysTheFolderIsMissing) {
  f.write_local("a.txt", "papiers");
  settle_fully();
  f.write_local("b.txt", "neuf");
  disk->on(
      "list", [&](const fs::path& p) { return p == f.root(); }, [&] { fs::rename(f.root(), f.dir() / "away"); });
  auto pass = f.pass();
  ASSERT_FALSE(pass);
  EXPECT_TRUE(pass.error().message().starts_with("Dossier local introuvable : ")) << pass.error().message();
}

TEST_F(MovingWorld, RefusedMoveNeverUploadsOverAnotherComputersFile) {
  f.write_local("a.txt", "mon document");
  settle_fully();
  f.rename_local("a.txt", "b.txt");
  remote->on(RemoteOp::Move, f.remote_path("a.txt"), [&] { vault_write("b.txt", "leur document"); });
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(remote->base->file(f.remote_path("b.txt")), "leur document");
  settle_fully();
  expect_everywhere({"mon document", "leur document"});
}

TEST_F(MovingWorld, AMoveRecordsTheListedVersionSoAVaultEditComesDown) {
  f.write_local("a.txt", "v1");
  settle_fully();
  f.rename_local("a.txt", "b.txt");
  remote->on(RemoteOp::Move, f.remote_path("a.txt"), [&] { vault_write("a.txt", "édité ailleurs"); });
  settle_fully();
  expect_everywhere({"édité ailleurs"});
}

TEST_F(MovingWorld, WritesOverTheVaultActOnlyOnTheListedVersion) {
  struct Case {
    const char* name;
    RemoteOp when; // the vault edit lands just before this request
    bool delete_locally;
  };
  for (const Case c : {Case{"upload, edit before the check", RemoteOp::Head, false},
                       Case{"upload, edit between check and write", RemoteOp::Upload, false},
                       Case{"delete, edit before the check", RemoteOp::Head, true},
                       Case{"delete, edit between check and write", RemoteOp::Remove, true}}) {
    SCOPED_TRACE(c.name);
    auto hooked = std::make_shared<HookedRemote>();
    SyncFixture g{hooked};
    g.write_local("a.txt", "v1");
    g.settle();
    if (c.delete_locally)
      g.remove_local("a.txt");
    else
      g.write_local("a.txt", "ma version");
    hooked->on(c.when, g.remote_path("a.txt"),
               [&] { hooked->base->put_file(g.remote_path("a.txt"), "leur version", 1'800'000'000); });
    auto pass = g.pass();
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_EQ(hooked->base->file(g.remote_path("a.txt")), "leur version");
    for (int i = 0; i < 4; ++i) g.settle();
    Tree local = g.local_state(), vault = g.remote_state();
    EXPECT_EQ(local, vault);
    EXPECT_TRUE(holds(vault, "leur version"));
    if (!c.delete_locally) EXPECT_TRUE(holds(vault, "ma version"));
  }
}

TEST_F(MovingWorld, WritesCarryTheirConditions) {
  f.write_local("a.txt", "v1");
  settle_fully();
  f.write_local("a.txt", "v2");
  f.write_local("nouveau.txt", "n");
  remote->conditions.clear();
  settle_fully();
  std::map<std::string, webdav::WriteCondition::Kind> kinds;
  for (const auto& [path, condition] : remote->conditions) kinds[path] = condition.kind;
  EXPECT_EQ(kinds[f.remote_path("a.txt")], webdav::WriteCondition::Kind::Match);
  EXPECT_EQ(kinds[f.remote_path("nouveau.txt")], webdav::WriteCondition::Kind::Absent);
}

TEST_F(MovingWorld, ANewVaultFileAtAPathListedFreeIsNeverReplaced) {
  f.write_local("a.txt", "ma version");
  remote->on(RemoteOp::Upload, f.remote_path("a.txt"), [&] { vault_write("a.txt", "leur version"); });
  EXPECT_TRUE(f.pass());
  settle_fully();
  expect_everywhere({"ma version", "leur version"});
}

TEST_F(MovingWorld, AFolderDeleteKeepsWhatThePassDidNotSee) {
  f.write_local("D/x.txt", "x");
  settle_fully();
  f.remove_local("D");
  remote->on(RemoteOp::Remove, f.remote_path("D/x.txt"), [&] { vault_write("D/nouveau.txt", "arrivé"); });
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(remote->base->file(f.remote_path("D/nouveau.txt")), "arrivé");
  settle_fully();
  expect_everywhere({"arrivé"});
}

TEST_F(MovingWorld, ASaveRightAfterADownloadIsSent) {
  vault_write("a.txt", "du drive");
  disk->on(
      "synced", [&](const fs::path& p) { return p == f.root(); }, [&] { f.write_local("a.txt", "ma saisie"); });
  settle_fully();
  EXPECT_EQ(remote->base->file(f.remote_path("a.txt")), "ma saisie");
  EXPECT_EQ(f.local_state(), f.remote_state());
}

TEST_F(MovingWorld, ASameLengthRewriteDuringAnUploadIsSentAgain) {
  const std::string first(20'000, 'a'), second(20'000, 'b');
  f.write_local("gros.bin", first);
  auto base = std::make_shared<PosixFs>();
  auto saving = std::make_shared<testing_support::SaveDuringPass>(*base);
  saving->watched = f.root() / "gros.bin";
  saving->after_first_read = true;
  saving->hook = [&] {
    // In place, same length, as an editor that rewrites without truncating.
    int fd = ::open((f.root() / "gros.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ::close(fd);
  };
  f.context.local = saving;
  EXPECT_TRUE(f.pass());
  f.context.local = base;
  settle_fully();
  EXPECT_EQ(remote->base->file(f.remote_path("gros.bin")), second);
}

// Renamed, then rewritten in place while it is sent whole (the vault refused the move):
// same length, same second. The next pass must not take it for the renamed file the
// row knows and move the vault's older copy onto its name.
TEST_F(MovingWorld, ARenamedFileRewrittenWhileSentIsNeverTakenForTheRename) {
  const std::string first(20'000, 'a'), second(20'000, 'b');
  f.write_local("a.txt", first);
  settle_fully();
  f.rename_local("a.txt", "Classé/a.txt");
  remote->base->fail_next(RemoteOp::Move, AppError::http(500));
  const fs::path renamed = f.root() / "Classé" / "a.txt";
  auto base = std::make_shared<PosixFs>();
  auto saving = std::make_shared<testing_support::SaveDuringPass>(*base);
  saving->watched = renamed;
  saving->after_first_read = true;
  saving->hook = [&] { testing_support::rewrite_within_the_second(renamed, second); };
  f.context.local = saving;
  EXPECT_TRUE(f.pass());
  f.context.local = base;
  settle_fully();
  EXPECT_EQ(remote->base->file(f.remote_path("Classé/a.txt")), second);
  EXPECT_EQ(f.local_state(), (Tree{{"Classé", "<dir>"}, {"Classé/a.txt", second}}));
  EXPECT_EQ(f.local_state(), f.remote_state());
}

TEST_F(MovingWorld, ABodyShorterThanListedIsNoDownload) {
  vault_write("a.txt", "un document entier");
  remote->cut_path = f.remote_path("a.txt");
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(f.local_state(), Tree{});
  EXPECT_TRUE(f.rows().empty());
  remote->cut_path.clear();
  settle_fully();
  expect_everywhere({"un document entier"});
}

TEST_F(MovingWorld, ABodyWithoutLengthIsKeptOnlyWhileTheVaultHoldsTheListedVersion) {
  const std::string same = "la version listée";
  vault_write("a.txt", same);
  remote->cut_path = f.remote_path("a.txt");
  remote->cut_at = same.size();
  // Unchanged since the listing: the body with no length is whole, once the vault says so.
  auto heads = remote->base->count(RemoteOp::Head);
  auto pass = f.pass();
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(pass->downloaded, 1u);
  EXPECT_EQ(remote->base->count(RemoteOp::Head), heads + 1);
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", same}}));

  // Written longer after the listing: the body cut where the listed version ended is the
  // front of the new one, and never takes the name.
  const std::string listed = "l'autre version listée", longer = listed + ", puis allongée dans le drive";
  vault_write("b.txt", listed);
  remote->on(RemoteOp::Download, f.remote_path("b.txt"), [&] { vault_write("b.txt", longer, 1'800'000'100); });
  remote->cut_path = f.remote_path("b.txt");
  remote->cut_at = listed.size();
  pass = f.pass();
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(pass->downloaded, 0u);
  EXPECT_EQ(pass->left, std::vector<std::string>{f.remote_path("b.txt")});
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", same}}));
  EXPECT_TRUE(std::ranges::none_of(f.rows(), [&](const auto& row) { return row.path == f.remote_path("b.txt"); }));
  remote->cut_path.clear();
  settle_fully();
  expect_everywhere({same, longer});
}

TEST_F(MovingWorld, AConflictWhoseVaultVersionCouldNotBePlacedIsNotReported) {
  f.write_local("a.txt", "v1");
  settle_fully();
  f.write_local("a.txt", "ma version");
  vault_write("a.txt", "leur version!");
  // A save takes the name between putting the local version aside and placing the
  // vault's version there.
  disk->on(
      "rename", [&](const fs::path& p) { return p.filename() == "a.txt"; },
      [&] { f.write_local("a.txt", "ma seconde saisie"); });
  auto pass = f.pass();
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_TRUE(pass->conflicts.empty());
  EXPECT_EQ(pass->downloaded, 0u);
  settle_fully();
  expect_everywhere({"ma version", "leur version!", "ma seconde saisie"});
}

// A save lands just before the swap, so the swap back follows; just before that, the
// download standing under the name is opened and saved in place. Both saves stay.
TEST_F(MovingWorld, ASaveIntoTheDownloadBeforeItIsSwappedBackIsKept) {
  f.write_local("a.txt", "v1");
  settle_fully();
  vault_write("a.txt", "la version du drive");
  auto onto_document = [&](const fs::path& p) { return p == f.root() / "a.txt"; };
  disk->on("rename", onto_document, [&] {
    f.write_local("a.txt", "ma première saisie");
    disk->on("rename", onto_document, [&] { f.write_local("a.txt", "ma seconde saisie, dans la version du drive"); });
  });
  auto pass = f.pass();
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(pass->downloaded, 0u);
  settle_fully();
  expect_everywhere({"la version du drive", "ma première saisie", "ma seconde saisie, dans la version du drive"});
}

TEST_F(MovingWorld, AStaleEnginePartFileIsRemovedAndAReadOnlyFileStaysReadOnly) {
  f.write_local("a.txt", "v1");
  settle_fully();
  ASSERT_EQ(::chmod((f.root() / "a.txt").c_str(), 0444), 0);
  lodera::testing::write_file(part_path_of(f.root() / "a.txt"), "reste d'une passe arrêtée");
  // A name of the older form is not the engine's any more: it may be a person's.
  lodera::testing::write_file(f.root() / "a.txt.lodera-part", "à quelqu'un");
  vault_write("a.txt", "v2 du drive");
  settle_fully();
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", "v2 du drive"}, {"a.txt.lodera-part", "à quelqu'un"}}));
  struct stat st {};
  ASSERT_EQ(::stat((f.root() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(MovingWorld, AFolderThatCouldNotBeListedIsNotEmpty) {
  f.write_local("D/x.txt", "x");
  f.write_local("D/E/y.txt", "y");
  settle_fully();
  const Tree before = f.local_state();
  remote->on(RemoteOp::List, f.remote_path("D"),
             [&] { remote->base->fail_next(RemoteOp::List, AppError::not_found()); });
  auto pass = f.pass();
  ASSERT_TRUE(pass) << pass.error().message();
  EXPECT_EQ(*pass, PassSummary{});
  EXPECT_EQ(f.local_state(), before);
  EXPECT_EQ(f.settle(), PassSummary{});
  EXPECT_EQ(f.remote_state(), before);
}

TEST_F(MovingWorld, AZoneStoredWithoutItsSlashNamesTheSameFolder) {
  vault_write("du-drive.txt", "d");
  f.write_local("local.txt", "l");
  f.context.zone = "Z";
  settle_fully();
  settle_fully();
  expect_everywhere({"d", "l"});
  EXPECT_EQ(zone_key("Docs/"), "/Docs");
}

TEST_F(MovingWorld, AMarkerThatIsALinkIsNeverFollowed) {
  const fs::path elsewhere = f.dir() / "elsewhere-marker";
  f.settle(); // writes the marker
  fs::rename(f.root() / ".lodera-owner", elsewhere);
  fs::create_symlink(elsewhere, f.root() / ".lodera-owner");
  const std::string kept = lodera::testing::read_file(elsewhere);
  EXPECT_FALSE(f.pass());
  EXPECT_EQ(lodera::testing::read_file(elsewhere), kept);
}

TEST(PlanOrder, TheSeedFixesTheOrderOfFileActions) {
  RemoteListing remote;
  for (int i = 0; i < 30; ++i) {
    std::string path = "/Z/f" + std::to_string(i);
    remote.emplace(path, webdav::DavEntry{path, "f", false, 1u, 1});
  }
  auto order = [&](std::uint64_t seed) {
    std::vector<std::string> paths;
    for (const auto& a : make_plan(remote, {}, {}, seed).file_actions) paths.push_back(a.path);
    return paths;
  };
  EXPECT_EQ(order(7), order(7));
  EXPECT_NE(order(7), order(8));
}

} // namespace
} // namespace lodera::sync
