#include "sync/pass.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "sync/aside.hpp"
#include "sync/execute.hpp"
#include "sync/observe.hpp"
#include "sync/part_files.hpp"
#include "sync/plan.hpp"

namespace lodera::sync {

SyncContext make_sync_context(webdav::DavClient client, std::filesystem::path root, std::string zone,
                              std::string device_name, Owner owner, state::StateDb db,
                              std::shared_ptr<SyncEvents> events) {
  SyncContext context{std::move(client),      std::move(root),  std::move(zone),
                      std::move(device_name), std::move(owner), std::move(db),
                      std::move(events),      nullptr,          nullptr};
  context.remote = std::make_shared<webdav::DavRemoteStore>(context.client);
  context.local = std::make_shared<PosixFs>();
  // Syncs wait on the disk, not on the processor: a few at once let the file system
  // commit them together.
  context.settling.workers = 4;
  return context;
}

namespace {

// What the pass reads of its own side: the rows, then the folder as it is now.
struct OwnSide {
  std::optional<Result<RowMap>> rows;
  std::optional<Result<LocalScan>> local;
  std::vector<LeftoverFile> leftovers;

  void read(SyncContext& context) {
    try {
      rows = read_rows(context);
      if (!*rows) return;
      local = scan_local(context, !(*rows)->empty(), (*rows)->size(), &leftovers);
    } catch (const std::exception& e) {
      failed(fmt::format("passe interrompue : {}", e.what()));
    } catch (...) {
      failed("passe interrompue");
    }
  }

private:
  // What a thrown error becomes: the failure of the step that threw.
  void failed(std::string message) {
    if (rows && *rows)
      local = fail(AppError::other(std::move(message)));
    else
      rows = fail(AppError::other(std::move(message)));
  }
};

// The reading handed to the thread beside the pass.
struct Beside {
  std::atomic<bool> claimed = false;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
};

} // namespace

Result<PassSummary> sync_pass(SyncContext& context) {
  // A context built field by field gets the real sides.
  if (!context.remote) context.remote = std::make_shared<webdav::DavRemoteStore>(context.client);
  if (!context.local) context.local = std::make_shared<PosixFs>();

  context.root_identity.reset();
  context.known_folders.clear();
  // The folder the pass anchors its writes at is held open only while the pass runs: a
  // stick can be unmounted between runs.
  struct Unanchor {
    LocalFs& local;
    ~Unanchor() { (void)local.anchor({}); }
  } unanchor{*context.local};
  if (auto marked = marker_step(context); !marked) return fail(marked.error());
  // The rows and the scan of the folder need nothing of the vault: when the pass has a
  // thread beside it, they are read there while the vault is listed, which is mostly a
  // wait on the network. Nothing is written before both are done and checked.
  OwnSide own;
  auto beside = std::make_shared<Beside>();
  if (context.beside) {
    try {
      context.beside([beside, &own, &context] {
        if (!beside->claimed.exchange(true)) own.read(context);
        beside->done.set_value();
      });
    } catch (const std::exception&) {
      // Read on the pass's thread below.
    }
  }
  // Whoever claims the reading does it: the pass itself when the thread beside has not
  // begun by the end of the listing (busy, or gone), else the pass waits for it, on
  // every way out.
  bool settled = false;
  struct Join {
    Beside& beside;
    bool& settled;
    ~Join() {
      if (!settled && beside.claimed.exchange(true)) beside.finished.wait();
    }
  } join{*beside, settled};
  std::vector<std::string> unlisted, asides;
  auto remote = walk_remote(context, &unlisted, &asides);
  const bool read_here = !beside->claimed.exchange(true);
  if (!read_here) beside->finished.wait();
  settled = true;
  if (!remote) return fail(remote.error());
  const std::vector<std::string> restored = restore_asides(context, *remote, asides);
  if (auto root = check_root(context); !root) return fail(root.error());
  if (read_here) own.read(context);
  Result<RowMap>& rows = *own.rows;
  if (!rows) return fail(rows.error());
  Result<LocalScan>& local = *own.local;
  if (!local) return fail(root_error_or(context, local.error()));
  std::vector<LeftoverFile>& leftovers = own.leftovers;
  // The zone may take minutes to list: the folder scanned must still be the one whose
  // marker was checked, or an unplugged drive would read as every file deleted.
  if (auto still = check_after_scan(context, !rows->empty()); !still) return fail(still.error());
  // Before any download of this pass: every part file there is an earlier pass's.
  settle_leftovers(context, leftovers, *local);
  leave_out_below(unlisted, *remote, *local, *rows);
  leave_out(restored, *remote, *local, *rows);
  PassPlan plan = make_plan(*remote, *local, *rows, context.plan_seed ? *context.plan_seed : std::random_device{}());
  // The executor reads only the listing and the scan.
  *rows = RowMap();
  if (auto root = check_root(context); !root) return fail(root.error());
  auto done = execute_plan(context, plan, Observed{*remote, *local});
  if (!done) return fail(root_error_or(context, done.error()));
  return done;
}

} // namespace lodera::sync
