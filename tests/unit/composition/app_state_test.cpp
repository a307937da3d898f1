/*
 * Checks the shared state that sync runs rely on: its initial values, the claim that admits one
 * run at a time, and the pending mark. A claim sets the running flag and clears it when released
 * or destroyed.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "composition/app_state.hpp"

namespace lodera {
namespace {

TEST(AppState, InitialValuesAndRunningClaim) {
  config::Settings settings;
  AppState state(settings, std::nullopt, state::StateDb());
  EXPECT_EQ(state.status.copy().phase, sync::SyncPhase::Disabled);
  EXPECT_FALSE(state.status.copy().message || state.status.copy().lastSync);
  EXPECT_FALSE(*state.watcher.lock());
  EXPECT_FALSE(state.running.load());
  EXPECT_FALSE(state.pending.load());
  EXPECT_FALSE(state.alerts.copy().failing_since);

  {
    auto claim = RunningClaim::try_claim(state.running);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(RunningClaim::try_claim(state.running)); // a second claimer is refused
    EXPECT_TRUE(state.running.load());
  }
  EXPECT_FALSE(state.running.load()); // released at the end of the scope
  try {
    auto claim = RunningClaim::try_claim(state.running);
    // Unwinding destroys the claim before the handler is entered, which clears the flag.
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.running.load()); // and on an exception
  auto claim = RunningClaim::try_claim(state.running);
  // An early release clears the flag while the claim object still exists.
  claim->release();
  EXPECT_FALSE(state.running.load());
}

TEST(AppState, PendingIsTakenOnce) {
  AppState state(config::Settings{}, std::nullopt, state::StateDb());
  EXPECT_FALSE(state.take_pending());
  // The return value is the former mark: false, then true. Marks do not add up, so one take clears
  // both.
  EXPECT_FALSE(state.mark_pending());
  EXPECT_TRUE(state.mark_pending());
  EXPECT_TRUE(state.take_pending());
  EXPECT_FALSE(state.take_pending());
}

} // namespace
} // namespace lodera
