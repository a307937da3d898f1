/*
 * Checks the shared foundations of the application: locked values, the registry of state by type,
 * the task threads and the lookup of known folders. Misuse of the first two ends the process, so
 * those cases run as death tests, in a child process, and the test itself goes on. Folder lookups
 * take their environment from a map, so the result does not depend on the machine.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "core/guarded.hpp"
#include "core/task_runtime.hpp"
#include "headless_app.hpp"
#include "platform/xdg_folders.hpp"

namespace lodera {
namespace {

// The guard is released while the exception unwinds, and that marks the value as poisoned. The
// half-done change stays out of reach, since the next lock ends the process with the message given
// to the constructor.
TEST(Guarded, ExceptionInsideTheLockPoisonsIt) {
  Guarded<int> value(1);
  try {
    auto held = value.lock();
    *held = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.poisoned());
  EXPECT_DEATH(value.lock(), "state lock poisoned");
  Guarded<int> db(0, "state db lock poisoned");
  try {
    db.with([](int&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_DEATH(db.lock(), "state db lock poisoned");
}

TEST(Guarded, NormalReleaseKeepsItUsable) {
  Guarded<std::string> value("a");
  value.with([](std::string& s) { s += "b"; });
  EXPECT_EQ(value.copy(), "ab");
  EXPECT_FALSE(value.poisoned());
}

// The type is the key: a second int is refused and the first, 1, stays.
TEST(AppHandle, RegistersOncePerType) {
  testing::HeadlessApp app(std::filesystem::temp_directory_path());
  EXPECT_EQ(app.try_state<int>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(app.manage(std::make_shared<int>(2)));
  EXPECT_EQ(app.state<int>(), 1);
  EXPECT_DEATH(app.state<double>(), "state not managed");
}

TEST(TaskRuntime, BlockingTasksDoNotStarveOthers) {
  // With one regular thread and four tasks stuck at the gate, the quick task can finish only if
  // the runtime adds threads.
  TaskRuntime runtime(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 4; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    blocked.push_back(done->get_future());
    runtime.spawn([gate, done] {
      gate.wait();
      done->set_value();
    });
  }
  std::promise<void> quick;
  runtime.spawn([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The gate opens only after the quick task was checked; sooner, the test would prove nothing.
  release.set_value();
  for (auto& f : blocked) EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LE(runtime.thread_count(), 1 + TaskRuntime::kMaxBlocking);
}

TEST(KnownFolders, XdgRules) {
  using platform::XdgKnownFolders;
  XdgKnownFolders plain(std::map<std::string, std::string>{{"HOME", "/home/u"}});
  EXPECT_EQ(*plain.resolve(KnownFolder::RoamingAppData), "/home/u/.config");
  EXPECT_EQ(*plain.resolve(KnownFolder::LocalAppData), "/home/u/.local/share");
  EXPECT_EQ(*plain.resolve(KnownFolder::Home), "/home/u");
  EXPECT_EQ(*plain.resolve(KnownFolder::Downloads), "/home/u/Downloads");
  EXPECT_EQ(*app_config_dir(plain), "/home/u/.config/com.lodera.desktop");

  XdgKnownFolders set(
      std::map<std::string, std::string>{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "relative"}});
  EXPECT_EQ(*set.resolve(KnownFolder::RoamingAppData), "/c");
  EXPECT_EQ(*set.resolve(KnownFolder::LocalAppData), "/h/.local/share"); // relative values are ignored

  XdgKnownFolders none(std::map<std::string, std::string>{});
  EXPECT_EQ(none.resolve(KnownFolder::Home).error(), "unknown path");
  // The failed lookup's error is passed on unchanged, with no path made up.
  EXPECT_EQ(app_local_data_dir(none).error(), "unknown path");
}

} // namespace
} // namespace lodera
