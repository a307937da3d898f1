// The pools' teardown: every task and transfer queued before or during it runs, and none
// reaches the pool once it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/task_runtime.hpp"

namespace lodera {
namespace {

using namespace std::chrono_literals;

TEST(TransferQueueTeardown, TurnsHandedOnDuringTheTeardownStillRunAndNothingRunsAfter) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TransferQueue queue(2);
    // One turn with a line behind its holder, one transfer without a turn, and a
    // transfer that queues another as it ends: the destructor starts while all wait.
    for (int i = 0; i < 5; ++i)
      queue.submit("fichier", [&, released] {
        released.wait();
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    queue.submit("", [&, released] {
      released.wait();
      queue.submit("autre", [&] { ++ran; });
      ++ran;
    });
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      release.set_value();
    });
    queue.shutdown();
    opener.join();
    EXPECT_EQ(ran.load(), 7);
    // Shut down: a late transfer is dropped, never run on a pool that is gone.
    queue.submit("", [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 7);
}

TEST(TaskRuntimeTeardown, TasksQueuedByRunningTasksRunBeforeTheWorkersAreJoined) {
  std::atomic<int> ran{0};
  {
    TaskRuntime runtime(1);
    runtime.spawn([&] {
      std::this_thread::sleep_for(20ms);
      for (int i = 0; i < 10; ++i) runtime.spawn([&] { ++ran; });
    });
    runtime.shutdown();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(runtime.sleep_for(1h)) << "a stopped runtime sleeps no more";
    runtime.spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

} // namespace
} // namespace lodera
