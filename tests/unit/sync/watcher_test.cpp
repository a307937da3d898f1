#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "composition/app_state.hpp"
#include "files.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "log_messages.hpp"
#include "platform/inotify_watcher.hpp"
#include "sync/run.hpp"
#include "sync/watcher.hpp"
#include "temp_dir.hpp"

namespace lodera::sync {
namespace {

using namespace std::chrono_literals;
using platform::InotifyWatcher;
using testing::HeadlessApp;
using testing::LogCapture;
using testing::TempDir;

namespace fs = std::filesystem;

// A change the watcher sees as a creation and a modification.
void write_file(const fs::path& path, std::string_view bytes = "x") { testing::write_file(path, bytes); }

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct App {
  explicit App(std::optional<fs::path> root) : handle(dir.path()) {
    config::Settings settings;
    settings.syncRoot = std::move(root);
    handle.manage(std::make_shared<AppState>(settings, std::nullopt, state::StateDb()));
  }
  AppState& state() { return handle.state<AppState>(); }
  TempDir dir;
  HeadlessApp handle;
};

TEST(WatchHandler, EventsThatSetPending) {
  App app(std::nullopt);
  struct Case {
    WatchDelivery delivery;
    bool sets;
  };
  auto event = [](WatchKind kind, ModifyKind modify, std::vector<fs::path> paths) {
    return WatchDelivery(WatchEvent{kind, modify, std::move(paths)});
  };
  const Case cases[] = {
      {event(WatchKind::Create, ModifyKind::Any, {"/r/a.txt"}), true},
      {event(WatchKind::Remove, ModifyKind::Any, {"/r/a.txt"}), true},
      {event(WatchKind::Modify, ModifyKind::Any, {"/r/a.txt"}), true},
      {event(WatchKind::Modify, ModifyKind::Data, {"/r/a.txt"}), true},
      {event(WatchKind::Modify, ModifyKind::Name, {"/r/a.txt"}), true},
      {event(WatchKind::Modify, ModifyKind::Other, {"/r/a.txt"}), true},
      {event(WatchKind::Modify, ModifyKind::Metadata, {"/r/a.txt"}), false},
      {event(WatchKind::Access, ModifyKind::Any, {"/r/a.txt"}), false},
      {event(WatchKind::Any, ModifyKind::Any, {"/r/a.txt"}), false},
      {event(WatchKind::Other, ModifyKind::Any, {"/r/a.txt"}), false},
      {event(WatchKind::Create, ModifyKind::Any, {"/r/.lodera-owner"}), false},
      {event(WatchKind::Create, ModifyKind::Any, {"/r/p.jpg.lodera-part", "/r/Thumbs.db"}), false},
      // A rename from an ignored name to a kept one counts through its second name.
      {event(WatchKind::Modify, ModifyKind::Name, {"/r/p.jpg.lodera-part", "/r/p.jpg"}), true},
      {event(WatchKind::Create, ModifyKind::Any, {"/"}), false},
      {event(WatchKind::Create, ModifyKind::Any, {}), false},
      {event(WatchKind::Create, ModifyKind::Any, {"/r/caf\xe9.txt"}), true},
      {WatchDelivery(std::unexpected(std::string("inotify event queue overflow"))), false},
      // What lies in a folder no pass looks into wakes nothing either: the program's own
      // ".lodera" folders, or any other ignored one.
      {event(WatchKind::Create, ModifyKind::Any, {"/r/.lodera-aside-0000abcd-Factures/mars.pdf"}), false},
      {event(WatchKind::Modify, ModifyKind::Any, {"/r/.lodera-aside-0000abcd-Factures/sous/avril.pdf"}), false},
      {event(WatchKind::Create, ModifyKind::Any, {"/r/._Photos/a.jpg"}), false},
      {event(WatchKind::Create, ModifyKind::Any, {"/r/Factures/.lodera-dl-0123456789abcdef.lodera-part"}), false},
      {event(WatchKind::Modify, ModifyKind::Name, {"/r/.lodera-kept-1-2-a.txt.lodera-part", "/r/Factures/a.txt"}),
       true},
      {event(WatchKind::Create, ModifyKind::Any, {"/r/Factures/mars.pdf"}), true},
      {event(WatchKind::Create, ModifyKind::Any, {"/r/"}), true},
  };
  LogCapture capture;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    app.state().take_pending();
    on_watch_event(app.handle, "/r", cases[i].delivery);
    EXPECT_EQ(app.state().take_pending(), cases[i].sets) << "case " << i;
  }
  // The folders above the root are the user's business, whatever their names.
  on_watch_event(app.handle, "/h/.lodera-essai/r",
                 event(WatchKind::Create, ModifyKind::Any, {"/h/.lodera-essai/r/a.txt"}));
  EXPECT_TRUE(app.state().take_pending());
  EXPECT_TRUE(capture.lines().empty());
}

// The platform watcher alone, recording what it delivers.
struct Recorder {
  void operator()(const WatchDelivery& d) {
    std::lock_guard guard(mutex);
    if (d)
      events.push_back(*d);
    else
      errors.push_back(d.error());
  }
  bool saw(WatchKind kind, const fs::path& path) {
    return wait_until([&] {
      std::lock_guard guard(mutex);
      for (auto& e : events)
        if (e.kind == kind && !e.paths.empty() && e.paths[0] == path) return true;
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard guard(mutex);
    return events.size() + errors.size();
  }
  std::mutex mutex;
  std::vector<WatchEvent> events;
  std::vector<std::string> errors;
};

std::unique_ptr<InotifyWatcher> watch(const fs::path& root, const std::shared_ptr<Recorder>& recorder) {
  auto created = InotifyWatcher::create([recorder](const WatchDelivery& d) { (*recorder)(d); });
  EXPECT_TRUE(created);
  auto started = (*created)->watch(root);
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return std::move(*created);
}

TEST(InotifyWatcher, ReportsChangesWithFullPaths) {
  TempDir dir;
  auto root = dir.path();
  fs::create_directories(root / "old" / "deep");
  write_file(root / "keep.txt");
  auto recorder = std::make_shared<Recorder>();
  auto watcher = watch(root, recorder);
  EXPECT_EQ(watcher->watched_folders(), 3u);

  write_file(root / "old" / "deep" / "n.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, root / "old" / "deep" / "n.txt"));
  // A changed modification time alone is a modification.
  struct utimbuf times {
    1000000, 1000000
  };
  ASSERT_EQ(::utime((root / "keep.txt").c_str(), &times), 0);
  EXPECT_TRUE(recorder->saw(WatchKind::Modify, root / "keep.txt"));
  fs::remove(root / "keep.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Remove, root / "keep.txt"));

  // Renaming a folder: both names are reported, and events below it carry the new path.
  fs::rename(root / "old", root / "new");
  EXPECT_TRUE(recorder->saw(WatchKind::Modify, root / "old"));
  EXPECT_TRUE(recorder->saw(WatchKind::Modify, root / "new"));
  write_file(root / "new" / "deep" / "after.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, root / "new" / "deep" / "after.txt"));
  EXPECT_EQ(watcher->watched_folders(), 3u);
}

TEST(InotifyWatcher, WatchesFoldersMadeOrMovedInAfterTheStart) {
  TempDir dir;
  TempDir outside;
  auto root = dir.path();
  auto recorder = std::make_shared<Recorder>();
  auto watcher = watch(root, recorder);

  fs::create_directories(root / "a" / "b" / "c");
  write_file(root / "a" / "b" / "c" / "late.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, root / "a" / "b" / "c" / "late.txt"));

  fs::create_directories(outside.path() / "tree" / "x" / "y");
  fs::rename(outside.path() / "tree", root / "tree");
  EXPECT_TRUE(recorder->saw(WatchKind::Modify, root / "tree"));
  ASSERT_TRUE(wait_until([&] { return watcher->watched_folders() == 7u; })) << watcher->watched_folders();
  write_file(root / "tree" / "x" / "y" / "in.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, root / "tree" / "x" / "y" / "in.txt"));

  // Moved out: its watches go, so changes there are not reported.
  fs::rename(root / "tree", outside.path() / "back");
  EXPECT_TRUE(recorder->saw(WatchKind::Modify, root / "tree"));
  ASSERT_TRUE(wait_until([&] { return watcher->watched_folders() == 4u; })) << watcher->watched_folders();
}

TEST(InotifyWatcher, LinksBelowTheRootAreNotFollowed) {
  TempDir dir;
  TempDir outside;
  fs::create_directory(outside.path() / "sub");
  fs::create_directory_symlink(outside.path(), dir.path() / "link");
  auto recorder = std::make_shared<Recorder>();
  auto watcher = watch(dir.path(), recorder);
  EXPECT_EQ(watcher->watched_folders(), 1u);
  write_file(outside.path() / "sub" / "elsewhere.txt");
  write_file(dir.path() / "marker.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, dir.path() / "marker.txt"));
  std::lock_guard guard(recorder->mutex);
  for (auto& e : recorder->events) EXPECT_NE(e.paths[0].filename(), "elsewhere.txt");
}

TEST(InotifyWatcher, NothingIsDeliveredAfterDestruction) {
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  auto watcher = watch(dir.path(), recorder);
  write_file(dir.path() / "before.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, dir.path() / "before.txt"));
  watcher.reset();
  auto seen = recorder->count();
  for (int i = 0; i < 20; ++i) write_file(dir.path() / ("after" + std::to_string(i)));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder->count(), seen);
}

TEST(InotifyWatcher, OverflowIsAnErrorAndFoldersMadeMeanwhileGetWatched) {
  TempDir dir;
  auto root = dir.path();
  fs::create_directory(root / "bulk");
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  bool first = true;
  auto recorder = std::make_shared<Recorder>();
  auto created = InotifyWatcher::create([&, recorder](const WatchDelivery& d) {
    {
      std::unique_lock lock(mutex);
      if (first) {
        first = false;
        cv.wait_for(lock, 10s, [&] { return released; }); // hold the thread so the queue fills
      }
    }
    (*recorder)(d);
  });
  ASSERT_TRUE(created);
  auto watcher = std::move(*created);
  ASSERT_TRUE(watcher->watch(root));

  write_file(root / "first.txt");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(mutex);
    return !first;
  }));
  // More creations than the kernel queues (16384 by default), then a folder whose own
  // creation event is lost with the rest.
  for (int i = 0; i < 17000; ++i) {
    int fd = ::open((root / "bulk" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directories(root / "hidden" / "deep");
  {
    std::lock_guard guard(mutex);
    released = true;
  }
  cv.notify_all();

  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard guard(recorder->mutex);
        return !recorder->errors.empty();
      },
      10000ms));
  EXPECT_EQ(recorder->errors.front(), "inotify event queue overflow");
  write_file(root / "hidden" / "deep" / "seen.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, root / "hidden" / "deep" / "seen.txt"));
}

TEST(InotifyWatcher, AFailingPollIsReportedAndTheWatchGoesOn) {
  TempDir dir;
  auto root = dir.path();
  auto recorder = std::make_shared<Recorder>();
  auto watcher = watch(root, recorder);
  write_file(root / "before.txt");
  ASSERT_TRUE(recorder->saw(WatchKind::Create, root / "before.txt"));

  // poll() refuses more descriptors than the open-file limit allows: with the limit at
  // one, the watcher's next poll (over two) fails with EINVAL. A folder made meanwhile
  // (no descriptor needed) wakes it to get there.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  ::mkdir((root / "during").c_str(), 0755);
  bool reported = wait_until([&] {
    std::lock_guard guard(recorder->mutex);
    return !recorder->errors.empty();
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(reported);
  {
    std::lock_guard guard(recorder->mutex);
    EXPECT_EQ(recorder->errors.front(), "Invalid argument");
  }

  write_file(root / "after.txt");
  EXPECT_TRUE(recorder->saw(WatchKind::Create, root / "after.txt"));
}

TEST(InotifyWatcher, MissingRootFailsWithTheSystemText) {
  TempDir dir;
  auto created = InotifyWatcher::create([](const WatchDelivery&) {});
  ASSERT_TRUE(created);
  auto started = (*created)->watch(dir.path() / "nope");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory");
}

FolderId id_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return FolderId{info.st_dev, info.st_ino};
}

TEST(InotifyWatcher, TheRootsWatchIsNamedUntilItGoes) {
  TempDir dir;
  auto root = dir.path() / "racine";
  fs::create_directory(root);
  auto recorder = std::make_shared<Recorder>();
  auto watcher = watch(root, recorder);
  EXPECT_EQ(watcher->watched_root(), id_of(root));
  // Renamed away and back: still the same folder, still watched.
  fs::rename(root, dir.path() / "ailleurs");
  fs::rename(dir.path() / "ailleurs", root);
  write_file(root / "a.txt");
  ASSERT_TRUE(recorder->saw(WatchKind::Create, root / "a.txt"));
  EXPECT_EQ(watcher->watched_root(), id_of(root));
  // Deleted: the kernel drops the root's watch.
  fs::remove_all(root);
  EXPECT_TRUE(wait_until([&] { return !watcher->watched_root(); }));
}

// Folders below the root that the system's watch limit leaves unwatched: logged once,
// with their number and the limit's name and value; the watched ones still report.
TEST(InotifyWatcher, RunningOutOfWatchesIsLoggedOnceWithTheLimit) {
  TempDir dir;
  auto root = dir.path();
  fs::create_directories(root / "a");
  fs::create_directories(root / "b" / "c");
  fs::create_directories(root / "d");
  // The root and one folder get a watch; every later one finds the limit reached. (The
  // watcher's thread may outlive the test's frame by a moment: it owns its counter.)
  auto granted = std::make_shared<std::atomic<int>>(0);
  auto add_watch = [granted](int fd, const char* path, std::uint32_t mask) {
    if (*granted >= 2) {
      errno = ENOSPC;
      return -1;
    }
    ++*granted;
    return ::inotify_add_watch(fd, path, mask);
  };
  LogCapture capture;
  auto recorder = std::make_shared<Recorder>();
  auto created = InotifyWatcher::create([recorder](const WatchDelivery& d) { (*recorder)(d); }, add_watch);
  ASSERT_TRUE(created);
  auto watcher = std::move(*created);
  ASSERT_TRUE(watcher->watch(root));
  EXPECT_EQ(watcher->watched_folders(), 2u);

  std::string limit;
  std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> limit;
  ASSERT_FALSE(limit.empty());
  const std::vector<std::string> expected{
      "3 dossiers non surveillés sous " + root.string() +
      " : limite de surveillances du système atteinte (fs.inotify.max_user_watches = " + limit +
      ") — leurs changements attendront le passage périodique"};
  EXPECT_EQ(testing::log_messages(capture.lines()), expected);
  EXPECT_NE(capture.lines()[0].find("[lodera_desktop_lib::sync::watcher][WARN]"), std::string::npos);

  // A folder made later finds the limit too: not logged again. The root still reports.
  fs::create_directory(root / "e");
  ASSERT_TRUE(recorder->saw(WatchKind::Create, root / "e"));
  write_file(root / "after.txt");
  ASSERT_TRUE(recorder->saw(WatchKind::Create, root / "after.txt"));
  EXPECT_EQ(testing::log_messages(capture.lines()), expected);
}

TEST(StartWatcher, ChangesSetPendingButIgnoredNamesDoNot) {
  TempDir root;
  App app(root.path());
  LogCapture capture;
  start_watcher(app.handle);
  ASSERT_TRUE(*app.state().watcher.lock());

  // Ignored names alone never wake the loop; what follows shows events do flow.
  write_file(root.path() / ".lodera-owner", "{}");
  write_file(root.path() / "photo.jpg.lodera-part", "partial");
  write_file(root.path() / "Thumbs.db");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(app.state().take_pending());
  fs::rename(root.path() / "photo.jpg.lodera-part", root.path() / "photo.jpg");
  EXPECT_TRUE(wait_until([&] { return app.state().pending.load(); }));

  // A file saved in a folder made after the start.
  fs::create_directory(root.path() / "Nouveau");
  EXPECT_TRUE(wait_until([&] { return app.state().pending.load(); }));
  std::this_thread::sleep_for(100ms);
  app.state().take_pending();
  write_file(root.path() / "Nouveau" / "lettre.odt");
  EXPECT_TRUE(wait_until([&] { return app.state().pending.load(); }));
  EXPECT_TRUE(capture.lines().empty());
}

// The real inotify backend, with a journal of the watchers it makes and stops, so that a
// test can see the order in which one watch replaces another.
class JournalBackend final : public WatchBackend {
public:
  std::expected<std::unique_ptr<FolderWatch>, std::string> create(WatchHandler handler) override {
    auto made = m_real.create(std::move(handler));
    if (!made) return std::unexpected(made.error());
    const int id = ++m_made;
    note("create " + std::to_string(id));
    return std::unique_ptr<FolderWatch>(new Journaled(*this, id, std::move(*made)));
  }
  std::vector<std::string> journal() {
    std::lock_guard guard(m_mutex);
    return m_journal;
  }

private:
  struct Journaled final : FolderWatch {
    Journaled(JournalBackend& owner, int id, std::unique_ptr<FolderWatch> inner)
        : owner(owner), id(id), inner(std::move(inner)) {}
    ~Journaled() override { owner.note("stop " + std::to_string(id)); }
    std::expected<void, std::string> watch(const fs::path& root) override {
      auto started = inner->watch(root);
      owner.note((started ? "watch " : "failed ") + std::to_string(id));
      return started;
    }
    std::size_t watched_folders() const override { return inner->watched_folders(); }
    std::optional<FolderId> watched_root() const override { return inner->watched_root(); }
    JournalBackend& owner;
    int id;
    std::unique_ptr<FolderWatch> inner;
  };
  void note(std::string line) {
    std::lock_guard guard(m_mutex);
    m_journal.push_back(std::move(line));
  }
  platform::InotifyBackend m_real;
  std::mutex m_mutex;
  std::vector<std::string> m_journal;
  int m_made = 0;
};

TEST(StartWatcher, ReplacementAndFailures) {
  TempDir root;
  App app(root.path());
  auto journal = std::make_unique<JournalBackend>();
  JournalBackend& backend = *journal;
  app.handle.watch_backend_impl = std::move(journal);
  LogCapture capture;
  auto changes_flow = [&](std::string_view name) {
    app.state().take_pending();
    write_file(root.path() / name);
    return wait_until([&] { return app.state().pending.load(); });
  };

  start_watcher(app.handle);
  ASSERT_TRUE(*app.state().watcher.lock());
  EXPECT_TRUE(changes_flow("one.txt"));

  // The same folder again: replaced silently by a new watcher, which is in place before
  // the former one stops, and changes still flow through it.
  start_watcher(app.handle);
  ASSERT_TRUE(*app.state().watcher.lock());
  EXPECT_EQ(backend.journal(), (std::vector<std::string>{"create 1", "watch 1", "create 2", "watch 2", "stop 1"}));
  EXPECT_EQ((*app.state().watcher.lock())->watched_folders(), 1u);
  EXPECT_TRUE(changes_flow("two.txt"));
  EXPECT_TRUE(capture.lines().empty());

  // A folder that does not exist: one warning, no watcher, the former one stopped.
  auto missing = root.path() / "absent";
  app.state().settings.lock()->syncRoot = missing;
  start_watcher(app.handle);
  EXPECT_FALSE(*app.state().watcher.lock());
  EXPECT_EQ(backend.journal(), (std::vector<std::string>{"create 1", "watch 1", "create 2", "watch 2", "stop 1",
                                                         "create 3", "failed 3", "stop 3", "stop 2"}));
  auto messages = testing::log_messages(capture.lines());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "dossier local non surveillé (surveillance de " + missing.string() +
                             " : No such file or directory) — repli sur le sondage");
  EXPECT_NE(capture.lines()[0].find("[lodera_desktop_lib::sync::watcher][WARN]"), std::string::npos);

  // No folder: any watch stops, nothing is logged.
  app.state().settings.lock()->syncRoot = root.path();
  start_watcher(app.handle);
  ASSERT_TRUE(*app.state().watcher.lock());
  app.state().settings.lock()->syncRoot.reset();
  start_watcher(app.handle);
  EXPECT_FALSE(*app.state().watcher.lock());
  EXPECT_EQ(backend.journal().back(), "stop 4");
  EXPECT_EQ(capture.lines().size(), 1u);

  // With the watch gone, changes no longer set pending.
  app.state().take_pending();
  write_file(root.path() / "late.txt");
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(app.state().pending.load());
}

// A backend that cannot make a watcher at all: the warning names the local folder watch,
// not the folder.
TEST(StartWatcher, BackendThatCannotCreateFallsBackToPolling) {
  struct Exhausted final : WatchBackend {
    std::expected<std::unique_ptr<FolderWatch>, std::string> create(WatchHandler) override {
      return std::unexpected(std::string("Too many open files"));
    }
  };
  TempDir root;
  App app(root.path());
  app.handle.watch_backend_impl = std::make_unique<Exhausted>();
  LogCapture capture;
  start_watcher(app.handle);
  EXPECT_FALSE(*app.state().watcher.lock());
  EXPECT_EQ(testing::log_messages(capture.lines()),
            (std::vector<std::string>{"dossier local non surveillé (surveillance du dossier local : Too many open "
                                      "files) — repli sur le sondage"}));
}

// One look of the background loop, with a run that does nothing.
void look(App& app) {
  LoopSteps steps{.run = [](AppHandle&) {}, .wait = [](std::chrono::seconds) { return false; }};
  sync_loop_with(app.handle, steps);
}

// The folder's own watch lost while the program runs (the drive unmounted and mounted
// again, played without privilege by putting another folder at the same path): the loss
// is logged once, the next look of the loop watches the folder again, and a change in it
// then wakes the loop.
TEST(RearmWatcher, TheLoopWatchesALostRootAgain) {
  struct Case {
    const char* name;
    // Done to the folder before the first look.
    std::function<void(const fs::path& root, const fs::path& aside)> away;
    // A folder is put at the path only after a look that finds none.
    bool back_later;
    // The kernel drops the root's own watch (the look then sees it however the new
    // folder's inode is numbered).
    bool dropped;
    bool lost;
  };
  const Case cases[] = {
      {"renamed away, another folder in its place",
       [](const fs::path& root, const fs::path& aside) {
         fs::rename(root, aside);
         fs::create_directory(root);
       },
       false, false, true},
      {"deleted and made again",
       [](const fs::path& root, const fs::path&) {
         fs::remove_all(root);
         fs::create_directory(root);
       },
       false, true, true},
      {"away for a look, then back", [](const fs::path& root, const fs::path& aside) { fs::rename(root, aside); }, true,
       false, true},
      {"renamed away and back",
       [](const fs::path& root, const fs::path& aside) {
         fs::rename(root, aside);
         fs::rename(aside, root);
       },
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = dir.path() / "Lecteur";
    const auto aside = dir.path() / "ailleurs";
    fs::create_directory(root);
    App app(root);
    LogCapture capture;
    start_watcher(app.handle);
    const FolderWatcher* first = app.state().watcher.lock()->get();
    ASSERT_TRUE(first);

    c.away(root, aside);
    if (c.dropped) ASSERT_TRUE(wait_until([&] { return !(*app.state().watcher.lock())->watched_root(); }));
    look(app);
    if (c.back_later) {
      // Nothing to watch yet: the lost watch stays, quietly, until the folder is back.
      look(app);
      EXPECT_EQ(app.state().watcher.lock()->get(), first);
      fs::create_directory(root);
      look(app);
    }
    const std::vector<std::string> lost{"surveillance de " + root.string() +
                                        " perdue (dossier démonté, supprimé ou remplacé) — reprise dès qu'il sera "
                                        "de nouveau là"};
    EXPECT_EQ(testing::log_messages(capture.lines()), c.lost ? lost : std::vector<std::string>{});
    EXPECT_EQ(app.state().watcher.lock()->get() != first, c.lost);
    ASSERT_TRUE(*app.state().watcher.lock());
    EXPECT_EQ((*app.state().watcher.lock())->watched_root(), id_of(root));

    // Later looks leave the new watch alone; a save in the folder wakes the loop.
    look(app);
    app.state().take_pending();
    write_file(root / "lettre.odt");
    EXPECT_TRUE(wait_until([&] { return app.state().pending.load(); }));
    EXPECT_EQ(testing::log_messages(capture.lines()).size(), c.lost ? 1u : 0u);
  }
}

// A folder choice made meanwhile has the last word: the loop does not put back a watch
// of the former folder.
TEST(RearmWatcher, ALaterFolderChoiceIsLeftAlone) {
  TempDir dir;
  const auto root = dir.path() / "Lecteur";
  fs::create_directory(root);
  App app(root);
  LogCapture capture;
  start_watcher(app.handle);
  fs::remove_all(root);
  fs::create_directory(root);
  ASSERT_TRUE(wait_until([&] { return !(*app.state().watcher.lock())->watched_root(); }));
  app.state().settings.lock()->syncRoot.reset();
  look(app);
  ASSERT_TRUE(*app.state().watcher.lock());
  EXPECT_FALSE((*app.state().watcher.lock())->watched_root()) << "the lost watch stays until the folder's own start";
  stop_watcher(app.state());
  look(app);
  EXPECT_FALSE(*app.state().watcher.lock());
}

} // namespace
} // namespace lodera::sync
