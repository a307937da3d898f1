// The whole pass on real files against the in-memory remote store: the file and folder
// cases, moves, conflict copies, and the mends that keep documents from being lost.

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "fault_fs.hpp"
#include "log_capture.hpp"
#include "memory_remote_store.hpp"
#include "sync_fixture.hpp"

namespace lodera::sync {
namespace {

using testing::FaultFs;
using testing::FsOp;
using testing::MemoryRemoteStore;
using testing::RemoteOp;
using testing_support::SaveDuringPass;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// Each test builds a history with a first pass, changes one side or both, runs another pass and
// compares the summary's counts, the two trees and the stored rows. The fixture drives the engine
// over a real folder and the in-memory store, whose planned failures and call counters the tests
// use directly. settle hands back the summary itself, while pass hands back a result that may hold
// the error that ended it. Race and fault tests put their own file system object between the
// engine and the disk. A closing pass equal to PassSummary{} shows that the rows match both sides
// and nothing is sent back.
struct Engine : ::testing::Test {
  std::shared_ptr<MemoryRemoteStore> remote = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{remote};
};

// The transfer counts cover files only: two come down (facture.pdf, avis.pdf) and two go up
// (photo.jpg, liste.txt), while the four folders show up in the trees alone.
TEST_F(Engine, FirstSyncBothWaysThenNothingToDo) {
  f.write_remote("facture.pdf", "%PDF-1");
  f.write_remote("Impôts/2024/avis.pdf", "avis");
  f.write_local("photo.jpg", "jpeg");
  f.write_local("Notes/liste.txt", "lait");
  f.mkdir_local("Vide");
  auto first = f.settle();
  EXPECT_EQ(first.downloaded, 2u);
  EXPECT_EQ(first.uploaded, 2u);
  // Parents are entries of their own, and the empty folder Vide has to reach the vault although no
  // file inside it would bring it there.
  Tree expected{{"facture.pdf", "%PDF-1"},        {"Impôts", "<dir>"},   {"Impôts/2024", "<dir>"},
                {"Impôts/2024/avis.pdf", "avis"}, {"photo.jpg", "jpeg"}, {"Notes", "<dir>"},
                {"Notes/liste.txt", "lait"},      {"Vide", "<dir>"}};
  EXPECT_EQ(f.local_state(), expected);
  EXPECT_EQ(f.remote_state(), expected);
  // Without the reset, the four transfers of the first pass would still be in the counters. The
  // store's own counts then catch a transfer that the summary fails to report.
  remote->reset_counts();
  EXPECT_EQ(f.settle(), PassSummary{});
  EXPECT_EQ(remote->count(RemoteOp::Upload) + remote->count(RemoteOp::Download), 0u);
}

// The seven cases are an edit, a deletion and a creation on each side, plus an edit on both;
// same.txt is the control that must stay untouched.
TEST_F(Engine, TheSevenFileCases) {
  for (auto name : {"edit-local", "edit-remote", "del-local", "del-remote", "both", "same"})
    f.write_local(std::string(name) + ".txt", "v1");
  // This pass gives every file a row. Without that common base, a file missing on one side could
  // not be told from a new file on the other.
  f.settle();
  f.write_local("edit-local.txt", "local v2");
  f.write_remote("edit-remote.txt", "remote v2");
  f.remove_local("del-local.txt");
  f.remove_remote("del-remote.txt");
  f.write_local("both.txt", "local v2");
  f.write_remote("both.txt", "remote v2!");
  f.write_local("new-local.txt", "n");
  f.write_remote("new-remote.txt", "m");
  auto summary = f.settle();
  EXPECT_EQ(summary.uploaded, 2u);   // edit-local, new-local
  // The conflict counts as a download because the vault's version takes the original name. The
  // copy of the local version reaches the vault too, but is not counted in uploaded, which stays
  // at 2.
  EXPECT_EQ(summary.downloaded, 3u); // edit-remote, new-remote, both (conflict)
  // removed counts deletions carried out on the disk, here del-remote.txt.
  EXPECT_EQ(summary.removed, 1u);
  // pushed counts deletions sent to the vault, here del-local.txt.
  EXPECT_EQ(summary.pushed, 1u);
  ASSERT_EQ(summary.conflicts.size(), 1u);
  const std::string copy = summary.conflicts[0];
  // The middle of the copy's name varies from run to run, so only its fixed start and its end are
  // compared. The extension stays last, which keeps the copy a .txt file.
  EXPECT_TRUE(copy.starts_with("both (conflit PC-Salon ")) << copy;
  EXPECT_TRUE(copy.ends_with(").txt")) << copy;
  Tree expected{{"edit-local.txt", "local v2"},
                {"edit-remote.txt", "remote v2"},
                {"both.txt", "remote v2!"},
                {copy, "local v2"},
                {"same.txt", "v1"},
                {"new-local.txt", "n"},
                {"new-remote.txt", "m"}};
  EXPECT_EQ(f.local_state(), expected);
  EXPECT_EQ(f.remote_state(), expected);
  EXPECT_EQ(f.settle(), PassSummary{});
}

// Folder deletions are counted one by one, children included, so removing a tree of two folders
// gives 2 and not 1.
TEST_F(Engine, FoldersCreatedAndRemovedOnEitherSide) {
  f.mkdir_local("L/sub");
  f.mkdir_remote("R");
  f.mkdir_remote("R/sub");
  f.settle();
  EXPECT_EQ(f.local_state(), f.remote_state());
  f.remove_local("L");
  f.remove_remote("R");
  auto summary = f.settle();
  EXPECT_EQ(summary.pushed, 2u);  // L/sub and L
  EXPECT_EQ(summary.removed, 2u); // R/sub and R
  EXPECT_EQ(f.local_state(), Tree{});
  EXPECT_EQ(f.remote_state(), Tree{});
  // A row left behind would give a later folder of the same name a history, and its absence on one
  // side would then read as a deletion.
  EXPECT_TRUE(f.rows().empty());
}

// The new path must be recognised as the old file: the 5000 bytes stay in the vault and one MOVE
// renames them. The trees must also agree on the folders, b being new.
TEST_F(Engine, LocalRenameIsSentAsOneMove) {
  f.write_local("a/rapport.pdf", std::string(5000, 'r'));
  f.settle();
  remote->reset_counts();
  f.rename_local("a/rapport.pdf", "b/rapport final.pdf");
  auto summary = f.settle();
  EXPECT_EQ(summary.moved, 1u);
  EXPECT_EQ(remote->count(RemoteOp::Move), 1u);
  EXPECT_EQ(remote->count(RemoteOp::Upload), 0u);
  EXPECT_EQ(f.local_state(), f.remote_state());
  EXPECT_EQ(f.settle(), PassSummary{});
}

// A taken target means the vault holds something under the new name, so an upload there could
// overwrite it: the pass sends nothing. A server fault says nothing of the kind, and the same pass
// sends the file under its new name.
TEST(EngineMoves, ARefusedMoveSendsNothingOverTheTargetAndOtherFailuresFallBackToAnUpload) {
  struct Case {
    const char* name;
    AppError refusal;
    std::uint64_t uploaded; // by the pass that met the refusal
  };
  for (const Case& c :
       {Case{"target taken", AppError::already_exists(), 0}, Case{"server fault", AppError::http(500), 1}}) {
    SCOPED_TRACE(c.name);
    auto remote = std::make_shared<MemoryRemoteStore>();
    SyncFixture f{remote};
    f.write_local("a.txt", "contenu");
    f.settle();
    f.rename_local("a.txt", "b.txt");
    // The planned failure is used up by one call, so a move tried by a later pass goes through.
    remote->fail_next(RemoteOp::Move, c.refusal);
    auto summary = f.settle();
    EXPECT_EQ(summary.moved, 0u);
    EXPECT_EQ(summary.uploaded, c.uploaded);
    // The two cases need different work to end alike: the refused move is tried again, while after
    // the upload the old a.txt must also have left the vault. Extra passes let both reach the same
    // tree.
    for (int i = 0; i < 3; ++i) f.settle();
    EXPECT_EQ(f.remote_state(), (Tree{{"b.txt", "contenu"}}));
    EXPECT_EQ(f.settle(), PassSummary{});
  }
}

// Both conflicts hit the same document within moments, so a name made from the document, the
// machine and the minute would come out twice. The second copy needs another name, or "local 1"
// would be lost under "local 2..".
TEST_F(Engine, ASecondConflictInTheSameMinuteKeepsTheFirstCopy) {
  f.write_local("doc.txt", "base");
  f.settle();
  f.write_local("doc.txt", "local 1");
  f.write_remote("doc.txt", "remote 1!");
  auto first = f.settle();
  f.write_local("doc.txt", "local 2..");
  f.write_remote("doc.txt", "remote 2!!!");
  auto second = f.settle();
  ASSERT_EQ(first.conflicts.size(), 1u);
  ASSERT_EQ(second.conflicts.size(), 1u);
  EXPECT_NE(first.conflicts[0], second.conflicts[0]);
  auto local = f.local_state();
  EXPECT_EQ(local[first.conflicts[0]], "local 1");
  EXPECT_EQ(local[second.conflicts[0]], "local 2..");
  EXPECT_EQ(local["doc.txt"], "remote 2!!!");
  EXPECT_EQ(local, f.remote_state());
}

// With no row there is no history to say which side changed, so the contents decide. Equal bytes
// are simply paired; different ones are a conflict, where the vault's version takes the name.
TEST_F(Engine, IdenticalVersionsWithoutARowMakeNoConflictCopy) {
  f.write_local("same.txt", "identique");
  f.write_remote("same.txt", "identique");
  f.write_local("differs.txt", "local");
  f.write_remote("differs.txt", "remote!");
  auto summary = f.settle();
  EXPECT_EQ(summary.conflicts.size(), 1u); // only differs.txt
  // This is differs.txt taking the vault's version; pairing same.txt adds nothing to the count.
  EXPECT_EQ(summary.downloaded, 1u);
  EXPECT_EQ(summary.uploaded, 0u);
  // same.txt, differs.txt and the conflict copy.
  EXPECT_EQ(f.local_state().size(), 3u);
  EXPECT_EQ(f.local_state(), f.remote_state());
  EXPECT_EQ(f.settle(), PassSummary{});
}

// Which of the two files meets the lock depends on the order of the pass, so the test checks
// counts and not names: one put off and one downloaded, then the other downloaded by the next
// pass.
TEST_F(Engine, ALockedFileIsPutOffAndTheRestIsDone) {
  f.write_remote("a.txt", "a");
  f.write_remote("b.txt", "b");
  remote->fail_next(RemoteOp::Download, AppError::locked());
  testing::LogCapture log;
  auto summary = f.settle();
  EXPECT_EQ(summary.locked, 1u);
  EXPECT_EQ(summary.downloaded, 1u);
  EXPECT_EQ(log.matching("en cours d'analyse par le drive — repris à la prochaine passe").size(), 1u);
  EXPECT_EQ(f.local_state().size(), 1u);
  EXPECT_EQ(f.settle().downloaded, 1u);
  EXPECT_EQ(f.local_state(), f.remote_state());
}

// A folder removed here while the vault holds a document this side never saw: the
// document's download is put off, and the folder must not take it from the vault.
TEST_F(Engine, NoRemoteFolderDeleteOverALockedDocument) {
  f.mkdir_remote("d");
  f.write_remote("d/known.txt", "k");
  f.settle();
  f.write_remote("d/new.txt", "jamais vu");
  f.remove_local("d");
  // The lock falls in the very pass that would delete d. new.txt is then neither on the disk nor
  // in a row, and the vault holds its only copy.
  remote->fail_next(RemoteOp::Download, AppError::locked());
  auto summary = f.settle();
  EXPECT_EQ(summary.locked, 1u);
  EXPECT_EQ(remote->file("/Z/d/new.txt"), "jamais vu");
  f.settle();
  // known.txt had a row, so its local removal was sent as usual. The folder comes back only
  // because new.txt needs it.
  EXPECT_EQ(f.local_state(), (Tree{{"d", "<dir>"}, {"d/new.txt", "jamais vu"}}));
  EXPECT_EQ(f.local_state(), f.remote_state());
}

// Unlike a lock, which puts off one file, this refusal ends the pass with an error, hence pass and
// not settle.
TEST_F(Engine, ReadOnlyZoneEndsThePassAndKeepsTheFile) {
  f.write_local("a.txt", "mine");
  remote->fail_next(RemoteOp::Upload, AppError::read_only());
  auto summary = f.pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::ReadOnly);
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", "mine"}}));
  // A row would claim that the vault once had the file. The next pass would then take its absence
  // there for a remote deletion and remove the user's only copy.
  for (const auto& row : f.rows()) EXPECT_NE(row.path, "/Z/a.txt");
}

TEST_F(Engine, AFolderThatLostItsMarkerSendsNoDeletion) {
  f.write_local("a.txt", "a");
  f.write_local("d/b.txt", "b");
  f.settle();
  // The drive is unmounted: an empty mount point where the folder was.
  fs::remove_all(f.root());
  // The root exists again but is empty, so judged by the rows alone every document would look
  // deleted by the user.
  fs::create_directories(f.root());
  remote->reset_counts();
  auto summary = f.pass();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::Other);
  EXPECT_EQ(summary.error().text(),
            "Le dossier " + f.root().string() +
                " n'est plus celui qui était synchronisé (marqueur .lodera-owner absent). Rien n'a été envoyé ni "
                "supprimé. Re-choisissez-le avec « Changer de dossier… » pour reprendre.");
  // The marker is checked before the vault is even listed, so no plan is made from the empty
  // folder.
  EXPECT_EQ(remote->count(RemoteOp::List) + remote->count(RemoteOp::Remove), 0u);
  // A new marker here would make the next pass accept the empty folder and send the deletions
  // after all.
  EXPECT_FALSE(fs::exists(f.root() / ".lodera-owner"));
  // a.txt, d and d/b.txt are all still in the vault.
  EXPECT_EQ(f.remote_state().size(), 3u);
}

// A marker that is present but unreadable still shows that this is the synced folder, so it is
// rewritten and the pass goes on. Only an absent marker in an existing root stops the pass with
// the advice to choose the folder again; with no root at all, the error is the failed write of the
// marker.
TEST_F(Engine, ADamagedMarkerIsReplacedAndARootMissingAtTheStartKeepsTheWriteError) {
  f.write_local("a.txt", "a");
  f.settle();
  lodera::testing::write_file(f.root() / ".lodera-owner", "{ cassé");
  EXPECT_TRUE(f.pass());
  fs::remove_all(f.root());
  auto summary = f.pass();
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().text().starts_with("écriture de " + (f.root() / ".lodera-owner").string()))
      << summary.error().text();
}

// A trailing slash or the bare root could make the paths joined from the zone differ from those
// the vault lists. Rows and listing would then not match, and the second pass would transfer the
// files again.
TEST(EngineZones, StoredZoneFormsPairLocalAndRemoteFiles) {
  for (std::string zone : {"/Z/", "/"}) {
    auto remote = std::make_shared<MemoryRemoteStore>();
    SyncFixture f{remote, zone};
    f.write_remote("r.txt", "r");
    f.write_local("l.txt", "l");
    f.settle();
    remote->reset_counts();
    EXPECT_EQ(f.settle(), PassSummary{}) << zone;
    EXPECT_EQ(remote->count(RemoteOp::Upload) + remote->count(RemoteOp::Download), 0u) << zone;
    EXPECT_EQ(f.local_state(), f.remote_state()) << zone;
  }
}

// A conflict on a file directly below the zone puts its copy beside it in the vault, the
// zone being the whole vault or a folder of it.
TEST(EngineZones, AConflictCopySitsBesideTheFileInEveryZoneForm) {
  for (std::string zone : {"/Z", "/Z/", "/"}) {
    auto remote = std::make_shared<MemoryRemoteStore>();
    SyncFixture f{remote, zone};
    f.write_local("doc.txt", "base");
    f.settle();
    f.write_local("doc.txt", "local");
    f.write_remote("doc.txt", "remote!");
    auto summary = f.pass();
    ASSERT_TRUE(summary) << zone << ": " << summary.error().message();
    ASSERT_EQ(summary->conflicts.size(), 1u) << zone;
    const std::string copy = summary->conflicts[0];
    EXPECT_EQ(f.remote_state(), (Tree{{"doc.txt", "remote!"}, {copy, "local"}})) << zone;
    EXPECT_EQ(f.local_state(), f.remote_state()) << zone;
    std::vector<std::string> paths;
    for (const auto& row : f.rows()) paths.push_back(row.path);
    // Comparing whole row paths catches a doubled or missing slash that trees relative to the zone
    // could hide. Both lists are sorted because the order of the rows is not part of the promise.
    std::vector<std::string> expected{f.remote_path(copy), f.remote_path("doc.txt")};
    std::ranges::sort(paths);
    std::ranges::sort(expected);
    EXPECT_EQ(paths, expected) << zone;
    EXPECT_EQ(f.settle(), PassSummary{}) << zone;
  }
}

// A link below the root named like a remote folder must not let a download write
// through it to the place it points at.
TEST_F(Engine, NothingIsWrittenThroughALinkBelowTheRoot) {
  lodera::testing::TempDir outside;
  // Joined naively, d/x.txt below the root would resolve to x.txt inside the outside folder.
  fs::create_directory_symlink(outside.path(), f.root() / "d");
  f.mkdir_remote("d");
  f.write_remote("d/x.txt", "x");
  testing::LogCapture log;
  EXPECT_TRUE(f.pass());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(log.matching("lien symbolique ignoré").empty());
  // The link is left as it is, not replaced by a real folder to make room for the download.
  EXPECT_TRUE(fs::is_symlink(f.root() / "d"));
}

TEST(EngineRaces, AFileSavedBeforeItsDeletionIsKept) {
  PosixFs disk;
  auto local = std::make_shared<SaveDuringPass>(disk);
  auto remote = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{remote, "/Z", local};
  f.write_local("a.txt", "v1");
  f.settle();
  f.remove_remote("a.txt");
  // The hook is armed only after the first pass, so the save falls between the decision to delete
  // a.txt and the deletion itself.
  local->watched = f.root() / "a.txt";
  local->hook = [&] { f.write_local("a.txt", "v2 du soir"); };
  auto summary = f.settle();
  // The file is no longer the one the plan was made for, so its deletion is dropped. The next pass
  // sends the new version back to the vault.
  EXPECT_EQ(summary.removed, 0u);
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", "v2 du soir"}}));
  f.settle();
  EXPECT_EQ(f.remote_state(), (Tree{{"a.txt", "v2 du soir"}}));
}

TEST(EngineRaces, AFileSavedDuringItsUploadIsSentAgain) {
  PosixFs disk;
  auto local = std::make_shared<SaveDuringPass>(disk);
  auto remote = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{remote, "/Z", local};
  f.write_local("a.txt", "first");
  local->watched = f.root() / "a.txt";
  // Saved the way editors save: a new file renamed over the old one.
  local->hook = [&] {
    // The rename puts a new file under the name, so an upload that already has the old one open
    // goes on reading "first".
    f.write_local("a.tmp", "second version");
    fs::rename(f.root() / "a.tmp", f.root() / "a.txt");
  };
  EXPECT_EQ(f.settle().uploaded, 1u);
  EXPECT_EQ(f.remote_state(), (Tree{{"a.txt", "first"}}));
  // The row must describe the version that was sent, not what stands on the disk when the upload
  // ends. Otherwise "second version" would look already synced and never leave.
  EXPECT_EQ(f.settle().uploaded, 1u);
  EXPECT_EQ(f.remote_state(), (Tree{{"a.txt", "second version"}}));
}

TEST(EngineRaces, AFileSavedDuringItsMoveIsSentAgain) {
  PosixFs disk;
  auto local = std::make_shared<SaveDuringPass>(disk);
  auto remote = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{remote, "/Z", local};
  f.write_local("a.txt", "contenu");
  f.settle();
  f.rename_local("a.txt", "b.txt");
  // Saved after the scan, while the MOVE goes to the vault.
  local->watched = f.root() / "b.txt";
  local->hook = [&] { f.write_local("b.txt", "contenu revu"); };
  EXPECT_EQ(f.settle().moved, 1u);
  // A MOVE carries no content, so the vault has the old bytes under the new name. The row must
  // keep the state seen by the scan for the next pass to notice the save and upload it.
  EXPECT_EQ(f.remote_state(), (Tree{{"b.txt", "contenu"}}));
  EXPECT_EQ(f.settle().uploaded, 1u);
  EXPECT_EQ(f.remote_state(), (Tree{{"b.txt", "contenu revu"}}));
  EXPECT_EQ(f.local_state(), (Tree{{"b.txt", "contenu revu"}}));
}

TEST(EngineFaults, NoSpaceDuringADownloadKeepsTheOldFileAndLeavesNoPart) {
  PosixFs disk;
  auto local = std::make_shared<FaultFs>(disk);
  auto remote = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{remote, "/Z", local};
  f.write_local("a.txt", "old");
  f.settle();
  auto rows_before = f.rows();
  f.write_remote("a.txt", "new and longer");
  // Unlike a planned failure, this holds until it is switched off, which must happen before the
  // retry at the end.
  local->set_no_space(true);
  auto summary = f.pass();
  local->set_no_space(false);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::Other);
  // The part file's own name: one of the engine's, for this download alone.
  const std::string text = summary.error().text();
  // Only the start and end of the part's name are fixed; the stretch between them belongs to this
  // download.
  EXPECT_TRUE(text.starts_with("écriture de " + (f.root() / ".lodera-sync-").string())) << text;
  EXPECT_TRUE(
      text.ends_with("-a.txt.lodera-part : " + system_text(std::make_error_code(std::errc::no_space_on_device))))
      << text;
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", "old"}}));
  // A row already showing the vault's new version would make the old local file look like a later
  // edit, and the next pass could send it over the new one.
  EXPECT_EQ(f.rows(), rows_before);
  f.settle();
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", "new and longer"}}));
}

TEST(EngineFaults, AFailedRenameOfThePartLeavesTheTargetAsItWas) {
  PosixFs disk;
  auto local = std::make_shared<FaultFs>(disk);
  auto remote = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{remote, "/Z", local};
  f.write_local("a.txt", "old");
  f.settle();
  f.write_remote("a.txt", "new!!");
  // The download itself succeeds and only the last step fails, so the error names the target and
  // not the part.
  local->fail_next(FsOp::Rename, EBUSY);
  auto summary = f.pass();
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().text().starts_with("écriture de " + (f.root() / "a.txt").string()));
  EXPECT_EQ(f.local_state(), (Tree{{"a.txt", "old"}}));
}

TEST_F(Engine, LinksSpecialFilesAndNamesThatAreNotUtf8AreSkipped) {
  f.write_local("ok.txt", "ok");
  // Opening a pipe for reading blocks until a writer comes, so it must be ruled out by its type
  // before any attempt to read it.
  ASSERT_EQ(::mkfifo((f.root() / "tube").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", f.root() / "lien");
  f.mkdir_local("d");
  // Neither name is valid UTF-8: 0xFF never occurs in it, and 0xE9 must be followed by
  // continuation bytes, which "t" is not. The folder d still goes up, empty.
  f.write_local("d/\xff\xfe.txt", "latin1");
  f.write_local("d/\xe9t\xe9.txt", "latin1 too");
  testing::LogCapture log;
  auto summary = f.settle();
  EXPECT_EQ(summary.uploaded, 1u);
  EXPECT_EQ(f.remote_state(), (Tree{{"ok.txt", "ok"}, {"d", "<dir>"}}));
  EXPECT_EQ(log.matching("nom de fichier non UTF-8 ignoré").size(), 1u); // one line for the folder
}

TEST_F(Engine, RemovingALocalFolderNeverRemovesAFileNowStandingThere) {
  f.mkdir_local("d");
  f.settle();
  f.remove_remote("d");
  // The plan removes the folder; by then a file has taken its name.
  PosixFs disk;
  auto swap = std::make_shared<SaveDuringPass>(disk);
  swap->watched = f.root() / "d";
  swap->hook = [&] {
    fs::remove(f.root() / "d");
    lodera::testing::write_file(f.root() / "d", "un fichier");
  };
  // The swapping file system comes in only for the second pass, after the plan's base is stored. A
  // removal that did not insist on a folder would delete the new file.
  f.context.local = swap;
  f.settle();
  EXPECT_EQ(lodera::testing::read_file(f.root() / "d"), "un fichier");
}

TEST_F(Engine, ProgressAndActivities) {
  f.write_remote("big.bin", std::string(100000, 'b'));
  f.write_local("up.bin", std::string(1000000, 'u'));
  f.settle();
  std::size_t down = 0, up = 0;
  for (const auto& p : f.events->progress_reports) (p.direction == TransferDirection::Down ? down : up)++;
  EXPECT_GE(down, 1u);
  // There are 101 whole percents from 0 to 100. The smaller download may skip some, so it has only
  // bounds, while the upload of 1000000 bytes must report each one.
  EXPECT_LE(down, 101u);
  EXPECT_EQ(up, 101u);
  // The two files come in either order (the order changes at every pass).
  ASSERT_EQ(f.events->activities.size(), 2u);
  // The map drops the order, but it would also merge two reports for one name, which is why the
  // number of activities is checked first.
  std::map<std::string, ActivityKind> kinds;
  for (const auto& a : f.events->activities) kinds[a.name] = a.kind;
  EXPECT_EQ(kinds, (std::map<std::string, ActivityKind>{{"big.bin", ActivityKind::Downloaded},
                                                        {"up.bin", ActivityKind::Uploaded}}));
}

} // namespace
} // namespace lodera::sync
