#include "sync/pass.hpp"

#include "sync/execute.hpp"
#include "sync/observe.hpp"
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
  return context;
}

Result<PassSummary> sync_pass(SyncContext& context) {
  // A context built field by field gets the real sides.
  if (!context.remote) context.remote = std::make_shared<webdav::DavRemoteStore>(context.client);
  if (!context.local) context.local = std::make_shared<PosixFs>();

  if (auto marked = marker_step(context); !marked) return fail(marked.error());
  auto remote = walk_remote(context);
  if (!remote) return fail(remote.error());
  if (auto root = check_root(context); !root) return fail(root.error());
  auto local = scan_local(context);
  if (!local) return fail(local.error());
  auto rows = read_rows(context);
  if (!rows) return fail(rows.error());
  PassPlan plan = make_plan(*remote, *local, *rows);
  return execute_plan(context, plan, Observed{*remote, *local});
}

} // namespace lodera::sync
