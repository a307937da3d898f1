#pragma once
// One reconciliation pass between the synchronised folder, the remote zone and the rows
// of the state database: observe both sides, plan, then carry the plan out. The sync
// run builds a `SyncContext`, performs one pass, and turns what it answers into the
// status, the summary text and the notifications.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/local_fs.hpp"
#include "state/state_db.hpp"
#include "sync/events.hpp"
#include "sync/owner.hpp"
#include "webdav/client.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {

// What the run lends the pass for its whole duration; the pass changes nothing in it.
struct SyncContext {
  webdav::DavClient client;   // a copy of the active space's client
  std::filesystem::path root; // the synchronised folder
  std::string zone;           // the remote zone, a "/"-separated path
  std::string device_name;    // used in the names of conflict copies
  Owner owner;                // who this run claims the folder for
  state::StateDb db;          // a clone of the active space's database handle
  std::shared_ptr<SyncEvents> events;
  // The two sides the pass works on. Left empty, the pass uses the vault through
  // `client` and the real file system; tests put an in-memory store or a faulty file
  // system here.
  std::shared_ptr<webdav::RemoteStore> remote;
  std::shared_ptr<LocalFs> local;
  std::optional<std::uint64_t> plan_seed; // the order of file actions; empty draws one

  // How downloads settle (sync/settle.hpp): threads that sync the part files and folders
  // while the next transfers go on (0: each sync on the pass's own thread, at its step),
  // and how many files, or how long, wait before their names and rows are written.
  // `start_thread` starts one of those threads; it throws as std::thread does when the
  // system has none to give, and the work then goes on without that thread.
  struct Settling {
    using ThreadStart = std::function<std::thread(std::function<void()>)>;
    unsigned workers = 0;
    std::size_t batch_files = 100;
    std::chrono::milliseconds batch_age{250};
    ThreadStart start_thread = [](std::function<void()> body) { return std::thread(std::move(body)); };
  };
  Settling settling;

  // Runs work on a thread beside the pass, kept across passes (so what that work
  // allocates stays in one allocator arena, reused by the next pass): the pass reads its
  // rows and scans the folder there while it lists the vault. Empty: both after the
  // listing, on the pass's thread. The work may be dropped unrun (the pass then reads
  // them itself).
  std::function<void(std::function<void()>)> beside;

  // What this pass learnt of the local folders; cleared when a pass starts. A folder is
  // made once a pass, and a folder seen to be no link is not looked at again. The vault
  // paths whose names the disk refused are named once a pass.
  struct KnownFolders {
    std::unordered_set<std::string> made;
    std::unordered_set<std::string> no_link;
    std::unordered_set<std::string> unholdable;
    void clear() {
      made.clear();
      no_link.clear();
      unholdable.clear();
    }
  };
  KnownFolders known_folders;

  // Which folder the pass found at `root` when it checked the marker (the entry itself
  // and what it leads to). Taken by the pass; every later look at the root compares it,
  // so a drive unplugged meanwhile (an empty mount point in its place) is never read as
  // an emptied folder nor written into.
  struct RootIdentity {
    std::uint64_t device = 0, inode = 0;
    std::uint64_t target_device = 0, target_inode = 0;
    bool operator==(const RootIdentity&) const = default;
  };
  std::optional<RootIdentity> root_identity;
};

// A context over the real sides: the vault through a copy of `client` and the file
// system through POSIX calls. The run builds its context with this.
SyncContext make_sync_context(webdav::DavClient client, std::filesystem::path root, std::string zone,
                              std::string device_name, Owner owner, state::StateDb db,
                              std::shared_ptr<SyncEvents> events);

// What a pass that reached its end answers; every counter starts at 0.
struct PassSummary {
  std::vector<std::string> conflicts; // names of the conflict copies, in the order made
  std::uint64_t downloaded = 0;       // conflicts included
  std::uint64_t uploaded = 0;
  std::uint64_t moved = 0;
  std::uint64_t removed = 0;
  std::uint64_t pushed = 0;
  std::uint64_t locked = 0;
  // Paths left for the next pass, each once, in the order left (those refused as
  // `Locked` are counted in `locked` instead).
  std::vector<std::string> left;

  bool operator==(const PassSummary&) const = default;
};

// One whole pass. Blocking: call it from a task, never while holding a lock of
// `AppState`. The run holds `running` around it.
Result<PassSummary> sync_pass(SyncContext& context);

} // namespace lodera::sync
