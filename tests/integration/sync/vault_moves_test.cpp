// Folders set aside, refused deletions below a deleted folder, case-only renames and a
// rename racing another computer's folder move, against a real WebDAV server (Apache
// mod_dav on loopback, through the test proxy where a moment must be exact).

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "apache_suite.hpp"
#include "fault_proxy.hpp"
#include "files.hpp"
#include "folding_vault.hpp"
#include "log_capture.hpp"
#include "sync/aside.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::FaultProxy;
using lodera::testing::FoldingVault;
using lodera::testing::LogCapture;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// How many files of either side hold `content`.
std::size_t copies_of(const Tree& tree, std::string_view content) {
  return static_cast<std::size_t>(std::ranges::count_if(tree, [&](const auto& e) { return e.second == content; }));
}

// Sets a file's time on the server's disk, to the microsecond (its entity tag holds it).
void set_time(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class VaultMoves : public testing_support::OnSharedApache {
protected:
  // A pass's client goes through `proxy` when one is given.
  // `folding`: the vault ignores case (tests/support/folding_vault.hpp).
  std::unique_ptr<SyncFixture> fixture(std::string zone, FaultProxy* proxy = nullptr, bool folding = false) {
    webdav::DavClient client = m_client;
    if (proxy) {
      auto through = webdav::build_dav_client(proxy->base_url(), s_dav->user(), s_dav->password());
      EXPECT_TRUE(through);
      client = *through;
    }
    std::shared_ptr<webdav::RemoteStore> store = std::make_shared<webdav::DavRemoteStore>(client);
    if (folding) store = std::make_shared<FoldingVault>(store);
    auto f = std::make_unique<SyncFixture>(store, std::move(zone));
    f->context.client = client;
    return f;
  }
  fs::path served(std::string_view zone) const { return s_dav->root() / zone.substr(1); }
};

// A stopped pass left a 240-byte folder aside, under a name that holds only its first
// 232 bytes: it comes back under its whole name, found again from this computer's rows
// or its folder, not renamed for every computer.
TEST_F(VaultMoves, ALongFolderNameSetAsideComesBackWhole) {
  const std::string long_name = "Relevés " + std::string(231, 'r'); // 240 bytes, "é" is two
  ASSERT_EQ(long_name.size(), 240u);
  const std::string aside = aside_name(long_name, 0x0123abcd);
  ASSERT_LT(aside_original(aside)->size(), long_name.size()); // the aside name is cut
  struct Case {
    const char* name;
    bool deleted_here; // this computer's own pass was deleting it
  };
  for (const Case c : {Case{"left aside by another computer", false}, Case{"this computer's pass, stopped", true}}) {
    SCOPED_TRACE(c.name);
    const std::string zone_path = zone() + (c.deleted_here ? "-own" : "-other");
    auto f = fixture(zone_path);
    f->write_local(long_name + "/a.pdf", "a");
    f->settle();
    if (c.deleted_here) f->remove_local(long_name);
    fs::rename(served(zone_path) / long_name, served(zone_path) / aside);
    // The first pass puts it back and leaves it alone; the next ones sync it.
    f->settle();
    const Tree vault = f->remote_state();
    EXPECT_TRUE(vault.contains(long_name + "/a.pdf")) << ::testing::PrintToString(vault);
    for (int i = 0; i < 3; ++i) f->settle();
    EXPECT_EQ(f->settle(), PassSummary{});
    const Tree expected = c.deleted_here ? Tree{} : Tree{{long_name, "<dir>"}, {long_name + "/a.pdf", "a"}};
    EXPECT_EQ(f->local_state(), expected);
    EXPECT_EQ(f->remote_state(), expected);
  }
  // A computer that never held the folder cannot know the rest of its name: it puts it
  // back in sight under the name it has, and says so.
  const std::string zone_path = zone() + "-new";
  auto first = fixture(zone_path);
  first->write_local(long_name + "/a.pdf", "a");
  first->settle();
  fs::rename(served(zone_path) / long_name, served(zone_path) / aside);
  auto fresh = fixture(zone_path);
  LogCapture log;
  fresh->settle();
  const std::string cut(*aside_original(aside));
  EXPECT_TRUE(fresh->remote_state().contains(cut + "/a.pdf"));
  EXPECT_EQ(log.matching("nom peut-être raccourci").size(), 1u);
}

// A folder deleted here whose file was replaced in the vault between the look before its
// DELETE and the DELETE itself (same length, same second): the If-Match refuses that
// deletion, and the folder is then left too, with the new version, counted as waiting.
TEST_F(VaultMoves, AFolderIsNotDeletedOverAChildDeletionRefusedThisPass) {
  FaultProxy proxy(s_dav->port());
  const std::string zone_path = zone();
  auto f = fixture(zone_path, &proxy);
  const fs::path dir = served(zone_path) / "Factures";
  f->write_local("Factures/a.txt", "old version");
  f->write_local("Factures/b.txt", "b");
  f->settle();
  set_time(dir / "a.txt", 1'700'000'500, 0);
  f->settle(); // the vault's time comes down as is
  f->remove_local("Factures");
  proxy.add({.match = FaultProxy::on("DELETE", zone_path + "/Factures/a.txt"), .hook = [&](const FaultProxy::Request&) {
               lodera::testing::write_file(dir / "a.txt", "new version");
               set_time(dir / "a.txt", 1'700'000'500, 600'000'000);
             }});
  auto summary = f->settle();
  ASSERT_EQ(proxy.applied(), 1);
  EXPECT_EQ(lodera::testing::read_file(dir / "a.txt"), "new version");
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  std::ranges::sort(summary.left);
  EXPECT_EQ(summary.left, (std::vector<std::string>{zone_path + "/Factures", zone_path + "/Factures/a.txt"}));
  // The new version comes down at the next pass, into the folder made again here.
  for (int i = 0; i < 3; ++i) f->settle();
  EXPECT_EQ(f->settle(), PassSummary{});
  const Tree expected{{"Factures", "<dir>"}, {"Factures/a.txt", "new version"}};
  EXPECT_EQ(f->local_state(), expected);
  EXPECT_EQ(f->remote_state(), expected);
}

// A folder deleted here into which another computer's run renames a file between two
// spellings at that very moment (its file under the aside name): the folder is put back
// with it, and the file comes down under its new name.
TEST_F(VaultMoves, AFolderHoldingAFileBetweenTwoSpellingsIsNotDeleted) {
  FaultProxy proxy(s_dav->port());
  const std::string zone_path = zone();
  auto f = fixture(zone_path, &proxy);
  const fs::path dir = served(zone_path) / "Courrier";
  f->write_local("Courrier/x.txt", "x");
  f->settle();
  f->remove_local("Courrier");
  proxy.add({.match = FaultProxy::on("MOVE", zone_path + "/Courrier"), .hook = [&](const FaultProxy::Request&) {
               s_dav->put_file(fs::relative(dir / aside_name("doc.txt", 0x0badcafe), s_dav->root()).string(), "theirs");
             }});
  for (int i = 0; i < 4; ++i) f->settle();
  ASSERT_EQ(proxy.applied(), 1);
  EXPECT_EQ(f->settle(), PassSummary{});
  const Tree expected{{"Courrier", "<dir>"}, {"Courrier/doc.txt", "theirs"}};
  EXPECT_EQ(f->local_state(), expected);
  EXPECT_EQ(f->remote_state(), expected);
}

// A rename here while another computer moves the file's folder in the vault: the
// document follows its folder and is kept under one name on both sides, whether the
// move came before the listing or between the listing and this pass's MOVE.
TEST_F(VaultMoves, ARenameRacingAFolderMoveLeavesOneDocument) {
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "moved between the listing and the MOVE" : "moved before the listing");
    FaultProxy proxy(s_dav->port());
    const std::string zone_path = zone() + (during ? "-during" : "-before");
    auto f = fixture(zone_path, &proxy);
    f->write_local("Dossier/a.txt", "the document");
    f->write_local("Dossier/autre.txt", "another");
    f->settle();
    f->rename_local("Dossier/a.txt", "Dossier/b.txt");
    auto move_folder = [&] { fs::rename(served(zone_path) / "Dossier", served(zone_path) / "Classé"); };
    if (during)
      proxy.add({.match = FaultProxy::on("MOVE", zone_path + "/Dossier/a.txt"),
                 .hook = [&](const FaultProxy::Request&) { move_folder(); }});
    else
      move_folder();
    for (int i = 0; i < 4; ++i) f->settle();
    if (during) EXPECT_EQ(proxy.applied(), 1);
    EXPECT_EQ(f->settle(), PassSummary{});
    const Tree local = f->local_state();
    EXPECT_EQ(local, f->remote_state());
    EXPECT_EQ(copies_of(local, "the document"), 1u) << ::testing::PrintToString(local);
    EXPECT_EQ(local.at("Classé/autre.txt"), "another");
  }
}

// Doc.txt renamed doc.txt here reaches the vault (a MOVE between the two spellings is
// refused there, the name being taken by the file itself), through a name of the
// engine's own; a pass stopped between its two MOVEs is finished by the next one.
TEST_F(VaultMoves, ACaseOnlyRenameReachesAVaultThatIgnoresCase) {
  struct Case {
    const char* name;
    bool stopped; // a pass stopped between the two MOVEs
  };
  for (const Case c : {Case{"in one pass", false}, Case{"a pass stopped between its two moves", true}}) {
    SCOPED_TRACE(c.name);
    const std::string zone_path = zone() + (c.stopped ? "-stopped" : "-direct");
    auto f = fixture(zone_path, nullptr, true);
    const fs::path served = this->served(zone_path);
    f->write_local("Doc.txt", "the document");
    f->write_local("Notes/Lettre.odt", "a letter");
    f->settle();
    f->rename_local("Doc.txt", "doc.txt");
    f->rename_local("Notes/Lettre.odt", "Notes/lettre.odt");
    if (c.stopped) {
      fs::rename(served / "Doc.txt", served / aside_name("doc.txt", 0x0badcafe));
      fs::rename(served / "Notes/Lettre.odt", served / "Notes" / aside_name("lettre.odt", 0x0badcafe));
    }
    for (int i = 0; i < 3; ++i) f->settle();
    EXPECT_EQ(f->settle(), PassSummary{});
    const Tree expected{{"doc.txt", "the document"}, {"Notes", "<dir>"}, {"Notes/lettre.odt", "a letter"}};
    EXPECT_EQ(f->local_state(), expected);
    EXPECT_EQ(f->remote_state(), expected);
    // The exact spellings on the server's disk, its own listing aside.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(served))
      names.push_back(fs::relative(entry.path(), served).string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Notes", "Notes/lettre.odt", "doc.txt"}));
  }
}

} // namespace
} // namespace lodera::sync
