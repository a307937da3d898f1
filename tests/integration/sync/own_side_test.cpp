// With a thread beside it, a pass reads its rows and scans the folder there while the
// vault is listed. The two must really overlap, the pass must come out as it would have
// in turn, and however the listing or the scan ends, the pass waits for the reading (or
// does it itself, when the thread never took it) before it answers.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fault_fs.hpp"
#include "hooked_ports.hpp"
#include "memory_remote_store.hpp"
#include "core/task_runtime.hpp"
#include "sync_fixture.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::FaultFs;
using lodera::testing::FsOp;
using lodera::testing::HookedFs;
using lodera::testing::HookedRemote;
using lodera::testing::MemoryRemoteStore;
using lodera::testing::PortCall;
using lodera::testing::PortSide;
using lodera::testing::RemoteOp;
using testing_support::SyncFixture;
namespace fs = std::filesystem;

// A moment one thread waits for and another marks, with a bound so that a pass that
// never reaches it fails the test instead of hanging it.
class Moment {
public:
  void mark() {
    {
      std::lock_guard lock(m_mutex);
      m_reached = true;
    }
    m_changed.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_reached; });
  }
  bool reached() {
    std::lock_guard lock(m_mutex);
    return m_reached;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_reached = false;
};

// A thread kept beside the passes of a test, as the program keeps one.
struct ThreadBeside {
  std::unique_ptr<TaskRuntime> thread = TaskRuntime::fixed(1);
  void attach(SyncContext& context) {
    context.beside = [this](std::function<void()> work) { thread->spawn(std::move(work)); };
  }
};

struct Overlap {
  Moment listing_started, scan_started;
  bool saw_scan_during_listing = false;
};

// A folder with rows, then a change on each side; the listing of the zone's root waits
// for the scan of the folder's root to begin (and the scan for the listing), so the pass
// only gets through when the two run side by side.
TEST(OwnSide, TheFolderIsScannedWhileTheVaultIsListed) {
  auto store = std::make_shared<MemoryRemoteStore>();
  Overlap overlap;
  bool hooked = false;
  auto remote = std::make_shared<HookedRemote>(store, [&](const PortCall& call) {
    if (!hooked || call.what != "list" || call.path != "/Z") return;
    overlap.listing_started.mark();
    overlap.saw_scan_during_listing = overlap.scan_started.wait();
  });
  SyncFixture f{remote};
  ThreadBeside beside;
  beside.attach(f.context);
  for (int i = 0; i < 12; ++i) f.write_remote(fmt::format("d{}/f{}.txt", i % 3, i), "version " + std::to_string(i));
  f.settle();
  f.write_remote("d0/f0.txt", "changée dans le drive");
  f.write_local("d1/f1.txt", "changée ici");
  f.write_local("neuf.txt", "nouveau");

  f.context.local = std::make_shared<HookedFs>(f.context.local, [&](const PortCall& call) {
    if (call.what != "list" || call.path != f.root().string()) return;
    overlap.scan_started.mark();
    EXPECT_TRUE(overlap.listing_started.wait()) << "the scan began, the listing never did";
  });
  hooked = true;
  const PassSummary summary = f.settle();
  EXPECT_TRUE(overlap.saw_scan_during_listing);
  EXPECT_EQ(summary.downloaded, 1u);
  EXPECT_EQ(summary.uploaded, 2u);
  EXPECT_EQ(f.local_state(), f.remote_state());
  EXPECT_EQ(f.settle(), PassSummary{});
}

// Without a thread beside, everything stays on the pass's thread, in turn: the folder is
// scanned once the vault has been listed.
TEST(OwnSide, WithoutAThreadBesideTheScanFollowsTheListing) {
  auto store = std::make_shared<MemoryRemoteStore>();
  std::thread::id listing_thread;
  bool listed = false;
  auto remote = std::make_shared<HookedRemote>(store, [&](const PortCall& call) {
    if (call.what == "list") listing_thread = std::this_thread::get_id(), listed = true;
  });
  SyncFixture f{remote};
  f.write_remote("a.txt", "a");
  bool scanned_after_listing = false, scanned_on_pass_thread = false;
  f.context.local = std::make_shared<HookedFs>(f.context.local, [&](const PortCall& call) {
    if (call.what != "list" || call.path != f.root().string()) return;
    scanned_after_listing = listed;
    scanned_on_pass_thread = std::this_thread::get_id() == listing_thread;
  });
  EXPECT_EQ(f.settle().downloaded, 1u);
  EXPECT_TRUE(scanned_after_listing);
  EXPECT_TRUE(scanned_on_pass_thread);
}

// A listing that fails while the scan is still running: the pass answers the listing's
// failure only once the reading is done (it would otherwise write into a pass that is
// gone), and the next pass goes through.
TEST(OwnSide, AListingThatFailsWaitsForTheScan) {
  auto store = std::make_shared<MemoryRemoteStore>();
  Moment scan_started, listing_failed;
  bool hooked = false;
  auto remote = std::make_shared<HookedRemote>(store, [&](const PortCall& call) {
    if (!hooked || call.what != "list") return;
    // Refused only once the scan is under way.
    EXPECT_TRUE(scan_started.wait());
    listing_failed.mark();
  });
  SyncFixture f{remote};
  ThreadBeside beside;
  beside.attach(f.context);
  f.write_remote("d/a.txt", "a");
  f.settle();
  bool scan_finished = false;
  f.context.local = std::make_shared<HookedFs>(f.context.local, [&](const PortCall& call) {
    if (call.what != "list" || !hooked) return;
    scan_started.mark();
    // Held until the listing has been refused, then lets the scan finish.
    EXPECT_TRUE(listing_failed.wait());
    if (call.path == (f.root() / "d").string()) scan_finished = true;
  });
  store->fail_next(RemoteOp::List, AppError::network("coupure"));
  hooked = true;
  auto failed = f.pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(scan_finished);
  hooked = false;
  EXPECT_EQ(f.settle(), PassSummary{});
}

// A scan that fails is the pass's failure, whichever thread read it; nothing is written.
TEST(OwnSide, AScanThatFailsIsThePassFailure) {
  for (bool with_thread : {false, true}) {
    SCOPED_TRACE(with_thread ? "a thread beside" : "no thread beside");
    auto store = std::make_shared<MemoryRemoteStore>();
    SyncFixture f{store};
    ThreadBeside beside;
    if (with_thread) beside.attach(f.context);
    f.write_remote("d/a.txt", "a");
    f.settle();
    f.write_remote("d/b.txt", "b");
    PosixFs disk;
    auto faulty = std::make_shared<FaultFs>(disk);
    f.context.local = faulty;
    faulty->fail_next(FsOp::List, EIO);
    auto failed = f.pass();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("lecture de"), std::string::npos) << failed.error().message();
    EXPECT_FALSE(f.local_state().contains("d/b.txt"));
    EXPECT_EQ(f.settle().downloaded, 1u);
  }
}

// The thread beside never takes the work (busy with another pass's, or shut down): the
// pass reads its side itself once the vault is listed, and the work, run later, does
// nothing.
TEST(OwnSide, WorkTheThreadBesideNeverTookIsDoneByThePass) {
  auto store = std::make_shared<MemoryRemoteStore>();
  SyncFixture f{store};
  std::vector<std::function<void()>> held;
  f.context.beside = [&](std::function<void()> work) { held.push_back(std::move(work)); };
  f.write_remote("d/a.txt", "a");
  f.write_local("b.txt", "b");
  const PassSummary summary = f.settle();
  EXPECT_EQ(summary.downloaded, 1u);
  EXPECT_EQ(summary.uploaded, 1u);
  ASSERT_EQ(held.size(), 1u);
  held.front()(); // late: finds the reading done, touches nothing of the pass
  held.clear();   // and a thread shut down drops what it never ran
  f.context.beside = [](std::function<void()> work) { work = nullptr; };
  EXPECT_EQ(f.settle(), PassSummary{});
}

} // namespace
} // namespace lodera::sync
