// `download_file` into the mirror while the mirror moves: a save of the user's, a run,
// another computer's version, each at an exact moment of the command's GET (the proxy
// before Apache) or of its placing (a hooked file system). No version saved on either
// side is lost, on a plain folder and on a real exFAT stick.

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "apache_dav.hpp"
#include "commands/mirror_download.hpp"
#include "exfat_mount.hpp"
#include "fault_proxy.hpp"
#include "files.hpp"
#include "files/download.hpp"
#include "files_fixture.hpp"
#include "hooked_ports.hpp"
#include "sync/run.hpp"
#include "sync/watcher.hpp"

namespace lodera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Disk { Plain, Exfat };

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The versions of one document, each of its own length: with whole-second times, a
// length is what tells two saves of one second apart.
const std::string kV1 = "version 1 du coffre";
const std::string kV2 = "version 2 du coffre, plus longue";
const std::string kV3 = "version 3 du coffre, plus longue encore";
const std::string kDraft = "mon brouillon";
const std::string kSave = "mon brouillon, puis la suite";

class MirrorWhileDownloading : public ::testing::TestWithParam<Disk> {
protected:
  static void SetUpTestSuite() {
    auto started = ApacheDav::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    s_dav = std::move(*started);
  }
  static void TearDownTestSuite() { s_dav.reset(); }

  void SetUp() override {
    if (!s_dav) GTEST_SKIP() << "no server";
    fs::path disk = m_local.path();
    if (GetParam() == Disk::Exfat) {
      m_stick = std::make_unique<ExfatMount>();
      if (!m_stick->mounted()) GTEST_SKIP() << m_stick->missing();
      disk = m_stick->path();
    }
    zone = "Course" + std::to_string(++s_counter);
    s_dav->make_dir(zone);
    root = disk / "Coffre";
    fs::create_directories(root);
    proxy = std::make_unique<FaultProxy>(s_dav->port());
    config::Settings settings = config::default_settings();
    settings.syncRoot = root;
    settings.syncZone = "/" + zone;
    files = std::make_unique<FilesApp>(proxy->base_url(), s_dav->user(), s_dav->password(), settings);
  }

  AppState& state() { return files->app.state<AppState>(); }
  std::string remote(const std::string& name) const { return "/" + zone + "/" + name; }

  // A vault version `age` old: every version gets a second of its own.
  void put_version(const std::string& name, const std::string& content, std::chrono::seconds age) {
    s_dav->put_file(zone + "/" + name, content);
    const std::time_t when = std::time(nullptr) - age.count();
    const timespec times[2] = {{when, 0}, {when, 0}};
    const fs::path served = s_dav->root() / zone / name;
    ASSERT_EQ(::utimensat(AT_FDCWD, served.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << served;
  }

  // `name` holding V1 on both sides, as a run leaves it.
  void mirror_v1(const std::string& name) {
    put_version(name, kV1, 300s);
    (void)sync::sync_now(files->app);
    ASSERT_EQ(read_file(root / name), kV1);
  }

  // Names and contents as a user compares the two sides; the program's hidden files
  // (the marker) left out.
  static std::map<std::string, std::string> documents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (name != ".lodera-owner") out[name] = read_file(entry.path());
    }
    return out;
  }
  std::map<std::string, std::string> vault() const { return documents(s_dav->root() / zone); }

  // Slows the command's GET of `name` down, and runs `during` once part of its body has
  // gone to the client: the command is then in the middle of its download.
  void during_download(const std::string& name, std::function<void()> during) {
    proxy->add({.match = FaultProxy::on("GET", remote(name)),
                .trickle_bytes = 4,
                .trickle_every = 5ms,
                .during_answer = std::move(during),
                .during_answer_after = 4});
  }

  // The path a call answered.
  static fs::path answered(const Answer& answer) { return nlohmann::json::parse(answer.json).get<std::string>(); }

  static inline std::unique_ptr<ApacheDav> s_dav;
  static inline int s_counter = 0;
  TempDir m_local;
  std::unique_ptr<ExfatMount> m_stick; // unmounted after the app below has gone
  std::string zone;
  fs::path root;
  std::unique_ptr<FaultProxy> proxy;
  std::unique_ptr<FilesApp> files;
};

std::string disk_name(const ::testing::TestParamInfo<Disk>& info) {
  return info.param == Disk::Plain ? "Plain" : "Exfat";
}

INSTANTIATE_TEST_SUITE_P(Disks, MirrorWhileDownloading, ::testing::Values(Disk::Plain, Disk::Exfat), disk_name);

// The mirror holds V1. Before the command: the vault may hold a newer version, and the
// user may have saved an edit no run has sent. While its body comes down: another
// computer may save, the user may save, and a run may take both up. Whatever the order,
// every version saved meanwhile ends on both sides, and the download either is dropped
// (the mirror already holds that version or a later one) or lands beside.
TEST_P(MirrorWhileDownloading, NoVersionSavedDuringTheDownloadIsLost) {
  struct Race {
    const char* what;
    std::optional<std::string> vault_before; // 200 s old
    std::optional<std::string> edit_before;
    std::optional<std::string> vault_during; // 100 s old
    std::optional<std::string> edit_during;
    bool run_during;
    bool at_its_name; // the answer: the mirrored copy (dropped or replaced), else a copy beside
    std::string name_holds;
    std::set<std::string> kept; // versions found on both sides at the end
  };
  const Race races[] = {
      {"une modification envoyée pendant le téléchargement", {}, kDraft, {}, kSave, true, true, kSave, {kSave}},
      {"le coffre plus récent, une modification pendant, sans passe",
       kV2,
       {},
       {},
       kSave,
       false,
       false,
       kV2,
       {kSave, kV2}},
      {"le coffre plus récent, une modification pendant, une passe", kV2, {}, {}, kSave, true, true, kV2, {kSave, kV2}},
      {"un autre ordinateur enregistre pendant, une passe le fait descendre", kV2, {}, kV3, {}, true, true, kV3, {kV3}},
      {"les deux à la fois", kV2, {}, kV3, kSave, true, true, kV3, {kV3, kSave}},
      {"rien ne bouge", kV2, {}, {}, {}, false, true, kV2, {kV2}},
  };
  int n = 0;
  for (const Race& race : races) {
    SCOPED_TRACE(race.what);
    const std::string name = "notes" + std::to_string(++n) + ".txt";
    mirror_v1(name);
    if (race.vault_before) put_version(name, *race.vault_before, 200s);
    if (race.edit_before) write_file(root / name, *race.edit_before);
    const std::string fetched = race.vault_before.value_or(kV1);
    during_download(name, [&] {
      if (race.vault_during) put_version(name, *race.vault_during, 100s);
      if (race.edit_during) write_file(root / name, *race.edit_during);
      if (race.run_during) (void)sync::sync_now(files->app);
    });

    Answer got = files->call("download_file", {{"path", remote(name)}});
    ASSERT_TRUE(got.ok()) << got.json;
    ASSERT_EQ(proxy->applied(), n) << "the download was slowed down and the world moved in its middle";
    const fs::path path = answered(got);
    if (race.at_its_name) {
      EXPECT_EQ(path, root / name);
    } else {
      EXPECT_NE(path, root / name);
      EXPECT_EQ(read_file(path), fetched) << "the copy beside holds what was downloaded";
    }
    for (const auto& [file, content] : documents(root))
      EXPECT_FALSE(file.starts_with(".lodera")) << "nothing of the command's is left: " << file;

    // The next run brings both sides level; nothing saved meanwhile is gone.
    (void)sync::sync_now(files->app);
    const auto here = documents(root);
    EXPECT_EQ(here, vault());
    EXPECT_EQ(read_file(root / name), race.name_holds);
    std::set<std::string> contents;
    for (const auto& [file, content] : here) contents.insert(content);
    for (const std::string& version : race.kept) EXPECT_TRUE(contents.contains(version)) << version;
  }
}

// The mirrored copy already is the version the vault lists: the command answers it
// without downloading, and a download that took the copy's place is recorded as a run
// records its own, so that the next run finds nothing to do.
TEST_P(MirrorWhileDownloading, ACopyUpToDateIsNotDownloadedAgain) {
  mirror_v1("plan.txt");
  proxy->clear_requests();
  Answer same = files->call("download_file", {{"path", remote("plan.txt")}});
  EXPECT_EQ(answered(same), root / "plan.txt");
  EXPECT_TRUE(proxy->requests("GET", remote("plan.txt")).empty());

  put_version("plan.txt", kV2, 200s);
  Answer newer = files->call("download_file", {{"path", remote("plan.txt")}});
  EXPECT_EQ(answered(newer), root / "plan.txt");
  EXPECT_EQ(read_file(root / "plan.txt"), kV2);
  proxy->clear_requests();
  (void)sync::sync_now(files->app);
  EXPECT_TRUE(proxy->requests("GET", remote("plan.txt")).empty());
  EXPECT_TRUE(proxy->requests("PUT", remote("plan.txt")).empty());
  EXPECT_EQ(documents(root), vault());
  EXPECT_EQ(documents(root).size(), 1u) << "no conflict copy";
}

// A run that starts exactly while the command places its download (between its last
// look at the mirrored copy and its rename) waits: its pass begins only once the
// download stands in place, and finds it.
TEST_P(MirrorWhileDownloading, ARunStartingWhileTheDownloadIsPlacedWaitsForIt) {
  mirror_v1("plan.txt");
  put_version("plan.txt", kV2, 200s);
  const config::Settings settings = config::settings_snapshot(state().settings);
  auto client = webdav::dav_client_from_state(state());
  ASSERT_TRUE(client);

  std::atomic<bool> pass_began = false;
  std::string pass_found;
  std::thread run;
  bool began_during_placing = true;
  auto local = std::make_shared<HookedFs>(std::make_shared<PosixFs>(), [&](const PortCall& call) {
    if (call.what != "rename" || !call.path.ends_with("-> " + (root / "plan.txt").string()) || run.joinable()) return;
    run = std::thread([&] {
      sync::run_sync_with(files->app, [&](sync::SyncContext&) -> Result<sync::PassSummary> {
        pass_found = read_file(root / "plan.txt");
        pass_began = true;
        return sync::PassSummary{};
      });
    });
    // The run has claimed `running` and waits for the pass thread, or (were the placing
    // not kept apart from the passes) its pass has begun.
    EXPECT_TRUE(wait_until([&] { return pass_began || state().pass_thread().queued() > 0; }));
    began_during_placing = pass_began;
  });

  auto placed = commands::download_into_mirror(state(), *client, remote("plan.txt"), settings, *local);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(run.joinable()) << "the rename was hooked";
  run.join();
  EXPECT_FALSE(began_during_placing);
  EXPECT_TRUE(pass_began);
  EXPECT_EQ(pass_found, kV2);
  EXPECT_EQ(placed->placing, commands::MirrorPlacing::Replaced);
  EXPECT_EQ(read_file(root / "plan.txt"), kV2);
}

// A save landing exactly between the command's last look at the mirrored copy and its
// rename is kept under its name; the download goes beside it. On a disk that can swap two
// names in one step the swap finds the save afterwards; on the stick, which cannot, one
// more look right before the replacement does.
TEST_P(MirrorWhileDownloading, ASaveBetweenTheLastLookAndTheRenameIsKept) {
  mirror_v1("plan.txt");
  put_version("plan.txt", kV2, 200s);
  const config::Settings settings = config::settings_snapshot(state().settings);
  auto client = webdav::dav_client_from_state(state());
  ASSERT_TRUE(client);

  bool saved = false;
  auto local = std::make_shared<HookedFs>(std::make_shared<PosixFs>(), [&](const PortCall& call) {
    if (saved || call.what != "rename" || !call.path.ends_with("-> " + (root / "plan.txt").string())) return;
    saved = true;
    write_file(root / "plan.txt", kSave);
  });
  auto placed = commands::download_into_mirror(state(), *client, remote("plan.txt"), settings, *local);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(saved);
  EXPECT_EQ(placed->placing, commands::MirrorPlacing::Beside);
  EXPECT_EQ(read_file(root / "plan.txt"), kSave);
  EXPECT_EQ(read_file(placed->path), kV2);
  EXPECT_EQ(documents(root).size(), 2u) << "nothing of the command's is left";

  (void)sync::sync_now(files->app);
  EXPECT_EQ(documents(root), vault());
  std::set<std::string> contents;
  for (const auto& [file, content] : documents(root)) contents.insert(content);
  EXPECT_TRUE(contents.contains(kSave));
  EXPECT_TRUE(contents.contains(kV2));
}

// The command's own part file, created, written and renamed in the folder, wakes no run;
// only the document's own name, once the download stands there, does.
TEST_P(MirrorWhileDownloading, TheCommandsPartFileWakesNoRun) {
  mirror_v1("plan.txt");
  put_version("plan.txt", kV2, 200s);
  std::mutex mutex;
  std::vector<std::vector<fs::path>> woke;
  std::set<std::string> seen;
  auto watch = files->app.watch_backend().create([&](const WatchDelivery& delivery) {
    if (!delivery) return;
    std::lock_guard hold(mutex);
    state().take_pending();
    sync::on_watch_event(files->app, root, delivery);
    if (state().take_pending()) woke.push_back(delivery->paths);
    for (const auto& path : delivery->paths) seen.insert(path.filename());
  });
  ASSERT_TRUE(watch);
  ASSERT_TRUE((*watch)->watch(root));

  std::atomic<bool> part_seen = false;
  during_download("plan.txt", [&] {
    // The part file is written: everything the watcher reports of it so far wakes nothing.
    ASSERT_TRUE(wait_until([&] {
      for (const auto& entry : fs::directory_iterator(root))
        if (std::error_code ec; entry.path().filename().string().starts_with(lodera::files::kCommandPartPrefix) &&
                                fs::file_size(entry.path(), ec) > 0 && !ec)
          return true;
      return false;
    }));
    part_seen = true;
  });
  Answer got = files->call("download_file", {{"path", remote("plan.txt")}});
  ASSERT_TRUE(got.ok()) << got.json;
  ASSERT_TRUE(part_seen);
  // A last change, so that every event before it has been delivered.
  write_file(root / "fin.txt", "fin");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard hold(mutex);
    return seen.contains("fin.txt");
  }));
  std::lock_guard hold(mutex);
  bool part_reported = false;
  for (const auto& name : seen) part_reported |= name.starts_with(lodera::files::kCommandPartPrefix);
  EXPECT_TRUE(part_reported) << "the watcher did see the part file";
  for (const auto& paths : woke) {
    bool document = false;
    for (const auto& path : paths) document |= path == root / "plan.txt" || path == root / "fin.txt";
    EXPECT_TRUE(document) << paths.front();
  }
  EXPECT_FALSE(woke.empty());
}

} // namespace
} // namespace lodera::testing
