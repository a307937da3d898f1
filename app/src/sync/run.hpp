#pragma once
// The sync run: the only way into a reconciliation pass. Three things start runs: the
// background loop (a look every 2 seconds), the one-shot resync after a configuration
// change or a space activation, and the command `sync_now`. Runs never overlap: each
// claims `running`, and one that finds it taken ends at once, changing nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "sync/pass.hpp"

namespace lodera {
class AppHandle;
}

namespace lodera::sync {

// The loop's wait between two looks, and how much waiting brings an idle loop to a run.
inline constexpr std::chrono::seconds SYNC_TICK{2};
inline constexpr std::uint64_t IDLE_RUN_AFTER_SECS = 60;

// The final message of a pass that reached its end: "2 fichiers reçus · 1 conflit", or
// "À jour" when it changed nothing and left nothing for the next pass.
std::string summary_text(const PassSummary& summary);
// The phase a pass that reached its end leaves: `Waiting` when it left files for the
// next pass (refused as `Locked` included), else `Idle`.
SyncPhase phase_after(const PassSummary& summary);

using PassFunction = std::function<Result<PassSummary>(SyncContext&)>;

// One run with the reconciliation pass. Never fails: every failure ends up in the status.
// The pass itself runs on the state's pass thread (`AppState::pass_thread`), the caller
// waiting for it; the memory it freed is then given back to the system. Before it,
// glibc's bound for mapping large blocks apart is held at its default (process-wide).
void run_sync(AppHandle& app);
// The same run with another pass (tests).
void run_sync_with(AppHandle& app, const PassFunction& pass);

// What the background loop does between looks. `wait` sleeps one tick and answers
// whether the loop goes on (the program's own never stops it).
struct LoopSteps {
  std::function<void(AppHandle&)> run;
  std::function<bool(std::chrono::seconds)> wait;
};

// The background loop; never ends. Each look first watches the folder again when its
// watch was lost (`rearm_watcher`), then starts a run when one is due.
void sync_loop(AppHandle& app);
// The loop with its steps given (tests); ends when `wait` answers false.
void sync_loop_with(AppHandle& app, const LoopSteps& steps);

// Starts the loop as a detached task; its first look runs at once.
void spawn_sync_loop(AppHandle& app);
// Starts one run as a detached task; nobody waits for it.
void spawn_resync(AppHandle& app);

// The command: one run inside the command's own task; answers when it is over (at once
// when another run holds `running`).
Result<void> sync_now(AppHandle& app);

} // namespace lodera::sync
