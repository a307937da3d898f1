// The pass against a real WebDAV server (Apache mod_dav on loopback) and real files.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apache_dav.hpp"
#include "apache_suite.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::ApacheDav;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// One server for the suite; each test works in a zone of its own.
class OnApache : public testing_support::OnSharedApache {
protected:
  // The store and the fixture's context share the suite's client, so both talk to the same server
  // with the same login.
  std::unique_ptr<SyncFixture> fixture(std::string zone) {
    auto remote = std::make_shared<webdav::DavRemoteStore>(m_client);
    auto f = std::make_unique<SyncFixture>(remote, std::move(zone));
    f->context.client = m_client;
    return f;
  }
};

TEST_F(OnApache, TheTestVaultAnnouncesPutOnWritableZonesOnly) {
  s_dav->make_dir("Famille");
  s_dav->make_dir(ApacheDav::kReadOnlyZone);
  auto allow = [&](std::string_view path) {
    auto answer = webdav::dav_send(m_client, webdav::dav_request(m_client, "OPTIONS", path));
    // A failed request is recorded here. The empty string returned after it would otherwise
    // satisfy the check that PUT is missing.
    EXPECT_TRUE(answer);
    return answer ? std::string(answer->header("Allow").value_or("")) : std::string();
  };
  // PUT must come last in the list and after at least one other method, as in "OPTIONS, GET, PUT".
  EXPECT_TRUE(allow("/Famille/").ends_with(", PUT")) << allow("/Famille/");
  EXPECT_EQ(allow("/" + std::string(ApacheDav::kReadOnlyZone) + "/").find("PUT"), std::string::npos);
  webdav::DavRemoteStore store(m_client);
  // The source yields no bytes for a declared length of 0, so the refusal comes from the zone and
  // not from the body.
  auto put = store.upload(
      "/" + std::string(ApacheDav::kReadOnlyZone) + "/x.txt", [](std::span<char>) -> Result<std::size_t> { return 0; },
      0);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), ErrorKind::ReadOnly);
}

TEST_F(OnApache, FirstSyncBothWaysAndTheSevenFileCases) {
  auto f = fixture(zone());
  for (auto name : {"edit-local", "edit-remote", "del-local", "del-remote", "both", "same"})
    f->write_remote(std::string("docs/") + name + ".txt", "v1");
  f->write_local("photos/été.jpg", "jpeg");
  f->settle();
  EXPECT_EQ(f->local_state(), f->remote_state());
  // Six files in docs, one photo, and the two folders themselves make nine entries.
  EXPECT_EQ(f->local_state().size(), 9u);
  f->write_local("docs/edit-local.txt", "local v2");
  f->write_remote("docs/edit-remote.txt", "remote v2");
  f->remove_local("docs/del-local.txt");
  f->remove_remote("docs/del-remote.txt");
  // Both sides now depart from the synced "v1", which makes this path the one conflict of the
  // pass.
  f->write_local("docs/both.txt", "local v2");
  f->write_remote("docs/both.txt", "remote v2!");
  f->write_local("docs/new-local.txt", "n");
  f->write_remote("docs/new-remote.txt", "m");
  auto summary = f->settle();
  // The uploads are edit-local and new-local; the conflict copy is not among these two. The
  // downloads are edit-remote, new-remote and the vault's version of both.txt.
  EXPECT_EQ(summary.uploaded, 2u);
  EXPECT_EQ(summary.downloaded, 3u);
  // One deletion came from each side. The sum counts the pair without saying which counter holds
  // which.
  EXPECT_EQ(summary.removed + summary.pushed, 2u);
  ASSERT_EQ(summary.conflicts.size(), 1u);
  auto local = f->local_state();
  // The conflict list holds bare file names, so the folder is put back in front. The vault's
  // version keeps the original name and the local one moves to the copy.
  EXPECT_EQ(local["docs/" + summary.conflicts[0]], "local v2");
  EXPECT_EQ(local["docs/both.txt"], "remote v2!");
  EXPECT_EQ(local, f->remote_state());
  // Once both sides agree, another round must find no work at all; a nonzero counter would mean
  // the recorded state does not match the files.
  EXPECT_EQ(f->settle(), PassSummary{});
}

TEST_F(OnApache, FoldersCreatedAndRemovedOnEitherSide) {
  auto f = fixture(zone());
  f->mkdir_local("L/sub");
  f->mkdir_remote("R");
  f->mkdir_remote("R/sub");
  f->settle();
  EXPECT_EQ(f->local_state(), (Tree{{"L", "<dir>"}, {"L/sub", "<dir>"}, {"R", "<dir>"}, {"R/sub", "<dir>"}}));
  EXPECT_EQ(f->local_state(), f->remote_state());
  // Each removal takes a folder that still holds a subfolder, so the whole branch must vanish on
  // the other side.
  f->remove_local("L");
  f->remove_remote("R");
  f->settle();
  EXPECT_EQ(f->local_state(), Tree{});
  EXPECT_EQ(f->remote_state(), Tree{});
}

TEST_F(OnApache, LocalRenameIsSentAsAMoveNotANewUpload) {
  auto f = fixture(zone());
  f->write_local("a/rapport.pdf", std::string(20000, 'r'));
  f->settle();
  // Returns 0 for a path that cannot be read. The check that the first inode is not 0 keeps two
  // failed lookups from comparing as equal.
  auto inode = [](const fs::path& p) {
    struct stat info {};
    return ::stat(p.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  // The leading slash is cut because joining an absolute path with / would discard the server's
  // root.
  const fs::path served = s_dav->root() / zone().substr(1);
  const auto before = inode(served / "a" / "rapport.pdf");
  ASSERT_NE(before, 0u);
  // Both the folder and the file name change, and b does not exist yet on either side.
  f->rename_local("a/rapport.pdf", "b/rapport 2024.pdf");
  auto summary = f->settle();
  EXPECT_EQ(summary.moved, 1u);
  EXPECT_EQ(summary.uploaded, 0u);
  EXPECT_EQ(f->local_state(), f->remote_state());
  // A MOVE keeps the server's file (same inode); an upload would have written a new one.
  EXPECT_EQ(inode(served / "b" / "rapport 2024.pdf"), before);
}

TEST_F(OnApache, ConflictCopiesOnBothSidesAndASecondInTheSameMinute) {
  auto f = fixture(zone());
  f->write_local("doc.odt", "base");
  f->settle();
  f->write_local("doc.odt", "local 1");
  f->write_remote("doc.odt", "remote 1!");
  auto first = f->settle();
  // The first round left "remote 1!" under this name on both sides, so these two edits conflict
  // against that version and not against "base".
  f->write_local("doc.odt", "local 2..");
  f->write_remote("doc.odt", "remote 2!!!");
  auto second = f->settle();
  ASSERT_EQ(first.conflicts.size(), 1u);
  ASSERT_EQ(second.conflicts.size(), 1u);
  // With equal names the second copy would replace the first, and "local 1" would be lost.
  EXPECT_NE(first.conflicts[0], second.conflicts[0]);
  auto remote = f->remote_state();
  EXPECT_EQ(remote[first.conflicts[0]], "local 1");
  EXPECT_EQ(remote[second.conflicts[0]], "local 2..");
  EXPECT_EQ(remote["doc.odt"], "remote 2!!!");
  EXPECT_EQ(f->local_state(), remote);
}

// A pass stopped while it deleted a vault folder leaves it under a name every run
// ignores; the next pass (here or on another computer) puts it back in sight, beside
// its old name when that was taken since, and never deletes anything for it meanwhile.
TEST_F(OnApache, AFolderLeftAsideByAStoppedPassComesBackInSight) {
  constexpr std::string_view kAside = ".lodera-aside-0123abcd-Photos";
  // Each case prepares its own zone through before; the loop below then runs the same passes and
  // checks for all of them.
  struct Case {
    const char* name;
    std::function<void(SyncFixture&, const fs::path& served)> before;
    // Listed in sorted order, since the contents found are sorted before the comparison.
    std::vector<std::string> kept; // the contents both sides end with
    bool beside = false;           // back under a conflict copy's name
  };
  // Renames directly on the server's disk, which leaves the state of a pass that stopped between
  // setting the folder aside and deleting it.
  auto set_aside = [&](const fs::path& served) { fs::rename(served / "Photos", served / kAside); };
  const std::vector<Case> cases{
      {"left by another computer",
       [&](SyncFixture&, const fs::path& served) {
         // put_file takes a path below the server's root, so the zone's folder must stay in it:
         // for a zone /z-0 the path begins with z-0/.
         s_dav->put_file(fs::relative(served / kAside / "a.jpg", s_dav->root()).string(), "a");
       },
       {"a"}},
      {"left by another computer, its name taken since",
       [&](SyncFixture&, const fs::path& served) {
         s_dav->put_file(fs::relative(served / kAside / "a.jpg", s_dav->root()).string(), "a");
         // Photos exists again with other content, so the folder set aside cannot take its name
         // back and must return beside it.
         s_dav->put_file(fs::relative(served / "Photos" / "b.jpg", s_dav->root()).string(), "b");
       },
       {"a", "b"},
       true},
      {"a folder synced here, left aside by another computer",
       [&](SyncFixture& f, const fs::path& served) {
         f.write_local("Photos/a.jpg", "a");
         f.settle();
         set_aside(served);
         // The pass that finds it lists it nowhere: nothing here may read as deleted.
         auto first = f.settle();
         EXPECT_EQ(first.removed, 0u);
         EXPECT_EQ(f.local_state()["Photos/a.jpg"], "a");
       },
       {"a"}},
      {"this computer's own pass, stopped while it deleted the folder",
       [&](SyncFixture& f, const fs::path& served) {
         f.write_local("Photos/a.jpg", "a");
         f.settle();
         // The user's deletion is already made locally, so the expected end is an empty tree: the
         // folder must not come back for good.
         f.remove_local("Photos");
         set_aside(served);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the vector ends the zone's name, -0 to -3, so no case sees the leftovers
    // of another.
    const std::string zone_path = zone() + "-" + std::to_string(&c - cases.data());
    auto f = fixture(zone_path);
    const fs::path served = s_dav->root() / zone_path.substr(1);
    c.before(*f, served);
    // The pass that puts it back leaves it to the next, which syncs it.
    for (int i = 0; i < 3; ++i) f->settle();
    // Three rounds are allowed for the return and its sync; the fourth must have nothing left to
    // do.
    EXPECT_EQ(f->settle(), PassSummary{});
    // Both sides alike: a folder still aside in the vault would show here.
    Tree local = f->local_state();
    EXPECT_EQ(local, f->remote_state());
    std::vector<std::string> kept;
    bool beside = false;
    // Folders count only for their names. The prefix test matches the renamed folder as well as
    // the files below it.
    for (const auto& [path, content] : local) {
      if (content != "<dir>") kept.push_back(content);
      beside = beside || path.starts_with("Photos (conflit ");
    }
    std::ranges::sort(kept);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(beside, c.beside);
  }
}

TEST_F(OnApache, ReadOnlyZoneEndsWithTheReadOnlyErrorAndLosesNothing) {
  s_dav->make_dir(ApacheDav::kReadOnlyZone);
  s_dav->put_file(std::string(ApacheDav::kReadOnlyZone) + "/consignes.pdf", "lire");
  // This zone is fixed by the server's setup, so the test cannot use a zone named after itself.
  auto f = fixture("/" + std::string(ApacheDav::kReadOnlyZone));
  f->write_local("mien.txt", "à moi");
  // A single pass is run because its result carries the error to check.
  auto summary = f->pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::ReadOnly);
  auto local = f->local_state();
  EXPECT_EQ(local["mien.txt"], "à moi");
  // A row for this path would record as synced a file that the vault never accepted.
  for (const auto& row : f->rows()) EXPECT_NE(row.path, "/" + std::string(ApacheDav::kReadOnlyZone) + "/mien.txt");
}

TEST_F(OnApache, NamesUsersGive) {
  auto f = fixture(zone());
  // Spaces, #, % and ? have a meaning in URLs or must be escaped there, and two names differ only
  // by case.
  const std::vector<std::string> names = {"avec espaces.txt",  "dièse #1.txt",    "cent % sûr.txt", "quoi ?.txt",
                                          "Réunion 10:30.txt", "émoji 📄.txt",     "Casse.txt",      "casse.txt",
                                          "a+b&c=d.txt",       "crochets [1].txt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Odd indexes start locally and even ones in the vault, so Casse.txt (6) and casse.txt (7)
    // come from opposite sides.
    if (i % 2)
      f->write_local("mix/" + names[i], names[i]);
    else
      f->write_remote("mix/" + names[i], names[i]);
  }
  f->settle();
  auto local = f->local_state();
  // The extra entry is the folder mix: ten names give eleven entries.
  EXPECT_EQ(local.size(), names.size() + 1);
  EXPECT_EQ(local, f->remote_state());
  EXPECT_EQ(f->settle(), PassSummary{});
}

TEST_F(OnApache, RootZoneAndTrailingSlashZoneSettle) {
  // The root zone over a private server of its own, so other tests' zones stay out.
  auto dav = ApacheDav::start();
  ASSERT_TRUE(dav) << dav.error();
  auto client = webdav::build_dav_client((*dav)->base_url(), (*dav)->user(), (*dav)->password());
  ASSERT_TRUE(client);
  // The root goes first, while Docs does not exist yet; in the other order the root zone would
  // also take in the files of Docs.
  for (std::string zone : {"/", "/Docs/"}) {
    auto f = std::make_unique<SyncFixture>(std::make_shared<webdav::DavRemoteStore>(*client), zone);
    f->write_local("l.txt", "l");
    f->write_remote("r.txt", "r");
    f->settle();
    EXPECT_EQ(f->settle(), PassSummary{}) << zone;
    EXPECT_EQ(f->local_state(), f->remote_state()) << zone;
  }
}

} // namespace
} // namespace lodera::sync
