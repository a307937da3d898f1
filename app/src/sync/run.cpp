#include "sync/run.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "composition/app_state.hpp"
#include "core/app_handle.hpp"
#include "core/log.hpp"
#include "sync/alerts.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"

namespace lodera::sync {

namespace {

struct Label {
  std::string_view singular;
  std::string_view plural;
};

void append_part(std::string& out, std::uint64_t count, Label label) {
  if (count == 0) return;
  if (!out.empty()) out += " \u00b7 ";
  out += fmt::format("{} {}", count, count == 1 ? label.singular : label.plural);
}

// The start check: an account, a folder and a zone.
bool bound(AppState& state) {
  bool configured = state.settings.with([](const config::Settings& s) { return s.syncRoot && s.syncZone; });
  return configured && state.dav_client.with([](const std::optional<webdav::DavClient>& c) { return c.has_value(); });
}

void publish_disabled(AppHandle& app, AppState& state) {
  SyncStatus status = sync_status_snapshot(state);
  set_sync_status(app, state, SyncStatus{SyncPhase::Disabled, std::nullopt, status.lastSync});
}

SyncContext build_context(AppHandle& app, AppState& state, config::Settings& settings, webdav::DavClient& client) {
  Owner owner{client.username, client.base_url, *settings.syncZone, fingerprint(client.token)};
  SyncContext context =
      make_sync_context(std::move(client), std::move(*settings.syncRoot), std::move(*settings.syncZone),
                        std::move(settings.deviceName), std::move(owner), state::state_db_handle(state),
                        std::make_shared<AppSyncEvents>(app));
  context.beside = [&state](std::function<void()> work) { state.beside_thread().spawn(std::move(work)); };
  return context;
}

// Blocks of 128 KiB and more (the maps' bucket arrays, the path views) are mapped apart
// and unmapped when freed: carved among the small ones, they would leave the arena a
// little larger after every pass. The rest of what a pass used stays in the pass
// thread's arena for the next pass, which needs about as much again: its free top is not
// given back at every free, which made each pass take its memory back from the system
// page by page, about a tenth of a run with nothing to do. Setting the bounds also stops
// glibc from moving them by itself. Process-wide.
void keep_pass_memory() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Gives the pages a pass freed back to the system when the pass was much larger than
// the one before (a first sync of many files, a burst of changes): the program would
// otherwise keep that pass's memory for good. A pass like the last keeps it for the
// next.
void give_back_after_a_large_pass(std::atomic<long>& last_resident) {
  const long now = resident_bytes();
  const long before = last_resident.exchange(now);
  if (now <= before + before / 2 + 16L * 1024 * 1024) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// The pass on the state's pass thread, the caller waiting for it. What the pass throws
// is thrown again here.
Result<PassSummary> pass_on_its_thread(AppState& state, const PassFunction& pass, SyncContext& context) {
  // Owned by the queued work, which may still be returning when the caller goes on.
  auto task = std::make_shared<std::packaged_task<Result<PassSummary>()>>([&state, &pass, &context] {
    // Once the pass has freed its maps, on every way out.
    struct Release {
      std::atomic<long>& last_resident;
      ~Release() { give_back_after_a_large_pass(last_resident); }
    } release{state.pass_resident};
    return pass(context);
  });
  std::future<Result<PassSummary>> outcome = task->get_future();
  keep_pass_memory();
  state.pass_thread().spawn([task] { (*task)(); });
  return outcome.get();
}

} // namespace

std::string summary_text(const PassSummary& summary) {
  std::string out;
  append_part(out, summary.downloaded, {"fichier reçu", "fichiers reçus"});
  append_part(out, summary.uploaded, {"fichier envoyé", "fichiers envoyés"});
  append_part(out, summary.moved, {"fichier renommé", "fichiers renommés"});
  append_part(out, summary.removed + summary.pushed, {"suppression", "suppressions"});
  append_part(out, summary.conflicts.size(), {"conflit", "conflits"});
  append_part(out, summary.locked, {"fichier en cours d'analyse", "fichiers en cours d'analyse"});
  append_part(out, summary.left.size(), {"fichier en attente", "fichiers en attente"});
  return out.empty() ? std::string("À jour") : out;
}

SyncPhase phase_after(const PassSummary& summary) {
  return summary.left.empty() && summary.locked == 0 ? SyncPhase::Idle : SyncPhase::Waiting;
}

void run_sync(AppHandle& app) {
  run_sync_with(app, [](SyncContext& context) { return sync_pass(context); });
}

void run_sync_with(AppHandle& app, const PassFunction& pass) {
  AppState& state = app.state<AppState>();
  // Without an account, a folder or a zone the page learns it even while another run
  // holds `running`.
  if (!bound(state)) {
    publish_disabled(app, state);
    return;
  }
  auto claim = RunningClaim::try_claim(state.running);
  if (!claim) return;
  // The copies the pass works on are taken only now: every change of folder, zone,
  // address or space claims `running` too, so none can land between these copies and
  // the pass, and the rows always belong to the folder and zone the pass sees.
  config::Settings settings = config::settings_snapshot(state.settings);
  std::optional<webdav::DavClient> client = state.dav_client.copy();
  if (!client || !settings.syncRoot || !settings.syncZone) {
    claim->release();
    publish_disabled(app, state);
    return;
  }
  SyncContext context = build_context(app, state, settings, *client);

  set_sync_status(app, state, SyncStatus{SyncPhase::Syncing, std::nullopt, sync_status_snapshot(state).lastSync});
  // A throw inside the pass is a failed pass: the page must not stay on "syncing" and
  // the loop's task must live on.
  Result<PassSummary> outcome = fail(AppError::other("passe interrompue"));
  try {
    outcome = pass_on_its_thread(state, pass, context);
  } catch (const std::exception& e) {
    outcome = fail(AppError::other(fmt::format("passe interrompue : {}", e.what())));
  } catch (...) {
  }

  std::vector<Alert> alerts;
  std::vector<std::string> long_left;
  {
    auto held = state.alerts.lock();
    alerts =
        outcome ? decide_alerts(*held, outcome->conflicts) : decide_alerts(*held, outcome.error(), now_unix_secs());
    if (outcome) long_left = note_left(*held, outcome->left);
  }
  // Each path named once per streak; what held it back each time is in the lines above.
  for (const std::string& path : long_left) {
    log::warn(log::target::sync, "{} : toujours en attente après {} passes de suite", path, WAITING_NAMED_AFTER);
    if (context.events) push_activity(*context.events, ActivityKind::Waiting, path);
  }
  SyncStatus final_status;
  if (outcome) {
    std::string summary = summary_text(*outcome);
    final_status = SyncStatus{phase_after(*outcome), std::move(summary), now_unix_secs()};
  } else {
    std::string message = outcome.error().message();
    log::warn(log::target::sync, "passe de synchronisation en échec : {}", message);
    final_status = SyncStatus{SyncPhase::Error, std::move(message), sync_status_snapshot(state).lastSync};
  }
  claim->release();
  set_sync_status(app, state, final_status);

  bool notify = state.settings.lock()->notifications;
  if (!notify) return;
  for (const Alert& alert : alerts) show_alert(app, alert);
}

void sync_loop_with(AppHandle& app, const LoopSteps& steps) {
  std::uint64_t elapsed = 0;
  for (;;) {
    AppState& state = app.state<AppState>();
    // A folder whose watch was lost (a drive unmounted, then mounted again) is watched
    // again here; its changes then wake the loop as before.
    rearm_watcher(app);
    bool was_pending = state.take_pending();
    // elapsed is 0 only at the very first look: the first run starts with the loop.
    if (was_pending || elapsed >= IDLE_RUN_AFTER_SECS || elapsed == 0) {
      steps.run(app);
      elapsed = 0;
    }
    if (!steps.wait(SYNC_TICK)) return;
    elapsed += static_cast<std::uint64_t>(SYNC_TICK.count());
  }
}

void sync_loop(AppHandle& app) {
  LoopSteps steps{
      .run = [](AppHandle& handle) { run_sync(handle); },
      // Ends the loop only when the application's tasks are being torn down.
      .wait = [&app](std::chrono::seconds tick) { return app.sleep_for(tick); },
  };
  sync_loop_with(app, steps);
}

void spawn_sync_loop(AppHandle& app) {
  app.spawn([&app] { sync_loop(app); });
}

void spawn_resync(AppHandle& app) {
  app.spawn([&app] { run_sync(app); });
}

Result<void> sync_now(AppHandle& app) {
  run_sync(app);
  return {};
}

} // namespace lodera::sync
