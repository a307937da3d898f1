#include "commands/mirror_download.hpp"

#include <ctime>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "composition/app_state.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "files/download.hpp"
#include "files/paths.hpp"
#include "state/state_db.hpp"
#include "sync/conflict_names.hpp"
#include "sync/execute.hpp"
#include "sync/local_version.hpp"
#include "sync/part_files.hpp"
#include "sync/plan.hpp"
#include "webdav/client.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::commands {
namespace {

namespace fs = std::filesystem;

// What the command started from: the mirror (folder, zone, database) and, when the
// download is of the remote file the destination mirrors, that file's row.
struct Start {
  fs::path root;
  std::string zone;
  state::StateDb db;
  std::string key;       // the remote path of the destination's name
  bool mirrored = false; // the download is of that very remote path
  std::optional<state::EntryRow> row;
};

// The version the download brought: its length, and its time as the answer gave it.
struct Fetched {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
};

enum class Verdict { Replace, Create, Beside, Drop };

// The file the row describes, as the scan sees files; none for a row with no local side.
std::optional<sync::LocalEntry> local_side(const state::EntryRow& row) {
  auto size = sync::unsigned_size(row.local_size);
  if (row.is_dir || !size || !row.local_mtime) return std::nullopt;
  return sync::LocalEntry{*size, *row.local_mtime, false};
}

bool is_described_by(const FsResult<FileInfo>& file, const state::EntryRow& row) {
  auto side = local_side(row);
  return file && side && sync::still_as_seen(*file, *side);
}

bool absent(const FsResult<FileInfo>& file) { return !file && file.error() == std::errc::no_such_file_or_directory; }

// A later time, or the same second with the same length: with whole seconds, two
// versions of one second and one length cannot be told apart, and any other pair of the
// same second might be either way round.
bool at_least_as_new(const state::EntryRow& row, const Fetched& fetched) {
  if (row.is_dir || !row.remote_mtime || !fetched.mtime) return false;
  if (*row.remote_mtime != *fetched.mtime) return *row.remote_mtime > *fetched.mtime;
  return sync::unsigned_size(row.remote_size) == fetched.size;
}

// `row`: the row now, when the mirror still is the one the command started in.
Verdict judge(const Start& start, const std::optional<std::optional<state::EntryRow>>& row,
              const FsResult<FileInfo>& file, const fs::path& destination, const Fetched& fetched) {
  // Not the mirrored copy's own remote file, or a folder that is no longer the mirror:
  // the name is taken only when free.
  if (!start.mirrored || !row) return absent(file) ? Verdict::Create : Verdict::Beside;
  if (*row == start.row) {
    if (absent(file)) return Verdict::Create;
    if (!*row || !is_described_by(file, **row)) return Verdict::Beside;
    return files::writable_by_user(destination) ? Verdict::Replace : Verdict::Beside;
  }
  // A run settled the file meanwhile: what it left already holds this version or a later.
  if (*row && file && file->kind == FileKind::File && at_least_as_new(**row, fetched)) return Verdict::Drop;
  return Verdict::Beside;
}

AppError write_error(const fs::path& file, const std::error_code& error) {
  return AppError::other("écriture de " + file.string() + " : " + system_text(error));
}

enum class Swap { Done, Changed };

// Puts the download in the place of the mirrored copy, which the last look found as the
// row describes it (`seen`). The two swap in one step, so that a save landing between
// that look and the rename is found on the other side afterwards and goes back under its
// name. The old copy waits under a kept name that a pass never takes for a stale part
// file: should the program stop in between, the next pass finds it as a person's file.
Result<Swap> swap_in(files::FetchedFile& fetched, LocalFs& local, const fs::path& destination,
                     const sync::LocalEntry& seen) {
  fetched.take_mode_of(destination);
  const fs::path kept = sync::kept_path_of(destination, fetched.made().inode);
  if (auto moved = fetched.move(local, kept, Replace::No); !moved) return fail(write_error(destination, moved.error()));
  auto exchanged = fetched.move(local, destination, Replace::Exchange);
  if (!exchanged) {
    if (exchanged.error() != std::errc::invalid_argument) return fail(write_error(destination, exchanged.error()));
    // A disk that cannot swap (FUSE, network folders): one more look right before a
    // plain replacement, so that only a save landing in that instant can be replaced.
    if (!sync::unchanged_since_scan(local, destination, seen)) return Swap::Changed;
    if (auto replaced = fetched.move(local, destination, Replace::Yes); !replaced)
      return fail(write_error(destination, replaced.error()));
    fetched.keep();
    return Swap::Done;
  }
  if (auto old = local.lstat(kept); old && sync::still_as_seen(*old, seen)) {
    (void)local.remove_file(kept);
    fetched.keep();
    return Swap::Done;
  }
  // A save came first: back under its name, and the download goes beside it (also when
  // it was saved into in that instant: it is then a person's version too).
  if (auto back = fetched.move(local, kept, Replace::Exchange); !back) {
    // The save waits under the kept name, which the next pass names as a conflict copy.
    fetched.keep();
    return fail(write_error(destination, back.error()));
  }
  return Swap::Changed;
}

// The row a pass writes for its own download: the vault's version as fetched, and the
// file as it was closed (a rename changes neither its length nor its time, and a save
// landing on the name afterwards then differs from the row).
void record(const Start& start, const files::FetchedFile& fetched) {
  const sync::LocalEntry placed = sync::scanned_file(fetched.made());
  state::EntryRow row{
      start.key,   false, sync::signed_size(fetched.bytes()), fetched.last_modified(), sync::signed_size(placed.size),
      placed.mtime};
  if (auto written = state::upsert_entry(start.db, row); !written)
    log::warn(log::target::commands, "{} : ligne d'état non écrite ({}) — reprise à la prochaine passe", start.key,
              written.error().message());
}

struct Placement {
  const Start& start;
  files::FetchedFile& fetched;
  LocalFs& local;
  fs::path destination;
  std::function<std::string(unsigned)> copy_name;
};

Result<MirrorDownloaded> place_beside(Placement& p) {
  auto copy = files::place_beside(p.fetched, p.local, p.destination.parent_path(), p.destination, p.copy_name);
  if (!copy) return fail(copy.error());
  if (auto synced = files::sync_placed(*copy); !synced) return fail(synced.error());
  return MirrorDownloaded{*copy, MirrorPlacing::Beside};
}

// The row's name is on the disk before the row: a row that survived a power cut without
// its rename would make the old copy look like an edit.
Result<MirrorDownloaded> placed(Placement& p, bool recorded, MirrorPlacing how) {
  if (auto synced = files::sync_placed(p.destination); !synced) return fail(synced.error());
  if (recorded) record(p.start, p.fetched);
  return MirrorDownloaded{p.destination, how};
}

// Whether the folder, zone and database are still those the command started with.
bool same_mirror(AppState& state, const Start& start) {
  const config::Settings now = config::settings_snapshot(state.settings);
  return now.syncRoot == start.root && now.syncZone && *now.syncZone == start.zone &&
         state::state_db_handle(state).shared() == start.db.shared();
}

// Runs between two passes: nothing else moves the folder or the rows meanwhile.
Result<MirrorDownloaded> place(AppState& state, Placement& p) {
  std::optional<std::optional<state::EntryRow>> row;
  if (p.start.mirrored && same_mirror(state, p.start)) {
    // A row that cannot be read says nothing: the copy there is then kept.
    if (auto read = state::read_entry(p.start.db, p.start.key)) row = std::move(*read);
  }
  const FsResult<FileInfo> file = p.local.lstat(p.destination);
  const Fetched fetched{p.fetched.bytes(), p.fetched.last_modified()};
  switch (judge(p.start, row, file, p.destination, fetched)) {
  case Verdict::Drop: return MirrorDownloaded{p.destination, MirrorPlacing::Dropped};
  case Verdict::Beside: return place_beside(p);
  case Verdict::Create: {
    auto taken = p.fetched.move(p.local, p.destination, Replace::No);
    if (!taken && taken.error() == std::errc::file_exists) return place_beside(p);
    if (!taken) return fail(write_error(p.destination, taken.error()));
    p.fetched.keep();
    return placed(p, row.has_value(), MirrorPlacing::Created);
  }
  case Verdict::Replace: {
    auto swapped = swap_in(p.fetched, p.local, p.destination, *local_side(**row));
    if (!swapped) return fail(swapped.error());
    if (*swapped == Swap::Changed) return place_beside(p);
    return placed(p, true, MirrorPlacing::Replaced);
  }
  }
  return fail(AppError::other("placement inconnu"));
}

// Runs `step` on the thread the passes run on, between two of them: no pass runs while it
// does, and a run that starts meanwhile waits for it.
Result<MirrorDownloaded> between_passes(AppState& state, std::function<Result<MirrorDownloaded>()> step,
                                        const fs::path& destination) {
  auto task = std::make_shared<std::packaged_task<Result<MirrorDownloaded>()>>(std::move(step));
  std::future<Result<MirrorDownloaded>> outcome = task->get_future();
  state.pass_thread().spawn([task] { (*task)(); });
  try {
    return outcome.get();
  } catch (const std::exception& e) {
    // The program is stopping (its pass thread is gone), or the step threw.
    return fail(AppError::other("écriture de " + destination.string() + " : " + e.what()));
  }
}

Result<Start> read_start(AppState& state, const config::Settings& settings, std::string_view remote) {
  Start start;
  start.root = *settings.syncRoot;
  start.db = state::state_db_handle(state);
  if (!settings.syncZone) return start;
  start.zone = *settings.syncZone;
  start.key = sync::child_key(sync::zone_key(start.zone), files::remote_file_name(remote));
  start.mirrored = webdav::normalize_dav_path(remote) == start.key;
  if (!start.mirrored) return start;
  auto row = state::read_entry(start.db, start.key);
  if (!row) return fail(row.error());
  start.row = std::move(*row);
  return start;
}

// Whether the mirrored copy already is the version the vault lists now.
Result<bool> already_there(const webdav::DavClient& client, std::string_view remote, const Start& start, LocalFs& local,
                           const fs::path& destination) {
  if (!start.row || !start.row->remote_size || !start.row->remote_mtime) return false;
  if (!is_described_by(local.lstat(destination), *start.row)) return false;
  auto listed = webdav::dav_stat(client, remote);
  if (!listed) return fail(listed.error());
  return *listed && !(*listed)->isDir && (*listed)->size == sync::unsigned_size(start.row->remote_size) &&
         (*listed)->lastModified == start.row->remote_mtime;
}

} // namespace

Result<MirrorDownloaded> download_into_mirror(AppState& state, const webdav::DavClient& client, std::string_view remote,
                                              const config::Settings& settings, LocalFs& local) {
  const std::string name(files::remote_file_name(remote));
  const fs::path destination = *settings.syncRoot / name;
  auto start = read_start(state, settings, remote);
  if (!start) return fail(start.error());
  auto unchanged = already_there(client, remote, *start, local, destination);
  if (!unchanged) return fail(unchanged.error());
  if (*unchanged) return MirrorDownloaded{destination, MirrorPlacing::Unchanged};

  auto fetched = files::fetch_file(client, remote, destination);
  if (!fetched) return fail(fetched.error());
  Placement placement{*start, *fetched, local, destination,
                      [name, device = sync::clean_device_name(settings.deviceName),
                       date = sync::conflict_date(std::time(nullptr))](unsigned number) {
                        return sync::conflict_copy_name(name, device, date, number);
                      }};
  return between_passes(
      state, [&state, &placement] { return place(state, placement); }, destination);
}

} // namespace lodera::commands
