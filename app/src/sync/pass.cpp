#include "sync/pass.hpp"

#include <random>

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
  std::vector<std::string> unlisted, asides;
  auto remote = walk_remote(context, &unlisted, &asides);
  if (!remote) return fail(remote.error());
  const std::vector<std::string> restored = restore_asides(context, *remote, asides);
  if (auto root = check_root(context); !root) return fail(root.error());
  auto rows = read_rows(context);
  if (!rows) return fail(rows.error());
  std::vector<LeftoverFile> leftovers;
  auto local = scan_local(context, !rows->empty(), rows->size(), &leftovers);
  if (!local) return fail(root_error_or(context, local.error()));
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
