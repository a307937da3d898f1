// The engine's own files beside the documents, on a real disk: a part file of its own for
// every download (two long names sharing their first 243 bytes included), stale ones
// removed, and a person's version never left under one of its names. Each outside event
// lands at the exact call it must precede (a hook in the file system port).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hooked_ports.hpp"
#include "memory_remote_store.hpp"
#include "sync/part_files.hpp"
#include "sync_fixture.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::HookedFs;
using lodera::testing::MemoryRemoteStore;
using lodera::testing::PortCall;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// A fixture whose file system calls a hook the test can change between passes.
struct Hooked {
  std::function<void(const PortCall&)> hook;
  std::shared_ptr<MemoryRemoteStore> store = std::make_shared<MemoryRemoteStore>();
  std::shared_ptr<HookedFs> disk = std::make_shared<HookedFs>(std::make_shared<PosixFs>(), [this](const PortCall& call) {
    if (hook) hook(call);
  });
  SyncFixture f{store, "/Z", disk};

  // Passes until one finds nothing to do; the sides must then be equal.
  void settle_fully() {
    for (int pass = 0; pass < 5; ++pass)
      if (f.settle() == PassSummary{}) break;
    EXPECT_EQ(f.settle(), PassSummary{});
    EXPECT_EQ(f.local_state(), f.remote_state());
  }
  // Every content held in the folder.
  std::multiset<std::string> contents() const {
    std::multiset<std::string> held;
    for (const auto& [_, bytes] : f.local_state()) held.insert(bytes);
    return held;
  }
  // What the drive's mount point shows once the drive is pulled out: an empty folder.
  void pull_drive() {
    fs::rename(f.root(), f.dir() / "drive");
    fs::create_directory(f.root());
  }
  void plug_back() {
    fs::remove_all(f.root());
    fs::rename(f.dir() / "drive", f.root());
  }
};

std::pair<fs::path, fs::path> renamed(const PortCall& call) {
  const auto arrow = call.path.find(" -> ");
  return {call.path.substr(0, arrow), call.path.substr(arrow + 4)};
}

bool engine_name(const fs::path& path, std::string_view prefix) { return path.filename().string().starts_with(prefix); }

// A save that replaces the file, as an editor's atomic save does.
void save_atomically(const fs::path& path, std::string_view bytes) {
  fs::path temp = path;
  temp += ".sv";
  lodera::testing::write_file(temp, bytes);
  fs::rename(temp, path);
}

// A 250-byte name, its first 234 bytes tagged with a hash of the whole (243 bytes: what
// a part file named after the document, cut to make room for a suffix, would be called),
// and its first 243 bytes: three documents, three part files.
TEST(PartFiles, TwoLongNamesSharingTheirFirstBytesComeDownApartOnARealDisk) {
  Hooked h;
  const std::string long_name = std::string(246, 'r') + ".pdf";
  std::uint32_t hash = 2166136261u; // FNV-1a
  for (unsigned char c : long_name) hash = (hash ^ c) * 16777619u;
  const std::string tagged = long_name.substr(0, 234) + fmt::format("~{:08x}", hash);
  const std::string prefix = long_name.substr(0, 243);
  ASSERT_EQ(long_name.size(), 250u);
  ASSERT_EQ(tagged.size(), 243u);
  h.f.write_remote(long_name, "le long");
  h.f.write_remote(tagged, "le marqué");
  h.f.write_remote(prefix, "le court");
  EXPECT_EQ(h.f.settle().downloaded, 3u);
  EXPECT_EQ(h.f.local_state(), (Tree{{long_name, "le long"}, {tagged, "le marqué"}, {prefix, "le court"}}));
  EXPECT_EQ(h.f.settle(), PassSummary{});
  // Replaced by newer versions in the same pass: each through a part file of its own again.
  h.f.write_remote(long_name, "le long, revu");
  h.f.write_remote(tagged, "le marqué, revu");
  EXPECT_EQ(h.f.settle().downloaded, 2u);
  EXPECT_EQ(h.f.local_state(), (Tree{{long_name, "le long, revu"}, {tagged, "le marqué, revu"}, {prefix, "le court"}}));
  EXPECT_EQ(h.f.remote_state(), h.f.local_state());
  EXPECT_EQ(h.f.settle(), PassSummary{});
}

// What the scan meets of the engine's files: what a stopped pass left is removed, a
// person's version under a kept name comes back under a conflict copy's name and goes up
// in the same pass, and files of other patterns stay as they are.
TEST(PartFiles, LeftoversOfAStoppedPassAreRemovedAndAPersonsVersionComesBack) {
  Hooked h;
  h.f.write_local("a.txt", "a");
  h.f.settle();
  const fs::path root = h.f.root();
  lodera::testing::write_file(part_path_of(root / "a.txt"), "moiti");
  // A download swapped in through a kept name that still is that download.
  const fs::path made = root / "made";
  lodera::testing::write_file(made, "du drive");
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  fs::rename(made, kept_path_of(root / "b.txt", st.st_ino));
  // A person's versions: swapped out by a download, moved aside by a deletion.
  lodera::testing::write_file(made, "ma version de c");
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  fs::rename(made, kept_path_of(root / "c.txt", st.st_ino + 1));
  lodera::testing::write_file(kept_path_of(root / "sous" / "d.txt", 0), "ma version de d");
  // Not the engine's: the download command's part file and a user's own file.
  const std::string command_part = ".lodera-dl-0123456789abcdef.lodera-part";
  lodera::testing::write_file(root / command_part, "commande");
  lodera::testing::write_file(root / "e.txt.lodera-part", "à moi");

  auto summary = h.f.settle();
  EXPECT_EQ(summary.uploaded, 2u);
  // The copies are named after the time of the pass: matched by their fixed parts.
  auto copy_of = [](std::string_view path, std::string_view stem) {
    return path.starts_with(fmt::format("{} (conflit PC-Salon ", stem)) && path.ends_with(").txt");
  };
  std::map<std::string, std::string> local, sent;
  for (const auto& [path, bytes] : h.f.local_state())
    local[copy_of(path, "c") ? "c-copy" : copy_of(path, "sous/d") ? "d-copy" : path] = bytes;
  for (const auto& [path, bytes] : h.f.remote_state())
    sent[copy_of(path, "c") ? "c-copy" : copy_of(path, "sous/d") ? "d-copy" : path] = bytes;
  EXPECT_EQ(local, (std::map<std::string, std::string>{{"a.txt", "a"},
                                                       {command_part, "commande"},
                                                       {"e.txt.lodera-part", "à moi"},
                                                       {"sous", "<dir>"},
                                                       {"c-copy", "ma version de c"},
                                                       {"d-copy", "ma version de d"}}));
  EXPECT_EQ(sent,
            (std::map<std::string, std::string>{
                {"a.txt", "a"}, {"sous", "<dir>"}, {"c-copy", "ma version de c"}, {"d-copy", "ma version de d"}}));
}

// A download swaps a newer version in; a save that landed first is swapped back, and
// when that fails its bytes go under a conflict copy's name, or, the drive gone, wait
// under the kept name until the next pass gives them one.
TEST(PartFiles, ASaveTheSwapBackCannotReturnKeepsAVisibleName) {
  for (bool drive_pulled : {false, true}) {
    SCOPED_TRACE(drive_pulled ? "the drive pulled out" : "the document renamed meanwhile");
    Hooked h;
    const fs::path target = h.f.root() / "a.txt";
    h.f.write_local("a.txt", "v1");
    h.f.settle();
    h.f.write_remote("a.txt", "du drive");
    int swaps = 0;
    h.hook = [&](const PortCall& call) {
      if (call.what != "rename") return;
      auto [from, to] = renamed(call);
      if (!engine_name(from, ".lodera-kept-") || to != target) return;
      if (++swaps == 1) save_atomically(target, "ma sauvegarde"); // lands just before the swap
      if (swaps != 2) return;
      if (drive_pulled)
        h.pull_drive();
      else
        fs::rename(target, h.f.root() / "renommé.txt");
    };
    auto pass = h.f.pass();
    h.hook = nullptr;
    EXPECT_EQ(swaps, 2);
    if (!drive_pulled) EXPECT_TRUE(pass) << pass.error().message();
    if (drive_pulled) h.plug_back();
    h.settle_fully();
    for (const auto& [path, _] : h.f.local_state()) EXPECT_FALSE(path.starts_with(".lodera")) << path;
    const auto held = h.contents();
    EXPECT_TRUE(held.contains("ma sauvegarde"));
    EXPECT_TRUE(held.contains("du drive"));
  }
}

// A save lands just before a download's swap, so the download is swapped back out; a
// second save goes into the download in place while it stands under the document's
// name; the process is killed right after the swap back. The second save then waits
// under a kept name: the next pass keeps it as a conflict copy and sends it up.
TEST(PartFiles, AKillRightAfterTheSwapBackKeepsTheSaveMadeIntoTheDownload) {
  Hooked h;
  const fs::path target = h.f.root() / "a.txt";
  h.f.write_local("a.txt", "v1");
  h.f.settle();
  h.f.write_remote("a.txt", "du drive");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int swaps = 0;
    bool swapped_back = false;
    h.hook = [&](const PortCall& call) {
      if (swapped_back) ::raise(SIGKILL); // the first call after the swap back
      if (call.what != "rename") return;
      auto [from, to] = renamed(call);
      if (!engine_name(from, ".lodera-kept-") || to != target) return;
      if (++swaps == 1) save_atomically(target, "ma sauvegarde");
      if (swaps != 2) return;
      // The download stands under the name: saved into in place.
      const std::string_view second = "ma deuxième sauvegarde, dans le téléchargement";
      const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0 || ::write(fd, second.data(), second.size()) != static_cast<ssize_t>(second.size())) ::_exit(3);
      ::close(fd);
      swapped_back = true;
    };
    (void)h.f.pass();
    ::_exit(swapped_back ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the kill never came: " << status;
  h.settle_fully();
  for (const auto& [path, _] : h.f.local_state()) EXPECT_FALSE(path.starts_with(".lodera")) << path;
  const auto held = h.contents();
  for (const char* kept : {"ma sauvegarde", "ma deuxième sauvegarde, dans le téléchargement", "du drive"})
    EXPECT_TRUE(held.contains(kept)) << kept;
}

// A deletion from the vault moves the local file aside first; a save that landed just
// before goes back, and when its name was taken meanwhile (or the drive went) it keeps a
// conflict copy's name, at once or at the next pass.
TEST(PartFiles, ASaveTheDeletionCannotPutBackKeepsAVisibleName) {
  for (bool drive_pulled : {false, true}) {
    SCOPED_TRACE(drive_pulled ? "the drive pulled out" : "the name taken meanwhile");
    Hooked h;
    const fs::path target = h.f.root() / "a.txt";
    h.f.write_local("a.txt", "v1");
    h.f.settle();
    h.f.remove_remote("a.txt");
    h.hook = [&](const PortCall& call) {
      if (call.what != "rename") return;
      auto [from, to] = renamed(call);
      if (from == target && engine_name(to, ".lodera-kept-")) {
        // A save in place: the same file, new bytes and time.
        lodera::testing::write_file(target, "ma sauvegarde");
        h.f.set_mtime(target, 1'800'000'000);
      } else if (engine_name(from, ".lodera-kept-") && to == target) {
        if (drive_pulled)
          h.pull_drive();
        else
          lodera::testing::write_file(target, "un autre document");
      }
    };
    auto pass = h.f.pass();
    h.hook = nullptr;
    if (!drive_pulled) EXPECT_TRUE(pass) << pass.error().message();
    if (drive_pulled) h.plug_back();
    h.settle_fully();
    for (const auto& [path, _] : h.f.local_state()) EXPECT_FALSE(path.starts_with(".lodera")) << path;
    EXPECT_TRUE(h.contents().contains("ma sauvegarde"));
    if (!drive_pulled) EXPECT_EQ(lodera::testing::read_file(target), "un autre document");
  }
}

// Between the last look and the rename, the part file, the document or its folder goes
// away: that file waits for the next pass, and the other files of its batch take their
// names and rows in this one.
TEST(PartFiles, AFileOrFolderThatVanishesDefersThatFileAlone) {
  enum class Gone { Part, Folder, Document, FolderBeforeItsSync };
  for (Gone gone : {Gone::Part, Gone::Folder, Gone::Document, Gone::FolderBeforeItsSync}) {
    for (unsigned workers : {0u, 4u}) {
      SCOPED_TRACE(fmt::format("case {}, {} workers", static_cast<int>(gone), workers));
      Hooked h;
      h.disk->whole_disk = false; // each folder synced on its own
      h.f.context.settling = {.workers = workers, .batch_files = 100, .batch_age = std::chrono::hours(1)};
      const fs::path folder = h.f.root() / "n";
      const fs::path target = folder / "b.txt";
      if (gone == Gone::Document) {
        h.f.write_local("n/b.txt", "v1");
        h.f.settle();
      }
      Tree others;
      for (int i = 0; i < 5; ++i) {
        const std::string path = fmt::format("a/f{}.txt", i), bytes = fmt::format("fichier {}", i);
        h.f.write_remote(path, bytes);
        others[path] = bytes;
      }
      h.f.write_remote("n/b.txt", "nouveau");
      std::atomic<int> struck = 0;
      h.hook = [&](const PortCall& call) {
        if (gone == Gone::FolderBeforeItsSync) {
          if (call.what == "sync_folder" && fs::path(call.path) == folder && struck++ == 0) fs::remove_all(folder);
          return;
        }
        if (call.what != "rename") return;
        auto [from, to] = renamed(call);
        if (to == target && (engine_name(from, ".lodera-sync-") || engine_name(from, ".lodera-kept-")) &&
            struck++ == 0) {
          if (gone == Gone::Part) fs::remove(from);
          if (gone == Gone::Folder) fs::remove_all(folder);
          if (gone == Gone::Document) fs::remove(target);
        }
      };
      auto summary = h.f.settle();
      h.hook = nullptr;
      EXPECT_EQ(struck.load(), 1);
      EXPECT_EQ(summary.downloaded, 5u);
      Tree local = h.f.local_state();
      for (const auto& [path, bytes] : others) EXPECT_EQ(local[path], bytes) << path;
      std::size_t rows = 0;
      for (const auto& row : h.f.rows()) rows += !row.is_dir && row.path.starts_with("/Z/a/") && row.local_size;
      EXPECT_EQ(rows, 5u);
      for (const auto& [path, _] : local) EXPECT_FALSE(path.find(".lodera") != std::string::npos) << path;
      h.settle_fully();
      EXPECT_EQ(lodera::testing::read_file(target), "nouveau");
    }
  }
}

} // namespace
} // namespace lodera::sync
