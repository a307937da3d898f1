// The sync run around the pass: its start checks, the `running` claim, the statuses it
// publishes, the summary text, the alerts, and the background loop's schedule.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "composition/app_state.hpp"
#include "headless_app.hpp"
#include "log_capture.hpp"
#include "sync/run.hpp"
#include "temp_dir.hpp"

namespace lodera::sync {
namespace {

using namespace std::chrono_literals;

// Labels follow a fixed order, seen pair by pair in the rows: received before sent, sent before
// renamed, deletions before conflicts, then files under analysis, then files left waiting. A zero
// count drops its label together with its separator, and a summary with no counts at all gives "À
// jour". Deletions on both sides share one label, so removed = 1 and pushed = 1 read "2
// suppressions".
TEST(SummaryText, CountsLabelsAndSeparators) {
  struct Case {
    PassSummary summary;
    std::string text;
  };
  // The designated initializers must stay in the order PassSummary declares its fields, or the
  // table no longer compiles. That is why conflicts stands before downloaded here although its
  // label comes later in the text.
  const std::vector<Case> cases = {
      {PassSummary{}, "À jour"},
      {PassSummary{.downloaded = 1}, "1 fichier reçu"},
      {PassSummary{.conflicts = {"a (conflit)"}, .downloaded = 2, .removed = 1, .pushed = 1},
       "2 fichiers reçus · 2 suppressions · 1 conflit"},
      {PassSummary{.uploaded = 3, .moved = 1}, "3 fichiers envoyés · 1 fichier renommé"},
      {PassSummary{.pushed = 1}, "1 suppression"},
      {PassSummary{.conflicts = {"x", "y"}, .locked = 1}, "2 conflits · 1 fichier en cours d'analyse"},
      {PassSummary{.moved = 2, .locked = 4}, "2 fichiers renommés · 4 fichiers en cours d'analyse"},
      {PassSummary{.downloaded = 10, .uploaded = 1}, "10 fichiers reçus · 1 fichier envoyé"},
      {PassSummary{.left = {"/F/a.txt"}}, "1 fichier en attente"},
      {PassSummary{.uploaded = 1, .locked = 1, .left = {"/F/a.txt", "/F/b.txt"}},
       "1 fichier envoyé · 1 fichier en cours d'analyse · 2 fichiers en attente"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_text(c.summary), c.text);
}

// The loop with a fake run and a wait that plays the clock: `pending_before` names the
// looks before which the watcher saw a change.
std::vector<int> loop_runs(int looks, std::set<int> pending_before) {
  // No time passes in this helper: the loop's wait is replaced by a counter. `look` starts at 0
  // for the look made before the first wait, and each run records the look it happened at.
  testing::TempDir dir;
  testing::HeadlessApp app(dir.path());
  auto state = std::make_shared<AppState>(config::Settings{}, std::nullopt, state::StateDb());
  app.manage(state);
  std::vector<int> runs;
  int look = 0;
  // Look 0 has no wait before it, so a change seen before the loop starts must be marked here
  // rather than in the wait step.
  if (pending_before.contains(0)) state->mark_pending();
  LoopSteps steps{
      .run = [&](AppHandle&) { runs.push_back(look); },
      .wait =
          [&](std::chrono::seconds tick) {
            // The tick is part of what is checked: thirty waits of 2 s put one minute between runs
            // when nothing changes.
            EXPECT_EQ(tick, 2s);
            ++look;
            // The flag is raised after the counter moves on and before the loop looks again, so a
            // mark at 5 is answered by a run recorded as 5. Returning false ends the loop, so look
            // number `looks` itself never runs.
            if (pending_before.contains(look)) state->mark_pending();
            return look < looks;
          },
  };
  sync_loop_with(app, steps);
  EXPECT_FALSE(state->pending.load()) << "every look consumes the flag";
  return runs;
}

// In the last case the runs at 5 and 6 answer changes, and the count of thirty restarts at each
// run, so the next one due is 36 and not 30. The change at 40 moves the following one to 70, where
// the loop has ended. A change already pending at look 0 is covered by the first run: there is no
// extra run at 1.
TEST(SyncLoop, FirstLookRunsThenEveryThirtyWaitsOrAtTheNextLookAfterAChange) {
  EXPECT_EQ(loop_runs(95, {}), (std::vector<int>{0, 30, 60, 90}));
  EXPECT_EQ(loop_runs(70, {0}), (std::vector<int>{0, 30, 60}));
  EXPECT_EQ(loop_runs(70, {5, 6, 40}), (std::vector<int>{0, 5, 6, 36, 40}));
}

// Conflicts alone leave the phase Idle, since they were settled by this pass. Only paths in `left`
// or a nonzero `locked` count mean that a later pass has work to take up again.
TEST(PhaseAfter, WaitingWhenThePassLeftAnythingForTheNextOne) {
  EXPECT_EQ(phase_after(PassSummary{}), SyncPhase::Idle);
  EXPECT_EQ(phase_after(PassSummary{.conflicts = {"c"}, .downloaded = 3}), SyncPhase::Idle);
  EXPECT_EQ(phase_after(PassSummary{.left = {"/F/a.txt"}}), SyncPhase::Waiting);
  EXPECT_EQ(phase_after(PassSummary{.locked = 1}), SyncPhase::Waiting);
}

// Gives each test a state that passes the start checks: an account, a local folder and a zone. The
// passes are fakes handed to run_sync_with, so what is exercised is the claim, the statuses and
// the alerts around them, not a transfer.
class RunTest : public ::testing::Test {
protected:
  void SetUp() override {
    config::Settings settings;
    settings.syncRoot = dir.path() / "Lodera";
    settings.syncZone = "/Famille";
    settings.deviceName = "Poste";
    auto client = webdav::build_dav_client("http://127.0.0.1:9", "marie", "jeton");
    ASSERT_TRUE(client);
    auto db = state::open_state_db(dir.path() / "state.db");
    ASSERT_TRUE(db);
    state = std::make_shared<AppState>(settings, std::move(*client), state::StateDb(std::move(*db)));
    app.manage(state);
  }

  // Keeps the order of emission. The payloads are ordered JSON, so a test may compare a whole
  // dump, key order included.
  std::vector<nlohmann::ordered_json> statuses() {
    std::vector<nlohmann::ordered_json> out;
    for (auto& event : app.events())
      if (event.name == "sync:status") out.push_back(event.payload);
    return out;
  }

  // `dir` must be declared before `app`, whose initializer reads its path; members are built in
  // declaration order and destroyed in reverse.
  testing::TempDir dir;
  testing::HeadlessApp app{dir.path()};
  std::shared_ptr<AppState> state;
};

// The flag is set as if another run were at work. The disabled check has to come before the claim,
// otherwise these calls would return silently and the page would not learn that sync is off.
TEST_F(RunTest, WithoutAccountFolderOrZoneOnlyPublishesDisabledEvenWhileAnotherRunHoldsTheFlag) {
  state->status.lock()->lastSync = 1234;
  state->running = true;
  // Nothing is put back between rounds, so what is missing adds up: the client, then the folder
  // too, then the zone too. Each round must publish one status of its own, and lastSync is carried
  // along unchanged.
  for (int missing = 0; missing < 3; ++missing) {
    if (missing == 0) state->dav_client.lock()->reset();
    if (missing == 1) state->settings.lock()->syncRoot.reset();
    if (missing == 2) state->settings.lock()->syncZone.reset();
    bool passed = false;
    run_sync_with(app, [&](SyncContext&) -> Result<PassSummary> {
      passed = true;
      return PassSummary{};
    });
    EXPECT_FALSE(passed);
  }
  EXPECT_TRUE(state->running.load()) << "the disabled check does not touch the flag";
  auto seen = statuses();
  ASSERT_EQ(seen.size(), 3u);
  for (auto& status : seen) EXPECT_EQ(status.dump(), R"({"phase":"disabled","message":null,"lastSync":1234})");
}

// The run that loses the claim must leave the flag set, because it belongs to the run that took
// it. Clearing it here would let a third run start beside the first.
TEST_F(RunTest, ARunThatFindsTheFlagTakenChangesNothing) {
  state->running = true;
  bool passed = false;
  run_sync_with(app, [&](SyncContext&) -> Result<PassSummary> {
    passed = true;
    return PassSummary{};
  });
  EXPECT_FALSE(passed);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(state->running.load());
  // Losing the claim is not an error for the command either: it still returns a value.
  EXPECT_TRUE(sync_now(app).has_value()) << "sync_now answers null at once";
  EXPECT_FALSE(passed);
}

TEST_F(RunTest, ASuccessfulPassPublishesSyncingThenItsSummaryAndReleasesTheFlag) {
  state->status.lock()->lastSync = 5;
  // Filled from inside the pass, then compared with the settings made in SetUp once the run is
  // over.
  SyncContext seen_context;
  bool held_during_pass = false;
  run_sync_with(app, [&](SyncContext& context) -> Result<PassSummary> {
    held_during_pass = state->running.load();
    seen_context.root = context.root;
    seen_context.zone = context.zone;
    seen_context.owner = context.owner;
    seen_context.device_name = context.device_name;
    return PassSummary{.conflicts = {"a (conflit Poste 2026-01-01 10h00).txt"}, .uploaded = 2};
  });
  EXPECT_TRUE(held_during_pass);
  EXPECT_FALSE(state->running.load());
  EXPECT_EQ(seen_context.root, dir.path() / "Lodera");
  EXPECT_EQ(seen_context.zone, "/Famille");
  EXPECT_EQ(seen_context.device_name, "Poste");
  // The owner is made of the account, the server, the zone and a fingerprint of the token, so the
  // token itself does not appear in it.
  EXPECT_EQ(seen_context.owner, (Owner{"marie", "http://127.0.0.1:9", "/Famille", fingerprint("jeton")}));

  auto seen = statuses();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dump(), R"({"phase":"syncing","message":null,"lastSync":5})");
  EXPECT_EQ(seen[1]["phase"], "idle");
  EXPECT_EQ(seen[1]["message"], "2 fichiers envoyés · 1 conflit");
  // The clock is read again after the run, hence a tolerance of five seconds instead of equality.
  EXPECT_NEAR(seen[1]["lastSync"].get<double>(), static_cast<double>(now_unix_secs()), 5.0);
  ASSERT_EQ(app.notifier_fake.shown.size(), 1u) << "the conflicts notification";
}

TEST_F(RunTest, AFailedPassKeepsLastSyncLogsAWarningAndNotifiesOnlyWhenAllowed) {
  for (bool notifications : {true, false}) {
    // What was shown and the alert state are both emptied between rounds, so the silence of the
    // second round comes from the setting and not from something the first round left behind.
    app.notifier_fake.shown.clear();
    *state->alerts.lock() = AlertState{};
    state->settings.lock()->notifications = notifications;
    state->status.lock()->lastSync = 77;
    testing::LogCapture log;
    run_sync_with(app, [](SyncContext&) -> Result<PassSummary> { return fail(AppError::unauthorized()); });
    auto status = sync_status_snapshot(*state);
    EXPECT_EQ(status.phase, SyncPhase::Error);
    EXPECT_EQ(status.message, "Identifiants refusés. Le jeton a peut-être été révoqué.");
    // lastSync tells when a pass last succeeded, so a failure leaves 77 in place. The warning is
    // logged in both rounds; the setting governs the notification only.
    EXPECT_EQ(status.lastSync, 77);
    EXPECT_EQ(log.matching("[WARN] passe de synchronisation en échec : Identifiants refusés.").size(), 1u);
    EXPECT_EQ(app.notifier_fake.shown.size(), notifications ? 1u : 0u);
    EXPECT_FALSE(state->running.load());
  }
}

TEST_F(RunTest, APassThatThrowsEndsInTheErrorPhaseAndTheNextRunGoesOn) {
  // An exception must not leave "syncing" on the page for ever nor end the loop's task.
  state->status.lock()->lastSync = 9;
  run_sync_with(app, [](SyncContext&) -> Result<PassSummary> { throw std::runtime_error("disque plein"); });
  auto status = sync_status_snapshot(*state);
  EXPECT_EQ(status.phase, SyncPhase::Error);
  EXPECT_EQ(status.lastSync, 9);
  ASSERT_TRUE(status.message);
  // The text of the exception reaches the user's message, so the cause can be read from the page.
  EXPECT_NE(status.message->find("disque plein"), std::string::npos) << *status.message;
  EXPECT_FALSE(state->running.load());
  // A second run proves that the claim was released after the throw: with the flag still held,
  // `passed` would stay false.
  bool passed = false;
  run_sync_with(app, [&](SyncContext&) -> Result<PassSummary> {
    passed = true;
    return PassSummary{};
  });
  EXPECT_TRUE(passed);
  EXPECT_EQ(sync_status_snapshot(*state).phase, SyncPhase::Idle);
}

// A listener of the final status (the page asking for another run) must find the flag
// free, and nobody may see "syncing" while another run could still claim it.
TEST_F(RunTest, TheFlagIsHeldWhileSyncingIsPublishedAndFreeWhenTheFinalStatusIs) {
  std::vector<std::pair<std::string, bool>> seen;
  // The hook reads the flag at the very moment of each emission; looking after the run would show
  // only its final value and hide the order of the two steps.
  app.on_emit = [&](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name == "sync:status") seen.emplace_back(payload["phase"].get<std::string>(), state->running.load());
  };
  using Seen = std::vector<std::pair<std::string, bool>>;
  run_sync_with(app, [](SyncContext&) -> Result<PassSummary> { return PassSummary{}; });
  EXPECT_EQ(seen, (Seen{{"syncing", true}, {"idle", false}}));
  seen.clear();
  run_sync_with(app, [](SyncContext&) -> Result<PassSummary> { return fail(AppError::unauthorized()); });
  EXPECT_EQ(seen, (Seen{{"syncing", true}, {"error", false}}));
}

// Whoever starts the run (the command's caller, another thread, a task of the run
// time as the loop and the resync), the pass runs on one long-lived thread of its own,
// so the memory a pass frees is reused by the next instead of kept by each thread.
TEST_F(RunTest, EveryPassRunsOnTheSameThreadOfItsOwn) {
  // These vectors need no lock: run_sync_with returns after its pass has ended, `other` is joined,
  // and the task's id comes back through the promise, so no two threads touch them at once.
  std::vector<std::thread::id> callers, passes;
  PassFunction record = [&](SyncContext&) -> Result<PassSummary> {
    passes.push_back(std::this_thread::get_id());
    return PassSummary{};
  };
  run_sync_with(app, record);
  callers.push_back(std::this_thread::get_id());
  std::thread other([&] {
    run_sync_with(app, record);
    callers.push_back(std::this_thread::get_id());
  });
  other.join();
  std::promise<std::thread::id> task_caller;
  app.spawn([&] {
    run_sync_with(app, record);
    task_caller.set_value(std::this_thread::get_id());
  });
  callers.push_back(task_caller.get_future().get());
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[1], passes[0]);
  EXPECT_EQ(passes[2], passes[0]);
  // The pass's thread must also differ from the three callers; equality among the passes alone
  // would not show that.
  for (auto caller : callers) EXPECT_NE(caller, passes[0]);
  EXPECT_EQ(sync_status_snapshot(*state).phase, SyncPhase::Idle);
}

TEST_F(RunTest, RunsNeverOverlap) {
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> passes{0};
  PassFunction slow = [&](SyncContext&) -> Result<PassSummary> {
    // Only the first pass goes through the promises. A promise can be set once and its future
    // taken once, so a later pass entering here would throw.
    if (passes.fetch_add(1) == 0) {
      entered.set_value();
      release.get_future().wait();
    }
    return PassSummary{};
  };
  std::thread first([&] { run_sync_with(app, slow); });
  // Waits until the first pass is inside, so the flag is certainly held when the second run tries.
  entered.get_future().wait();
  // This call must return without waiting for the flag: `release` is set only below, so a run that
  // queued here would hang the test.
  run_sync_with(app, slow);
  EXPECT_EQ(passes.load(), 1);
  release.set_value();
  first.join();
  // Still 1 after the first run has ended: the refused run was dropped, not put off.
  EXPECT_EQ(passes.load(), 1);
  run_sync_with(app, slow);
  EXPECT_EQ(passes.load(), 2) << "the flag was released";
}

// A path the runs leave again and again is named once, in the activity and the log, at
// its third run in a row; one that goes through starts its count afresh, and a failed
// run neither counts nor forgets.
TEST_F(RunTest, APathLeftThreeRunsInARowIsNamedOnceUntilItGoesThrough) {
  testing::LogCapture log;
  const std::string a = "/Famille/a.txt", b = "/Famille/b.txt";
  struct Run {
    std::optional<std::vector<std::string>> left; // none: the pass fails
    std::vector<std::string> named;               // the paths named by this run
  };
  // Counts of runs in a row go: a1; a2 b1; failure, unchanged; b2 a3, so a is named; a4 b3, so b
  // is named; a5, not named again; the empty list clears a; then a1, a2, a3, and a is named a
  // second time. The order within a list does not matter, only whether the path is in it.
  const std::vector<Run> runs{
      {std::vector{a}, {}},
      {std::vector{a, b}, {}},
      {std::nullopt, {}},
      {std::vector{b, a}, {a}},
      {std::vector{a, b}, {b}},
      {std::vector{a}, {}},
      {std::vector<std::string>{}, {}},
      {std::vector{a}, {}},
      {std::vector{a}, {}},
      {std::vector{a}, {a}},
  };
  // The app's events and the captured log both grow over the whole test, so this total of names
  // already seen separates the new ones from the old.
  std::size_t named_before = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const Run& run = runs[i];
    run_sync_with(app, [&](SyncContext&) -> Result<PassSummary> {
      if (!run.left) return fail(AppError::network("coupure"));
      return PassSummary{.left = *run.left};
    });
    std::vector<std::string> named;
    std::size_t seen = 0;
    // `seen` advances only on waiting activities, because the two tests before it short-circuit.
    // It therefore counts names, not events.
    for (auto& event : app.events())
      if (event.name == "sync:activity" && event.payload["kind"] == "waiting" && seen++ >= named_before)
        named.push_back(event.payload["path"].get<std::string>());
    named_before += named.size();
    EXPECT_EQ(named, run.named);
    EXPECT_EQ(log.matching(" : toujours en attente après 3 passes de suite").size(), named_before);
    for (const auto& path : run.named)
      EXPECT_FALSE(log.matching("[WARN] " + path + " : toujours en attente après 3 passes de suite").empty());
    const SyncStatus status = sync_status_snapshot(*state);
    if (!run.left) {
      EXPECT_EQ(status.phase, SyncPhase::Error);
    } else if (run.left->empty()) {
      EXPECT_EQ(status.phase, SyncPhase::Idle);
      EXPECT_EQ(status.message, "À jour");
    } else {
      EXPECT_EQ(status.phase, SyncPhase::Waiting);
      EXPECT_EQ(status.message, fmt::format("{} {}", run.left->size(),
                                            run.left->size() == 1 ? "fichier en attente" : "fichiers en attente"));
    }
  }
  // Position 1 is just after the opening brace, so `phase` is also the first key of the payload.
  EXPECT_EQ(statuses().back().dump().find(R"("phase":"waiting")"), 1u) << "the page gets the phase by its name";
}

} // namespace
} // namespace lodera::sync
