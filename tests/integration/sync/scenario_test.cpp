// Families' everyday changes against the real vault (Apache mod_dav on loopback) and
// real files: each must settle within two passes with nothing lost on either side.

#include <gtest/gtest.h>

#include "apache_dav.hpp"
#include "apache_suite.hpp"
#include "log_capture.hpp"
#include "memory_remote_store.hpp"
#include "sync_fixture.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::ApacheDav;
using testing_support::OnSharedApache;
using testing_support::SaveDuringPass;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// The tests change one or both sides through f between passes, then call converge, which runs the
// passes and compares the two trees. Where the counts of a single pass matter, a test calls
// f->pass() itself first, because converge throws its summaries away.
class Scenario : public OnSharedApache {
protected:
  void SetUp() override {
    OnSharedApache::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the store below would be built although the server's set-up had failed.
    if (HasFatalFailure()) return;
    use_local(std::make_shared<PosixFs>());
  }

  // A fresh folder and database over the test's zone, seen through `local`.
  void use_local(std::shared_ptr<LocalFs> local) {
    auto remote = std::make_shared<webdav::DavRemoteStore>(m_client);
    // Replaces the fixture that SetUp made, so a test wanting another LocalFs has to call this
    // before it writes its first file.
    f = std::make_unique<SyncFixture>(remote, zone(), std::move(local));
    f->context.client = m_client;
  }

  // Two passes at most bring both sides in step; the next one has nothing to do.
  void converge(const std::string& where) {
    // A fatal assertion here leaves converge but not the calling test, whose own later checks
    // still run and may report follow-on failures.
    for (int i = 0; i < 2; ++i) {
      auto summary = f->pass();
      ASSERT_TRUE(summary) << where << ", pass " << i + 1 << ": " << summary.error().message();
    }
    auto idle = f->pass();
    ASSERT_TRUE(idle) << where << ": " << idle.error().message();
    // A default summary means that nothing was counted. Work that repeats at each pass would show
    // here even though the two trees already match.
    EXPECT_EQ(*idle, PassSummary{}) << where;
    // Needed beside the idle check: a pass could report nothing to do while the sides still
    // differ.
    EXPECT_EQ(f->local_state(), f->remote_state()) << where;
  }

  // Goes straight to the store, outside a pass, so the engine finds out about the move at its next
  // pass, as with a change made elsewhere. Overwrite::No makes a target name already in use an
  // error instead of a silent replacement.
  void move_remote(const std::string& from, const std::string& to) {
    auto moved = f->context.remote->move(f->remote_path(from), f->remote_path(to), webdav::Overwrite::No);
    ASSERT_TRUE(moved) << moved.error().message();
  }

  // Null until SetUp reaches use_local, so it must not be used if the base set-up failed.
  std::unique_ptr<SyncFixture> f;
};

TEST_F(Scenario, AFolderRenamedLocallyIsMovedFileByFile) {
  f->write_local("Impôts 2024/avis.pdf", "avis");
  f->write_local("Impôts 2024/sub/déclaration.pdf", "decl");
  f->write_local("Impôts 2024/notes.txt", "n");
  converge("first");
  // Archives is new to both sides. A WebDAV MOVE needs the parent of its target to exist, so the
  // folders have to be made on the server before the files can be moved into them.
  f->rename_local("Impôts 2024", "Archives/Impôts 2024");
  auto summary = f->pass();
  ASSERT_TRUE(summary) << summary.error().message();
  // Three files moved and none uploaded shows that the contents were not sent again; the folders
  // are not part of this count.
  EXPECT_EQ(summary->moved, 3u);
  EXPECT_EQ(summary->uploaded, 0u);
  converge("after rename");
  // A path missing from the tree reads as an empty string through the index operator, so a lost
  // file fails the comparison here.
  EXPECT_EQ(f->local_state()["Archives/Impôts 2024/sub/déclaration.pdf"], "decl");
  // Moving the files out leaves the old folder and its sub empty on the server. They have to go as
  // well, and not come back down as new folders.
  EXPECT_FALSE(f->local_state().contains("Impôts 2024"));
}

TEST_F(Scenario, AFolderMovedOnTheServerComesDownWhole) {
  f->write_remote("Santé/ordonnance.pdf", "o");
  f->write_remote("Santé/radio/image.jpg", "i");
  converge("first");
  move_remote("Santé", "Famille Santé");
  converge("after move");
  // Comparing the whole tree also proves that the old Santé folder is gone, which looking up the
  // new paths one by one would miss.
  EXPECT_EQ(f->local_state(), (Tree{{"Famille Santé", "<dir>"},
                                    {"Famille Santé/ordonnance.pdf", "o"},
                                    {"Famille Santé/radio", "<dir>"},
                                    {"Famille Santé/radio/image.jpg", "i"}}));
}

TEST_F(Scenario, CaseOnlyRenamesOnEitherSide) {
  f->write_local("Facture.pdf", "f");
  f->write_remote("Devis.pdf", "d");
  f->write_local("Banque/relevé.pdf", "r");
  converge("first");
  // Three case changes settle together: a file renamed here, a file renamed on the server, and a
  // folder renamed here with a file inside. Code that compared names without regard to case would
  // see no change at all.
  f->rename_local("Facture.pdf", "facture.pdf");
  move_remote("Devis.pdf", "devis.pdf");
  f->rename_local("Banque", "banque");
  converge("after renames");
  EXPECT_EQ(f->local_state(),
            (Tree{{"banque", "<dir>"}, {"banque/relevé.pdf", "r"}, {"devis.pdf", "d"}, {"facture.pdf", "f"}}));
}

TEST_F(Scenario, DecomposedAndComposedAccentsAreTwoNamesKeptApart) {
  const std::string composed = "caf\xc3\xa9.txt";    // é as one code point
  const std::string decomposed = "cafe\xcc\x81.txt"; // e + combining acute, as a Mac writes it
  // The two spellings start on opposite sides, so one has to come down and the other go up, and
  // neither may be taken for the other on the way.
  f->write_remote(decomposed, "from a mac");
  f->write_local(composed, "from linux");
  converge("first");
  EXPECT_EQ(f->local_state(), (Tree{{composed, "from linux"}, {decomposed, "from a mac"}}));
  // Edits one spelling alone. If names were normalised at lookup, these bytes could land in the
  // composed file instead.
  f->write_remote(decomposed, "mac v2");
  converge("edit");
  EXPECT_EQ(f->local_state()[decomposed], "mac v2");
}

TEST_F(Scenario, LongNamesSyncAndConflict) {
  const std::string name = std::string(240, 'n') + ".pdf"; // 244 bytes, near the 255 limit
  // Two bytes per é give 120 × 2 + 4 = 244 bytes but just 124 characters. Code that counted
  // characters would think there was ample room, and a cut at an odd byte would split an é.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xc3\xa9"; // 240 bytes of é
    return s + ".odt";
  }();
  f->write_local(name, "base");
  f->write_remote(accented, "base");
  converge("first");
  // Both files are now edited on both sides, and a conflict copy needs a longer name. A marker
  // such as " (conflit PC-Salon " adds 19 bytes before its date, and 244 + 19 = 263 is already
  // over 255, so the base name has to be shortened.
  f->write_local(name, "local edit");
  f->write_remote(name, "remote edit!");
  f->write_local(accented, "local edit");
  f->write_remote(accented, "remote edit!");
  auto summary = f->pass();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->conflicts.size(), 2u);
  converge("after conflict");
  auto local = f->local_state();
  // The server's version keeps the original name; the local edit is the one set aside in a copy.
  EXPECT_EQ(local[name], "remote edit!");
  EXPECT_EQ(local[accented], "remote edit!");
  int kept = 0;
  for (const auto& [path, content] : local) {
    // These files sit at the root, so the path is the file name itself and its size in bytes can
    // be held against the limit for one name.
    EXPECT_LE(path.size(), 255u);
    if (content == "local edit") ++kept;
  }
  EXPECT_EQ(kept, 2);
}

TEST_F(Scenario, AFileReplacedByAFolderLocally) {
  f->write_local("Scans", "un fichier");
  converge("first");
  f->remove_local("Scans");
  // The engine sees nothing between the two states, just a path whose kind has changed. The file
  // on the server has to go before a folder can be made under its name.
  f->write_local("Scans/page1.jpg", "p1");
  converge("after replace");
  EXPECT_EQ(f->local_state(), (Tree{{"Scans", "<dir>"}, {"Scans/page1.jpg", "p1"}}));
}

TEST_F(Scenario, AFolderReplacedByAFileLocally) {
  f->write_local("Scans/page1.jpg", "p1");
  converge("first");
  // The reverse case: the server's folder still holds page1.jpg and must be removed before a file
  // can be stored at that path.
  f->remove_local("Scans");
  f->write_local("Scans", "un fichier");
  converge("after replace");
  EXPECT_EQ(f->local_state(), (Tree{{"Scans", "un fichier"}}));
}

// A file the vault replaced by a folder (on the web, or by the other computer doing what
// AFileReplacedByAFolderLocally does): the unchanged local file goes, and the folder
// comes down at the next pass.
TEST_F(Scenario, AFileReplacedByAFolderOnTheServer) {
  f->write_remote("Scans", "un fichier");
  converge("first");
  f->remove_remote("Scans");
  f->write_remote("Scans/page1.jpg", "p1");
  // The two passes converge allows are just enough here: one removes the file, the next brings the
  // folder down.
  converge("after replace");
  EXPECT_EQ(f->local_state(), (Tree{{"Scans", "<dir>"}, {"Scans/page1.jpg", "p1"}}));
}

// When the local file was edited meanwhile, the remote folder waits while the file stands
// in its place: every pass says so, and neither side loses anything.
TEST_F(Scenario, AnEditedFileWhereTheServerNowHasAFolderWaitsAndLosesNothing) {
  f->write_remote("Scans", "un fichier");
  converge("first");
  f->write_local("Scans", "un fichier revu");
  f->remove_remote("Scans");
  f->write_remote("Scans/page1.jpg", "p1");
  // converge would not do, since these passes are expected to fail. Running two shows that the
  // first failure does not make the second give up the local file.
  for (int i = 0; i < 2; ++i) {
    auto summary = f->pass();
    ASSERT_FALSE(summary);
    // The start of the message ties the failure to making the folder, so an unrelated error, such
    // as a lost connection, cannot pass for the expected one.
    EXPECT_TRUE(summary.error().message().starts_with("création de ")) << summary.error().message();
  }
  EXPECT_EQ(f->local_state(), (Tree{{"Scans", "un fichier revu"}}));
  EXPECT_EQ(f->remote_state(), (Tree{{"Scans", "<dir>"}, {"Scans/page1.jpg", "p1"}}));
}

TEST_F(Scenario, AFolderReplacedByAFileOnTheServerKeepsTheFolderAside) {
  f->write_remote("Scans/page1.jpg", "p1");
  converge("first");
  f->remove_remote("Scans");
  f->write_remote("Scans", "un fichier");
  converge("after replace");
  auto local = f->local_state();
  EXPECT_EQ(local["Scans"], "un fichier");
  ASSERT_EQ(local.size(), 3u);
  // Entries are taken in path order, where a prefix sorts first: Scans, then the folder set aside,
  // then the page inside it. The second entry is therefore the folder, whose full name is not
  // known beforehand.
  auto aside = std::next(local.begin());
  EXPECT_TRUE(aside->first.starts_with("Scans (conflit PC-Salon ")) << aside->first;
  EXPECT_EQ(aside->second, "<dir>");
  EXPECT_EQ(local[aside->first + "/page1.jpg"], "p1");
}

TEST_F(Scenario, AFolderDeletedOnOneSideWhileTheOtherAddsToIt) {
  f->write_local("A/old.txt", "a");
  f->write_local("B/old.txt", "b");
  converge("first");
  // A is deleted here and added to on the server; B is the mirror case. The deletion still applies
  // to old.txt, which both sides knew, while the file added meanwhile keeps its folder alive.
  f->remove_local("A");
  f->write_remote("A/new.txt", "new remote");
  f->remove_remote("B");
  f->write_local("B/new.txt", "new local");
  converge("after");
  EXPECT_EQ(f->local_state(),
            (Tree{{"A", "<dir>"}, {"A/new.txt", "new remote"}, {"B", "<dir>"}, {"B/new.txt", "new local"}}));
}

TEST_F(Scenario, EmptyFoldersBothWays) {
  f->mkdir_local("vide/local/profond");
  f->mkdir_remote("vide distant");
  converge("first");
  // Four folders: vide, vide/local, vide/local/profond and vide distant. The parents count as
  // entries of their own.
  EXPECT_EQ(f->local_state().size(), 4u);
}

TEST_F(Scenario, AnEditorSavingThroughATemporaryFile) {
  f->write_local("lettre.odt", "v1");
  converge("first");
  // The whole save happens between two passes, so the lock and the temporary name have come and
  // gone before the engine looks. What it finds is another file standing under the old name.
  f->write_local(".~lock.lettre.odt#", "lock");
  f->write_local("lettre.odt.tmp123", "v2");
  f->rename_local("lettre.odt.tmp123", "lettre.odt");
  f->remove_local(".~lock.lettre.odt#");
  converge("after save");
  EXPECT_EQ(f->remote_state(), (Tree{{"lettre.odt", "v2"}}));
}

TEST_F(Scenario, TheRootGoneAndBack) {
  f->write_local("a.txt", "a");
  f->write_remote("b.txt", "b");
  converge("first");
  fs::rename(f->root(), f->dir() / "elsewhere");
  // A missing root must fail the pass. Reading it as an empty tree would mean that both documents
  // had been deleted here, and the vault would lose them.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f->pass());
  fs::create_directories(f->root()); // an empty mount point
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f->pass());
  EXPECT_EQ(f->remote_state(), (Tree{{"a.txt", "a"}, {"b.txt", "b"}}));
  fs::remove(f->root());
  fs::rename(f->dir() / "elsewhere", f->root());
  converge("back");
  EXPECT_EQ(f->remote_state(), (Tree{{"a.txt", "a"}, {"b.txt", "b"}}));
}

TEST_F(Scenario, EditsDuringAnUploadNeverLeaveAMixInTheVault) {
  PosixFs disk;
  auto local = std::make_shared<SaveDuringPass>(disk);
  use_local(local);
  local->after_first_read = true;
  // The versions use different digits, so a mix can be told from a whole one. With "grows", the
  // second version starts with the first, so length decides: 300000 or 400000 bytes is whole,
  // 350000 is a mix.
  const std::string first(300000, '1');
  struct Case {
    const char* name;
    std::string second;
    bool in_place;
  };
  for (const auto& [name, second, in_place] : std::vector<Case>{{"grows", first + std::string(100000, '2'), true},
                                                                {"shrinks", std::string(1000, '3'), true},
                                                                {"replaced", std::string(5000, '4'), false}}) {
    const std::string file = std::string(name) + ".bin";
    f->write_local(file, first);
    local->watched = f->root() / file;
    // The hook holds its own copies of second and in_place but refers to file, which lives for one
    // turn of the loop. It must therefore not run after that turn.
    local->hook = [&, second = second, in_place = in_place] {
      if (in_place) {
        // Rewritten through the open file's name, as many programs save.
        lodera::testing::write_file(f->root() / file, second);
      } else {
        f->write_local(file + ".tmp", second);
        fs::rename(f->root() / (file + ".tmp"), f->root() / file);
      }
      // Sets the time explicitly after either kind of save, so the time the engine reads does not
      // depend on how fast the test runs.
      f->set_mtime(f->root() / file, 1'800'000'000);
    };
    // The file that changed under its upload is taken up again, not reported as a
    // network failure ending the pass.
    testing::LogCapture log;
    auto cut = f->pass();
    ASSERT_TRUE(cut) << name << ": " << cut.error().message();
    // Two outcomes are accepted: the upload went through, or nothing was uploaded and the log says
    // that the file changed during the pass.
    if (cut->uploaded == 0) EXPECT_FALSE(log.matching("modifié pendant la passe").empty()) << name;
    auto remote = f->remote_state();
    // The file may still be absent from the vault at this point, but if it is there it must be one
    // whole version.
    if (remote.contains(file)) EXPECT_TRUE(remote[file] == first || remote[file] == second) << name;
    converge(name);
    EXPECT_EQ(f->remote_state()[file], second) << name;
  }
}

TEST_F(Scenario, BothSidesSavedTheSameBytesMakeNoCopy) {
  f->write_local("liste.txt", "pain");
  converge("first");
  // Both sides differ from the version last synced, which would normally be a conflict. Just a
  // comparison of the contents can tell that there is nothing to choose between.
  f->write_local("liste.txt", "pain, lait");
  f->write_remote("liste.txt", "pain, lait");
  auto summary = f->pass();
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(summary->conflicts.empty());
  converge("after");
  EXPECT_EQ(f->local_state(), (Tree{{"liste.txt", "pain, lait"}}));
}

TEST_F(Scenario, RenamesToNamesWithSpecialCharacters) {
  // Unescaped, the #, ? and % would change the meaning of the URL that names the target. The
  // second name also moves its file into a folder that does not exist yet.
  const std::vector<std::pair<std::string, std::string>> renames = {{"a.txt", "Facture #3 (100% payée) ?.txt"},
                                                                    {"b.txt", "dossier & co/b+c=d [1].txt"},
                                                                    {"c.txt", "caf\xc3\xa9 \xf0\x9f\x93\x84.txt"},
                                                                    {"d.txt", "espaces  doubles .txt"}};
  // Each file's content names its origin, so the last check can tell a correct move from two files
  // swapped.
  for (const auto& [from, _] : renames) f->write_local(from, "contenu " + from);
  converge("first");
  for (const auto& [from, to] : renames) f->rename_local(from, to);
  auto summary = f->pass();
  ASSERT_TRUE(summary) << summary.error().message();
  // All four must be moves; a rename handled as a deletion and a new upload would lower this
  // count.
  EXPECT_EQ(summary->moved, renames.size());
  converge("after renames");
  for (const auto& [from, to] : renames) EXPECT_EQ(f->remote_state()[to], "contenu " + from) << to;
}

// The folder taken away while documents come down (moved to the bin, a drive pulled out):
// the pass stops, nothing makes the folder again, and nothing is deleted from the vault
// once the real folder is back.
TEST_F(Scenario, TheRootTakenAwayDuringDownloadsIsNotMadeAgain) {
  PosixFs disk;
  auto local = std::make_shared<SaveDuringPass>(disk);
  use_local(local);
  f->write_local("déjà là.txt", "l");
  converge("first");
  for (int i = 0; i < 6; ++i) f->write_remote("nouveau " + std::to_string(i) + ".txt", "n");
  const fs::path away = f->dir() / "Corbeille";
  // Gone as the first download begins.
  local->looked_at = [&](const fs::path& p) { return p.filename().string().starts_with("nouveau "); };
  local->hook = [&] { fs::rename(f->root(), away); };
  auto cut = f->pass();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("Dossier local introuvable")) << cut.error().message();
  EXPECT_FALSE(fs::exists(f->root()));
  fs::rename(away, f->root());
  converge("back");
  // One document synced before and six new ones make seven: the interrupted pass did not turn the
  // missing folder into deletions.
  EXPECT_EQ(f->remote_state().size(), 7u);
  EXPECT_EQ(f->local_state(), f->remote_state());
}

// One document the vault refuses to serve (403) ends each pass, as any refusal does; it
// must not keep the others from ever arriving, on either side.
TEST_F(Scenario, OneRefusedDocumentDoesNotHoldBackTheOthers) {
  const std::string zone_dir = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  s_dav->put_file(zone_dir + "/bloqué.pdf", "secret");
  // Without read permission the server cannot open the file and answers 403. This relies on the
  // server not running as root, which would read it regardless.
  fs::permissions(s_dav->root() / zone_dir / "bloqué.pdf", fs::perms::none);
  Tree expected;
  for (int i = 0; i < 12; ++i) {
    std::string down = "reçu " + std::to_string(i) + ".txt", up = "envoyé " + std::to_string(i) + ".txt";
    f->write_remote(down, down);
    f->write_local(up, up);
    expected[down] = down;
    expected[up] = up;
  }
  const fs::path blocked = s_dav->root() / zone_dir / "bloqué.pdf";
  auto synced = [&] {
    fs::permissions(blocked, fs::perms::owner_read); // readable only while the test looks
    Tree local = f->local_state(), remote = f->remote_state();
    fs::permissions(blocked, fs::perms::none);
    // The blocked document is on the server but not in the expected tree, so it is left out before
    // comparing. The local side gets no such allowance: it must not hold the file yet.
    remote.erase("bloqué.pdf");
    return local == expected && remote == expected;
  };
  int passes = 0;
  // Passes go on until the 24 other documents have crossed. The limit of 60 ends the loop if each
  // pass stops at the same refusal and some of them are never reached.
  for (; passes < 60 && !synced(); ++passes) {
    auto summary = f->pass();
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ErrorKind::ReadOnly);
  }
  EXPECT_TRUE(synced()) << "after " << passes << " passes";
  fs::permissions(blocked, fs::perms::owner_read | fs::perms::owner_write);
  converge("unblocked");
  EXPECT_EQ(f->local_state()["bloqué.pdf"], "secret");
}

TEST_F(Scenario, OddButValidNamesRoundTrip) {
  // Several names change if decoded once too often: 100%25.txt would become 100%.txt, a%2Fb.txt a
  // file b.txt in a folder a, and &amp;.txt would become &.txt. The control character \x01 cannot
  // appear in XML 1.0, the format of WebDAV listings.
  const std::vector<std::string> names = {
      "tab\there.txt", "ctl\x01char.txt", "back\\slash.txt", "<chevrons> \"q\".txt", "...", "fin.", " début espace.txt",
      "100%25.txt",    "a%2Fb.txt",       "&amp;.txt",       "nl\nname.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Even positions start on the server and odd ones here, so 6 of the 11 names come down and 5
    // go up.
    if (i % 2)
      f->write_local(names[i], names[i]);
    else
      f->write_remote(names[i], names[i]);
  }
  converge("first");
  EXPECT_EQ(f->local_state().size(), names.size());
  // Now the edits all start here, so names that first came down must also lead back to the same
  // document on the server.
  for (const auto& name : names) f->write_local(name, name + " v2");
  converge("edits");
  for (const auto& name : names) EXPECT_EQ(f->remote_state()[name], name + " v2");
}

// Two computers of the family on one zone: each change made on one reaches the other,
// and edits made on both between their passes keep both versions.
TEST_F(Scenario, TwoComputersOnOneZone) {
  // The second fixture has its own folder and database but the same zone, so the two meet on the
  // server alone.
  auto second = std::make_unique<SyncFixture>(std::make_shared<webdav::DavRemoteStore>(m_client), f->remote_path(""));
  second->context.client = m_client;
  second->context.device_name = "Portable";
  SyncFixture& a = *f;
  SyncFixture& b = *second;
  auto settle_both = [&](const std::string& where) {
    // Two rounds are needed because a goes first: what b sends in round one reaches a in round
    // two.
    for (int i = 0; i < 2; ++i) {
      for (SyncFixture* side : {&a, &b}) {
        auto summary = side->pass();
        ASSERT_TRUE(summary) << where << ": " << summary.error().message();
      }
    }
    // A failed pass does not equal an empty summary either, so this line checks for success as
    // well.
    EXPECT_EQ(a.pass(), PassSummary{}) << where;
    EXPECT_EQ(b.pass(), PassSummary{}) << where;
    EXPECT_EQ(a.local_state(), b.local_state()) << where;
    EXPECT_EQ(a.local_state(), a.remote_state()) << where;
  };
  a.write_local("Maison/assurance.pdf", "assurance");
  a.write_local("Maison/plan.png", "plan");
  b.write_local("École/bulletin.pdf", "bulletin");
  settle_both("first");

  b.write_local("Maison/assurance.pdf", "assurance 2025");
  a.rename_local("École", "Ecole 2025");
  settle_both("edit and rename");
  EXPECT_EQ(b.local_state()["Ecole 2025/bulletin.pdf"], "bulletin");
  EXPECT_EQ(a.local_state()["Maison/assurance.pdf"], "assurance 2025");

  a.write_local("Maison/plan.png", "plan A");
  b.write_local("Maison/plan.png", "plan B!");
  // a passes first, so its plan is already on the server when b arrives with another edit. The
  // conflict therefore falls on b.
  ASSERT_TRUE(a.pass());
  auto clash = b.pass();
  ASSERT_TRUE(clash) << clash.error().message();
  EXPECT_EQ(clash->conflicts.size(), 1u);
  settle_both("both edited");
  int a_kept = 0, b_kept = 0;
  for (const auto& [path, content] : a.local_state()) {
    // Adds 1 for a match. The count ignores which version kept the name plan.png and requires each
    // to survive exactly once, with no second copy.
    a_kept += content == "plan A";
    b_kept += content == "plan B!";
  }
  EXPECT_EQ(a_kept, 1);
  EXPECT_EQ(b_kept, 1);

  b.remove_local("Maison");
  a.write_local("Ecole 2025/photo.jpg", "photo");
  settle_both("delete and add");
  EXPECT_FALSE(a.local_state().contains("Maison"));
  EXPECT_EQ(b.local_state()["Ecole 2025/photo.jpg"], "photo");

  a.write_local("Notes", "notes");
  settle_both("a file");
  a.remove_local("Notes");
  a.write_local("Notes/liste.txt", "liste");
  // Lets a finish turning the file into a folder on the server before b looks, so b meets the end
  // result while still holding its unchanged file.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.pass()); // the other finds a folder for its file
  settle_both("the file made a folder");
  EXPECT_EQ(b.local_state()["Notes/liste.txt"], "liste");
}

// A folder renamed locally, the pass cut at each kind of request in turn: nothing is
// lost, and the next passes finish the move.
TEST(ScenarioCut, AFolderRenameCutAnywhereFinishesLater) {
  using lodera::testing::MemoryRemoteStore;
  using lodera::testing::RemoteOp;
  // Five kinds of request, cut once or twice, make ten runs, each with a new store and folder so
  // that no failure carries over.
  for (auto op : {RemoteOp::MakeFolder, RemoteOp::Move, RemoteOp::Upload, RemoteOp::Remove, RemoteOp::Stat}) {
    for (std::size_t times : {1u, 2u}) {
      auto remote = std::make_shared<MemoryRemoteStore>();
      SyncFixture f{remote};
      for (auto name : {"a.pdf", "b.pdf", "sub/c.pdf"}) f.write_local(std::string("Ancien/") + name, name);
      f.settle();
      f.rename_local("Ancien", "Nouveau");
      // Edited after the rename, b.pdf no longer matches the version last synced (6 bytes, not 5).
      // The pass has new content to send as well as files to move, so there is an upload to cut.
      f.write_local("Nouveau/b.pdf", "b revu");
      remote->fail_next(op, AppError::network("coupure"), times);
      (void)f.pass();
      // These results are ignored, since a failure set for two requests may also reach a later
      // pass. What counts is that the settle after them finds nothing left to do.
      for (int i = 0; i < 2; ++i) (void)f.pass();
      EXPECT_EQ(f.settle(), PassSummary{}) << remote_op_name(op) << times;
      const Tree expected{{"Nouveau", "<dir>"},
                          {"Nouveau/a.pdf", "a.pdf"},
                          {"Nouveau/b.pdf", "b revu"},
                          {"Nouveau/sub", "<dir>"},
                          {"Nouveau/sub/c.pdf", "sub/c.pdf"}};
      EXPECT_EQ(f.local_state(), expected) << remote_op_name(op) << times;
      EXPECT_EQ(f.remote_state(), expected) << remote_op_name(op) << times;
    }
  }
}

} // namespace
} // namespace lodera::sync
