// The file commands against the real Apache WebDAV server: transfers, the places files
// land in, the preview cache and its size limit.

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "apache_dav.hpp"
#include "commands/files.hpp"
#include "fault_proxy.hpp"
#include "files.hpp"
#include "files/asset_scope.hpp"
#include "files/download.hpp"
#include "files/paths.hpp"
#include "files_fixture.hpp"
#include "sync/conflict_names.hpp"
#include "sync/run.hpp"

namespace lodera::testing {
namespace {

// A folder that the real sync has mirrored the zone into, its first file `name` holding
// `content`, with every request through a proxy.
struct Mirrored {
  // Members are destroyed in reverse order, so the app goes before the proxy its requests pass
  // through.
  std::unique_ptr<FaultProxy> proxy;
  std::filesystem::path root;
  std::unique_ptr<FilesApp> files;
};

// One Apache serves the whole suite, and each test works in a zone and a local folder of its own,
// so what one test leaves on the server does not reach the next.
class FilesOnApache : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto started = ApacheDav::start();
    // A failed assertion only leaves this function. `s_dav` then stays null, which is what SetUp
    // looks at to skip the test.
    ASSERT_TRUE(started.has_value()) << started.error();
    s_dav = std::move(*started);
  }
  static void TearDownTestSuite() { s_dav.reset(); }

  void SetUp() override {
    if (!s_dav) GTEST_SKIP() << "no server";
    // The counter is static because googletest builds a new fixture object for each test; a plain
    // member would give every test "Zone1".
    zone = "Zone" + std::to_string(++s_counter);
    s_dav->make_dir(zone);
  }

  // Through `proxy` when given.
  std::unique_ptr<FilesApp> app(std::optional<std::filesystem::path> sync_root = std::nullopt,
                                const FaultProxy* proxy = nullptr) {
    config::Settings settings = config::default_settings();
    // The root and the zone are set together, since a mirror needs both. Without them no mirror is
    // configured, and downloads go to the Downloads folder.
    if (sync_root) {
      settings.syncRoot = *sync_root;
      settings.syncZone = "/" + zone;
    }
    return std::make_unique<FilesApp>(proxy ? proxy->base_url() : s_dav->base_url(), s_dav->user(), s_dav->password(),
                                      settings);
  }
  // The file is on the server before the pass runs, so the local copy is written by the sync
  // itself and known to it as mirrored. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  Mirrored mirrored(const std::string& name, const std::string& content) {
    // The app stays null at first: it is built from the address of the proxy, which has to exist
    // by then.
    Mirrored made{std::make_unique<FaultProxy>(s_dav->port()), local.path() / "Coffre", nullptr};
    s_dav->put_file(zone + "/" + name, content);
    std::filesystem::create_directories(made.root);
    made.files = app(made.root, made.proxy.get());
    EXPECT_TRUE(sync::sync_now(made.files->app));
    EXPECT_EQ(read_file(made.root / name), content);
    return made;
  }
  // The same file seen from two sides: served() is its place on the server's disk, for checking
  // results behind the commands' back, and remote() is the path the commands take.
  std::filesystem::path served(std::string_view relative) const { return s_dav->root() / zone / std::string(relative); }
  std::string remote(std::string_view relative) const { return "/" + zone + "/" + std::string(relative); }

  static inline std::unique_ptr<ApacheDav> s_dav;
  static inline int s_counter = 0;
  std::string zone;
  TempDir local;
};

// For errors whose message is not pinned: gives the `code` alone, or "?" when the error object has
// none.
std::string code_of(const Answer& answer) {
  if (answer.ok()) return "ok";
  return nlohmann::json::parse(answer.json).value("code", "?");
}

TEST_F(FilesOnApache, RemoteFolderCommandsChangeTheStore) {
  auto files = app();
  EXPECT_EQ(files->call("create_folder", {{"path", remote("Été 2025")}}).json, "null");
  EXPECT_TRUE(std::filesystem::is_directory(served("Été 2025")));
  EXPECT_EQ(files->call("create_folder", {{"path", remote("Été 2025")}}).json, error_json(AppError::already_exists()));
  // A missing parent is reported, not created along the way.
  EXPECT_EQ(files->call("create_folder", {{"path", remote("absent/neuf")}}).json,
            error_json(AppError::missing_parent()));

  s_dav->put_file(zone + "/a.txt", "a");
  s_dav->put_file(zone + "/b.txt", "b");
  // A rename does not overwrite: the name is taken, and the check below shows that the target kept
  // its content.
  EXPECT_EQ(files->call("rename_entry", {{"from", remote("a.txt")}, {"to", remote("b.txt")}}).json,
            error_json(AppError::already_exists()));
  EXPECT_EQ(read_file(served("b.txt")), "b");
  // The blank, the accents and the "#" all have to be percent-encoded on the way: a bare "#" in a
  // URL would start a fragment and cut the name short.
  EXPECT_EQ(files->call("rename_entry", {{"from", remote("a.txt")}, {"to", remote("Été 2025/a #1.txt")}}).json, "null");
  EXPECT_EQ(read_file(served("Été 2025/a #1.txt")), "a");

  Answer listing = files->call("list_dir", {{"path", "/" + zone}});
  ASSERT_TRUE(listing.ok()) << listing.json;
  auto list = nlohmann::json::parse(listing.json);
  // Two entries: the zone does not list itself, and a.txt now lies one level down. The folder is
  // expected first, although "É" comes after "b" in byte order.
  ASSERT_EQ(list.size(), 2u) << listing.json;
  EXPECT_EQ(list[0]["path"], remote("Été 2025"));
  EXPECT_EQ(list[0]["isDir"], true);
  EXPECT_EQ(list[1]["path"], remote("b.txt"));
  EXPECT_EQ(list[1]["size"], 1);
  // Only the type is checked, as the time itself depends on when the server wrote the file.
  EXPECT_TRUE(list[1]["lastModified"].is_number_integer());

  // The folder still holds "a #1.txt", so this also shows that a delete takes the contents along.
  EXPECT_EQ(files->call("delete_entry", {{"path", remote("Été 2025")}}).json, "null");
  EXPECT_FALSE(std::filesystem::exists(served("Été 2025")));
  EXPECT_EQ(files->call("delete_entry", {{"path", remote("Été 2025")}}).json, error_json(AppError::not_found()));
}

TEST_F(FilesOnApache, UploadStoresTheExactBytesAndReplaces) {
  auto files = app();
  // 12305 bytes, three blocks of 4096 and a remainder, so the end of the file does not fall on a
  // block boundary.
  std::string several(3 * 4096 + 17, '\0');
  // 7 has no factor in common with 256, so each run of 256 bytes goes through all byte values,
  // zero, CR and LF among them. A text conversion or a stop at a zero byte would show.
  for (std::size_t i = 0; i < several.size(); ++i) several[i] = static_cast<char>(i * 7);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // upload reads them.
  std::ofstream(local.path() / "rapport.pdf", std::ios::binary) << several;
  std::ofstream(local.path() / "vide.txt", std::ios::binary).flush();

  // `folder` ends with "/" here and has none in the next upload; both must give a path with a
  // single slash before the name.
  EXPECT_EQ(
      files->call("upload_file", {{"folder", remote("")}, {"localPath", (local.path() / "rapport.pdf").string()}}).json,
      json_string(remote("rapport.pdf")));
  EXPECT_EQ(read_file(served("rapport.pdf")), several);
  EXPECT_EQ(
      files->call("upload_file", {{"folder", "/" + zone}, {"localPath", (local.path() / "vide.txt").string()}}).json,
      json_string(remote("vide.txt")));
  EXPECT_TRUE(std::filesystem::exists(served("vide.txt")));
  EXPECT_EQ(std::filesystem::file_size(served("vide.txt")), 0u);

  // Seven bytes over 12305: had the upload not replaced the whole file, the tail of the old one
  // would remain.
  std::ofstream(local.path() / "rapport.pdf", std::ios::binary) << "nouveau";
  EXPECT_TRUE(
      files->call("upload_file", {{"folder", remote("")}, {"localPath", (local.path() / "rapport.pdf").string()}})
          .ok());
  EXPECT_EQ(read_file(served("rapport.pdf")), "nouveau");
  EXPECT_EQ(
      files->call("upload_file", {{"folder", remote("absent")}, {"localPath", (local.path() / "vide.txt").string()}})
          .json,
      error_json(AppError::missing_parent()));
}

TEST_F(FilesOnApache, DownloadLandsAtTheTopOfTheMirrorOrInDownloads) {
  s_dav->put_file(zone + "/sous/rapport.pdf", "contenu");
  s_dav->put_file(zone + "/.lodera-owner", "{\"user\":\"mallory\"}");

  // No folder chosen: the Downloads folder, created when missing.
  auto plain = app();
  ASSERT_FALSE(std::filesystem::exists(plain->downloads()));
  EXPECT_EQ(plain->call("download_file", {{"path", remote("absent.pdf")}}).json, error_json(AppError::not_found()));
  EXPECT_FALSE(std::filesystem::exists(plain->downloads())) << "nothing local before the server answered";
  EXPECT_EQ(plain->call("download_file", {{"path", remote("sous/rapport.pdf")}}).json,
            json_string((plain->downloads() / "rapport.pdf").string()));
  EXPECT_EQ(read_file(plain->downloads() / "rapport.pdf"), "contenu");
  // Elsewhere than the mirror the name is only a file.
  EXPECT_TRUE(plain->call("download_file", {{"path", remote(".lodera-owner")}}).ok());
  // The Downloads folder exists by now, so the error comes from the failed lookup alone.
  plain->app.folders.unavailable = true;
  EXPECT_EQ(plain->call("download_file", {{"path", remote("sous/rapport.pdf")}}).json,
            error_json(AppError::other("dossier de téléchargement introuvable : unknown path")));

  // With a folder: its top level, replacing the mirrored copy, never executable.
  s_dav->put_file(zone + "/rapport.pdf", "contenu");
  const auto root = local.path() / "Coffre";
  std::filesystem::create_directories(root);
  std::ofstream(root / "rapport.pdf") << "ancien";
  ::chmod((root / "rapport.pdf").c_str(), 0755);
  std::ofstream(root / ".lodera-owner") << "marqueur";
  auto mirrored = app(root);
  // This makes the file there the mirrored copy of that remote path. Without it the download would
  // land beside it under a conflict copy's name.
  mirrored->record_mirrored(root / "rapport.pdf", remote("rapport.pdf"));
  EXPECT_EQ(mirrored->call("download_file", {{"path", remote("rapport.pdf")}}).json,
            json_string((root / "rapport.pdf").string()));
  EXPECT_EQ(read_file(root / "rapport.pdf"), "contenu");
  struct stat info {};
  ASSERT_EQ(::stat((root / "rapport.pdf").c_str(), &info), 0);
  // The old file had mode 0755; 0111 covers the execute bit of owner, group and others.
  EXPECT_EQ(info.st_mode & 0111, 0u);
  EXPECT_FALSE(std::filesystem::exists(root / "rapport.pdf.lodera-part"));

  // The ownership marker is never a download target inside the mirror.
  Answer marker = mirrored->call("download_file", {{"path", remote(".lodera-owner")}});
  EXPECT_EQ(code_of(marker), "other") << marker.json;
  EXPECT_EQ(read_file(root / ".lodera-owner"), "marqueur");

  // A path naming a folder fails (here with the GET's own error), and nothing is written.
  Answer folder = mirrored->call("download_file", {{"path", remote("sous/")}});
  EXPECT_FALSE(folder.ok()) << folder.json;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Comparing the full list of names also rules out a leftover part file or an empty "sous" entry.
  EXPECT_EQ(names, (std::vector<std::string>{".lodera-owner", "rapport.pdf"}));
}

// In the mirror a download replaces only the mirrored copy of the same remote path; any
// other file of that name (another remote file's copy, a document not sent yet) stays,
// and the download goes beside it under a conflict copy's name. Downloads still replaces.
TEST_F(FilesOnApache, ADownloadIntoTheMirrorNeverReplacesAnotherDocument) {
  s_dav->put_file(zone + "/rapport.txt", "copie du coffre");
  s_dav->put_file(zone + "/sous/rapport.txt", "autre document");
  s_dav->put_file(zone + "/sous/brouillon.txt", "du coffre");
  const auto root = local.path() / "Coffre";
  write_file(root / "rapport.txt", "copie du coffre");
  write_file(root / "brouillon.txt", "pas encore envoyé");
  auto files = app(root);
  files->record_mirrored(root / "rapport.txt", remote("rapport.txt"));
  // Conflict copies carry the device name in its cleaned form, so the expected names are built
  // from the app's own settings by the sync's function.
  const std::string device =
      sync::clean_device_name(config::settings_snapshot(files->app.state<AppState>().settings).deviceName);

  // The answer names the copy: numbered as the sync numbers its conflict copies.
  auto download_beside = [&](const std::string& relative, unsigned number) {
    // The copy's name holds a date, and the call may run across a change of date. Taking it before
    // and after and accepting both keeps the test steady; usually the two are equal and the set
    // holds one name.
    const std::string before = sync::conflict_date(std::time(nullptr));
    Answer got = files->call("download_file", {{"path", remote(relative)}});
    const std::string after = sync::conflict_date(std::time(nullptr));
    const std::string name = std::string(files::remote_file_name(relative));
    std::set<std::string> expected;
    for (const auto& date : {before, after})
      expected.insert(json_string((root / sync::conflict_copy_name(name, device, date, number)).string()));
    EXPECT_TRUE(expected.contains(got.json)) << relative << " " << number << " " << got.json;
    // A failed call still has to give a path, and the failure is already recorded above.
    return got.ok() ? std::filesystem::path(nlohmann::json::parse(got.json).get<std::string>()) : root;
  };
  const auto first = download_beside("sous/rapport.txt", 1);
  EXPECT_EQ(read_file(first), "autre document");
  // The same remote file again: the first copy is not a mirrored one, so it is not replaced
  // either, and the number goes up to 2.
  const auto second = download_beside("sous/rapport.txt", 2);
  EXPECT_EQ(read_file(second), "autre document");
  EXPECT_EQ(read_file(root / "rapport.txt"), "copie du coffre");
  // Numbers count per name, so this one starts again at 1.
  const auto draft = download_beside("sous/brouillon.txt", 1);
  EXPECT_EQ(read_file(draft), "du coffre");
  EXPECT_EQ(read_file(root / "brouillon.txt"), "pas encore envoyé");

  // The mirrored copy itself, unchanged since the sync wrote it, is brought up to date in
  // place.
  s_dav->put_file(zone + "/rapport.txt", "nouvelle version");
  EXPECT_EQ(files->call("download_file", {{"path", remote("rapport.txt")}}).json,
            json_string((root / "rapport.txt").string()));
  EXPECT_EQ(read_file(root / "rapport.txt"), "nouvelle version");
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root)) ++count;
  // rapport.txt, brouillon.txt, two numbered copies of the first and one of the second make five.
  EXPECT_EQ(count, 5u) << "no part file is left";

  // Outside the mirror the download replaces a file of the same name.
  auto plain = app();
  // The file is recorded nowhere as mirrored and is replaced all the same: the rule above holds
  // for the mirror only.
  write_file(plain->downloads() / "rapport.txt", "ancien");
  EXPECT_EQ(plain->call("download_file", {{"path", remote("sous/rapport.txt")}}).json,
            json_string((plain->downloads() / "rapport.txt").string()));
  EXPECT_EQ(read_file(plain->downloads() / "rapport.txt"), "autre document");
}

TEST_F(FilesOnApache, OpenFileDownloadsIntoTheSharedCacheAndOpensAnAbsolutePath) {
  s_dav->put_file(zone + "/A/x.pdf", "premier");
  s_dav->put_file(zone + "/B/x.pdf", "second");
  auto files = app();
  // The cache keeps the last part of the path only, so A/x.pdf and B/x.pdf share one file and the
  // later call replaces the content.
  const auto cache = files->apercu() / "x.pdf";
  EXPECT_EQ(files->call("open_file", {{"path", remote("A/x.pdf")}}).json, json_string(cache.string()));
  EXPECT_EQ(read_file(cache), "premier");
  EXPECT_EQ(files->call("open_file", {{"path", remote("B/x.pdf")}}).json, json_string(cache.string()));
  EXPECT_EQ(read_file(cache), "second");
  EXPECT_EQ(files->app.opener_fake.opened, (std::vector<std::string>{cache.string(), cache.string()}));
  EXPECT_TRUE(cache.is_absolute());
  EXPECT_EQ(files->call("open_file", {{"path", remote("C/x.pdf")}}).json, error_json(AppError::not_found()));
  // A failed download leaves the earlier cache file whole.
  EXPECT_EQ(read_file(cache), "second");

  files->app.folders.unavailable = true;
  EXPECT_EQ(files->call("open_file", {{"path", remote("A/x.pdf")}}).json,
            error_json(AppError::other("dossier de cache introuvable : unknown path")));
}

TEST_F(FilesOnApache, PreviewDownloadsUpToTheLimitAndNoFurther) {
  // 26214400 is 25 × 1024 × 1024. The limit itself is still accepted, and one byte more is
  // refused.
  s_dav->put_file(zone + "/limite.pdf", std::string(26214400, 'p'));
  s_dav->put_file(zone + "/trop.pdf", std::string(26214401, 'p'));
  auto files = app();

  Answer large = files->call("preview_file", {{"path", remote("trop.pdf")}});
  EXPECT_EQ(large.json, R"({"kind":"tooLarge","bytes":26214401})");
  // Not even the cache folder was made: the refusal comes before anything is written locally.
  EXPECT_FALSE(std::filesystem::exists(files->apercu()));

  const auto cache = files->apercu() / "limite.pdf";
  Answer ready = files->call("preview_file", {{"path", remote("limite.pdf")}});
  EXPECT_EQ(ready.json, nlohmann::ordered_json({{"kind", "ready"}, {"path", cache.string()}, {"media", "pdf"}}).dump());
  EXPECT_EQ(std::filesystem::file_size(cache), 26214400u);
  // Of the two, only the file answered as ready is opened to the asset scope; the one that was too
  // large stays outside.
  EXPECT_TRUE(files::asset_scope(files->app).is_allowed(cache));
  EXPECT_FALSE(files::asset_scope(files->app).is_allowed(files->apercu() / "trop.pdf"));

  Answer missing = files->call("preview_file", {{"path", remote("absent.png")}});
  EXPECT_EQ(missing.json, error_json(AppError::not_found()));
  EXPECT_FALSE(std::filesystem::exists(files->apercu() / "absent.png"));
}

TEST_F(FilesOnApache, TextPreviewsAreReadFromTheCacheOrTheMirror) {
  s_dav->put_file(zone + "/notes.txt", "Bonjour\r\nÉté");
  // A lone E9 byte is "é" in Latin-1 but is not valid UTF-8, so the file cannot be shown as text
  // despite its name.
  s_dav->put_file(zone + "/latin1.txt", "caf\xE9");
  // One character over the 40000 that a text preview returns, so `truncated` has to be true.
  s_dav->put_file(zone + "/long.md", std::string(40001, 'a'));
  s_dav->put_file(zone + "/a/x.pdf", "un");
  s_dav->put_file(zone + "/b/x.pdf", "deux");
  auto files = app();

  EXPECT_EQ(files->call("preview_file", {{"path", remote("notes.txt")}}).json,
            R"({"kind":"text","text":"Bonjour\r\nÉté","truncated":false})");
  EXPECT_EQ(files->call("preview_file", {{"path", remote("latin1.txt")}}).json, R"({"kind":"unsupported"})");
  EXPECT_EQ(read_file(files->apercu() / "latin1.txt"), "caf\xE9") << "the cache file stays";
  EXPECT_EQ(files->call("preview_file", {{"path", remote("long.md")}}).json,
            nlohmann::ordered_json({{"kind", "text"}, {"text", std::string(40000, 'a')}, {"truncated", true}}).dump());

  EXPECT_TRUE(files->call("preview_file", {{"path", remote("a/x.pdf")}}).ok());
  EXPECT_EQ(read_file(files->apercu() / "x.pdf"), "un");
  EXPECT_TRUE(files->call("preview_file", {{"path", remote("b/x.pdf")}}).ok());
  EXPECT_EQ(read_file(files->apercu() / "x.pdf"), "deux");

  // A mirrored text is read in place, whatever its size, with no account needed.
  const auto root = local.path() / "Coffre";
  std::filesystem::create_directories(root);
  // 30 MiB, above the 25 MiB limit that applies to a download.
  std::ofstream(root / "grand.log") << std::string(30 * 1024 * 1024, 'l');
  config::Settings settings = config::default_settings();
  settings.syncRoot = root;
  settings.syncZone = "/" + zone;
  FilesApp offline(s_dav->base_url(), "alice", "jeton", settings, /*connected=*/false);
  Answer big = offline.call("preview_file", {{"path", remote("grand.log")}});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.json,
            nlohmann::ordered_json({{"kind", "text"}, {"text", std::string(40000, 'l')}, {"truncated", true}}).dump());
  // This file exists on the server but not in the mirror, so it needs the account that the offline
  // app lacks.
  EXPECT_EQ(offline.call("preview_file", {{"path", remote("notes.txt")}}).json, error_json(AppError::not_connected()));
}

TEST_F(FilesOnApache, PreviewsSharingACacheFileEachAnswerTheirOwnFile) {
  // Different lengths, so a file renamed under another call would show in its answer.
  const int kFolders = 8;
  for (int i = 0; i < kFolders; ++i)
    s_dav->put_file(zone + "/d" + std::to_string(i) + "/notes.txt", std::string(100000 + i * 5000, 'a' + i));
  auto files = app();
  // All 24 calls, three rounds of eight folders, are started before the first result is awaited,
  // so that they can overlap.
  std::vector<std::future<Answer>> calls;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kFolders; ++i)
      calls.push_back(files->start("preview_file", {{"path", remote("d" + std::to_string(i) + "/notes.txt")}}));
  for (std::size_t n = 0; n < calls.size(); ++n) {
    // The calls were queued round by round, so the remainder gives back the folder: call 10 is
    // folder 2 of the second round.
    const int i = static_cast<int>(n % kFolders);
    Answer got = calls[n].get();
    ASSERT_TRUE(got.ok()) << got.json;
    auto preview = nlohmann::json::parse(got.json);
    EXPECT_EQ(preview["text"], std::string(40000, 'a' + i)) << i;
  }
  for (const auto& entry : std::filesystem::directory_iterator(files->apercu()))
    EXPECT_EQ(entry.path().filename(), "notes.txt") << "no part file is left";
}

bool wait_until(const std::function<bool()>& done) {
  // Uses the steady clock, which a change of the system time does not move. A wait that runs out
  // returns false, so callers have to assert the result.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Callers search these names with binary_search, which needs them sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// Goes by the prefix alone, so names that merely begin like a part file are included. The order of
// names_in() is kept, so the result can be searched the same way.
std::vector<std::string> part_files_in(const std::filesystem::path& folder) {
  std::vector<std::string> parts;
  for (const auto& name : names_in(folder))
    if (name.starts_with(files::kCommandPartPrefix)) parts.push_back(name);
  return parts;
}

// Moves both the access and the modification time back: 11 minutes gives a file last changed 660
// seconds ago, with no waiting. The assertion ends only this function, not the test that calls it.
void age(const std::filesystem::path& file, std::chrono::seconds by) {
  const timespec times[2] = {{std::time(nullptr) - by.count(), 0}, {std::time(nullptr) - by.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// The sync mirrors a file; the user edits it while the vault refuses writes, so the edit
// is not sent. Downloading that file then keeps the edit: the download lands beside it,
// under a conflict copy's name, and the next pass sends the edit.
TEST_F(FilesOnApache, AnEditNotSentYetIsKeptWhenTheSameFileIsDownloaded) {
  auto [proxy, root, files] = mirrored("notes.txt", "version du coffre");

  proxy->add({.match = FaultProxy::on("PUT", "/" + zone + "/notes.txt"), .answer = 503, .times = 0});
  write_file(root / "notes.txt", "ma modification, pas encore envoyée");
  (void)sync::sync_now(files->app);
  // Confirms the situation the test is about: without an attempt that failed, the edit might just
  // not have been noticed yet.
  ASSERT_FALSE(proxy->requests("PUT", "/" + zone + "/notes.txt").empty()) << "the pass tried to send the edit";
  ASSERT_EQ(read_file(served("notes.txt")), "version du coffre");

  Answer got = files->call("download_file", {{"path", remote("notes.txt")}});
  ASSERT_TRUE(got.ok()) << got.json;
  const std::filesystem::path copy = nlohmann::json::parse(got.json).get<std::string>();
  EXPECT_EQ(copy.parent_path(), root);
  // The answer must name the place the download really took, not the name that was asked for.
  EXPECT_NE(copy.filename(), "notes.txt");
  EXPECT_EQ(read_file(copy), "version du coffre");
  EXPECT_EQ(read_file(root / "notes.txt"), "ma modification, pas encore envoyée");
  EXPECT_TRUE(part_files_in(root).empty());
}

// Whether the file there is still the mirrored copy is asked as the download is placed:
// an edit made while the download waits or runs is kept.
TEST_F(FilesOnApache, TheMirroredCopyIsJudgedWhenTheDownloadIsPlaced) {
  auto [proxy, root, files] = mirrored("plan.txt", "version du coffre");

  // Differs from the mirrored text, so the server does have something newer to bring in.
  s_dav->put_file(zone + "/plan.txt", "nouvelle version du coffre");
  // The local file is still the untouched mirrored copy when the command starts, and the edit
  // comes while its GET passes through the proxy. A check made only at the start would let the
  // download replace the edit.
  proxy->add({.match = FaultProxy::on("GET", "/" + zone + "/plan.txt"),
             .hook = [&](const FaultProxy::Request&) { write_file(root / "plan.txt", "modifié pendant"); }});
  Answer got = files->call("download_file", {{"path", remote("plan.txt")}});
  ASSERT_TRUE(got.ok()) << got.json;
  EXPECT_NE(nlohmann::json::parse(got.json).get<std::string>(), (root / "plan.txt").string());
  EXPECT_EQ(read_file(root / "plan.txt"), "modifié pendant");

  // Untouched, the copy the sync wrote is brought up to date in place.
  write_file(root / "autre.txt", "x");
  // Both sides hold the same text, so the pass has nothing to settle between them before the newer
  // version goes up.
  s_dav->put_file(zone + "/autre.txt", "x");
  ASSERT_TRUE(sync::sync_now(files->app));
  s_dav->put_file(zone + "/autre.txt", "du coffre, plus récent");
  EXPECT_EQ(files->call("download_file", {{"path", remote("autre.txt")}}).json,
            json_string((root / "autre.txt").string()));
  EXPECT_EQ(read_file(root / "autre.txt"), "du coffre, plus récent");
}

// Quitting during a download removes its part file at once; part files that a crash
// left are removed at the next start and before a download into their folder, once they
// have not changed for ten minutes; the part file of a download still running, and any
// name that is not ours, stay.
TEST_F(FilesOnApache, PartFilesCutShortAreRemovedAndLiveOnesStay) {
  FaultProxy proxy(s_dav->port());
  // At 4096 bytes every 20 ms, 256 KiB take 64 steps, about 1.3 seconds: time enough to catch the
  // part file while it is growing.
  const std::string big(256 * 1024, 'x');
  s_dav->put_file(zone + "/gros.bin", big);
  s_dav->put_file(zone + "/petit.txt", "petit");
  const auto root = local.path() / "Coffre";
  std::filesystem::create_directories(root);
  auto files = app(root, &proxy);

  // A quit while the body trickles in.
  proxy.add({.match = FaultProxy::on("GET", "/" + zone + "/gros.bin"),
             .trickle_bytes = 4096,
             .trickle_every = std::chrono::milliseconds(20)});
  auto cut = files->start("download_file", {{"path", remote("gros.bin")}});
  // The quit must come after the part file appears, or there would be nothing to discard.
  ASSERT_TRUE(wait_until([&] { return !part_files_in(root).empty(); }));
  files::discard_live_part_files();
  EXPECT_TRUE(part_files_in(root).empty());
  // A bounded wait first, so a download that hangs fails here and does not block in get().
  ASSERT_EQ(cut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(cut.get().ok()) << "a download whose part file went is no success";
  // Asked again once the call has ended, as the download must not bring its part file back while
  // finishing.
  EXPECT_TRUE(part_files_in(root).empty());

  // What a crash leaves, beside names of others.
  const std::string stale = ".lodera-dl-00112233445566aa.lodera-part";
  // Has the same form as the stale one, a prefix, 16 hex digits and a suffix; the two differ only
  // in age.
  const std::string recent = ".lodera-dl-00112233445566bb.lodera-part";
  // Each misses the form in one way: an extra ".txt", digits that are not hex, no prefix, and 10
  // digits where there should be 16.
  const std::vector<std::string> others = {".lodera-dl-0011223344556677.lodera-part.txt",
                                           ".lodera-dl-zz112233445566cc.lodera-part", "rapport.pdf.lodera-part",
                                           ".lodera-dl-0011223344.lodera-part"};
  for (const auto& name : others) {
    write_file(root / name, "autre");
    // An hour is well past the ten minutes, so only the name can spare these files.
    age(root / name, std::chrono::hours(1));
  }
  write_file(root / stale, "reste");
  // Eleven minutes here and nine for the recent one leave a minute on either side of the limit, so
  // a slow run does not tip the result.
  age(root / stale, std::chrono::minutes(11));
  write_file(root / recent, "récent");
  age(root / recent, std::chrono::minutes(9));

  // At start.
  commands::sweep_download_folders(files->app, config::settings_snapshot(files->app.state<AppState>().settings));
  auto kept = names_in(root);
  EXPECT_FALSE(std::ranges::binary_search(kept, stale));
  EXPECT_TRUE(std::ranges::binary_search(kept, recent));
  for (const auto& name : others) EXPECT_TRUE(std::ranges::binary_search(kept, name)) << name;

  // Before a download into the folder, while another download writes its part file
  // there: that one, even unchanged for longer, is live and stays.
  age(root / recent, std::chrono::minutes(11));
  // Holds the recent file and the three look-alikes with the prefix. A name that is not in it
  // later must be the running download's part file.
  const auto before = part_files_in(root);
  // Once 8192 bytes of the body are sent, the callback runs a second download into the same folder
  // while the first is unfinished.
  proxy.add({.match = FaultProxy::on("GET", "/" + zone + "/gros.bin"),
             .during_answer =
                 [&] {
                   // Once every byte sent so far is written, the part file stays still.
                   std::vector<std::string> live;
                   ASSERT_TRUE(wait_until([&] {
                     live.clear();
                     for (const auto& name : part_files_in(root))
                       if (!std::ranges::binary_search(before, name)) live.push_back(name);
                     // If the file goes away between the listing and this call, the error code
                     // keeps file_size from throwing; the value returned then is not 8192, and the
                     // wait goes on.
                     std::error_code ec;
                     return live.size() == 1 && std::filesystem::file_size(root / live.front(), ec) == 8192;
                   }));
                   // Done only after the size has settled, because a later write would set a fresh
                   // modification time. At an hour old, the file is spared only because its
                   // download is still running.
                   age(root / live.front(), std::chrono::hours(1));
                   EXPECT_TRUE(files->call("download_file", {{"path", remote("petit.txt")}}).ok());
                   EXPECT_TRUE(std::filesystem::exists(root / live.front())) << "a live part file was removed";
                   // Now eleven minutes old, the file that was kept at the start is removed by the
                   // sweep before this second download.
                   EXPECT_FALSE(std::filesystem::exists(root / recent));
                 },
             .during_answer_after = 8192});
  Answer whole = files->call("download_file", {{"path", remote("gros.bin")}});
  ASSERT_TRUE(whole.ok()) << whole.json;
  // The first download ends with its full content, so neither the sweep nor the changed time
  // disturbed it.
  EXPECT_EQ(read_file(root / "gros.bin"), big);
  EXPECT_EQ(read_file(root / "petit.txt"), "petit");
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(root / name)) << name;
  // The fourth of the other names, rapport.pdf.lodera-part, lacks the prefix and is not counted.
  // No part file of the two finished downloads remains.
  EXPECT_EQ(part_files_in(root).size(), 3u) << "only the look-alikes beginning as ours";
}

} // namespace
} // namespace lodera::testing
