#include "sync/execute.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/aside.hpp"
#include "sync/case_twins.hpp"
#include "sync/conflict_names.hpp"
#include "sync/local_version.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"
#include "sync/settle.hpp"
#include "sync/transfer.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;
using Kind = SyncAction::Kind;

namespace {

std::string parent_key(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

struct Executor {
  SyncContext& context;
  const Observed& observed;
  PassSummary summary;
  std::unordered_set<std::string> left_paths; // those in summary.left
  // The folders above a path left (or refused as locked) this pass: none is removed.
  std::unordered_set<std::string> left_below;
  Settler settler{context, [this](const webdav::DavEntry& entry, Outcome outcome) {
                    if (outcome == Outcome::Deferred) return leave(entry.path);
                    report(ActivityKind::Downloaded, entry.path);
                    ++summary.downloaded;
                  }};

  // Spellings of the scan and of the listing (with what this pass made in the vault),
  // the folders left out on each side because it folds them onto another spelling (or,
  // here, because the disk cannot hold its name), and the paths already named as left
  // for that reason.
  FoldedPaths local_spellings, vault_spellings, fetched_spellings;
  std::unordered_set<std::string> left_out_here, left_out_there;
  std::unordered_set<std::string> named_twins;

  Executor(SyncContext& c, const Observed& o) : context(c), observed(o) {}

  LocalFs& local() { return *context.local; }
  webdav::RemoteStore& remote() { return *context.remote; }

  Result<fs::path> local_path(std::string_view path) { return map_sync_path(context.root, context.zone, path); }

  void report(ActivityKind kind, std::string_view path) {
    if (context.events) push_activity(*context.events, kind, path);
  }

  // The one count of what this pass left for the next: every file action answering
  // `Outcome::Deferred` (file_actions), every download the settler leaves, every vault
  // folder deletion deferred (delete_remote), and the folder steps' own refusals all
  // come here. The run turns it into its status.
  void leave(std::string_view path) {
    if (!left_paths.emplace(path).second) return;
    summary.left.emplace_back(path);
    keep_folders_above(path);
  }

  void keep_folders_above(std::string_view path) {
    for (auto folder = parent_key(path); !folder.empty(); folder = parent_key(folder))
      if (!left_below.insert(folder).second) break;
  }

  // A folder with something left below it this pass stays, counted as left: deleting
  // it would take along what this pass could not settle (a version the If-Match caught,
  // a file held open).
  bool keep_folder(const std::string& path) {
    if (!left_below.contains(path)) return false;
    log::info(log::target::sync, "{} : contenu laissé pendant la passe — dossier gardé, repris à la prochaine passe",
              path);
    leave(path);
    return true;
  }

  const webdav::DavEntry* listed(std::string_view path) const {
    auto it = observed.remote.find(path);
    return it == observed.remote.end() ? nullptr : &it->second;
  }

  std::optional<LocalEntry> seen(std::string_view path) const {
    auto it = observed.local.find(path);
    if (it == observed.local.end()) return std::nullopt;
    return it->second;
  }

  Result<void> record_folders(const PassPlan& plan) {
    std::vector<state::EntryRow> rows;
    rows.reserve(plan.record_folders.size());
    for (const auto& path : plan.record_folders) rows.push_back({.path = path, .is_dir = true});
    return state::upsert_entries(context.db, rows);
  }

  // The folders first, then their parents synced (each once), then their rows in one
  // transaction: a row must never outlive, through a power cut, the folder it records,
  // or the next pass would read the folder as deleted here and delete it in the vault.
  Result<void> create_local(const PassPlan& plan) {
    std::vector<state::EntryRow> rows;
    std::set<fs::path> parents;
    for (const auto& path : plan.create_local) {
      auto target = local_path(path);
      if (!target) return fail(target.error());
      if (!no_link_below_root(context, *target) || below_left_out(left_out_here, path)) {
        leave(path);
        continue;
      }
      auto info = local().lstat(*target);
      if (info && !seen(path) && local_twin(path)) {
        left_out_here.insert(path);
        leave(path);
        continue;
      }
      if (!(info && info->kind == FileKind::Folder)) {
        if (auto root = check_root(context); !root) return fail(root.error()); // never made again
        if (auto made = local().make_folders(*target); !made) {
          if (blocked_by_link(made.error(), *target)) {
            leave(path);
            continue;
          }
          // A name this disk cannot hold: the folder and all it holds stay in the vault.
          if (unholdable_name(context, made.error(), *target, path)) {
            left_out_here.insert(path);
            leave(path);
            continue;
          }
          return fail(AppError::other(fmt::format("création de {} : {}", target->string(), system_text(made.error()))));
        }
        report(ActivityKind::Folder, path);
        if (!local_spellings.filled()) local_spellings.fill(observed.local);
        local_spellings.add(path);
        // make_folders may have made missing folders above it too: theirs are in the
        // plan before it, and synced with their own parents.
        parents.insert(target->parent_path());
      }
      context.known_folders.made.insert(target->native());
      rows.push_back({.path = path, .is_dir = true});
    }
    for (const auto& parent : parents)
      if (auto synced = local().sync_folder(parent); !synced)
        return fail(AppError::other(fmt::format("création de {} : {}", parent.string(), system_text(synced.error()))));
    return state::upsert_entries(context.db, rows);
  }

  Result<void> create_remote(const PassPlan& plan) {
    for (const auto& path : plan.create_remote) {
      auto folded = folded_in_vault(path);
      if (!folded) return fail(folded.error());
      if (*folded) {
        left_out_there.insert(path);
        leave(path);
        continue;
      }
      vault_spellings.add(path);
      auto made = remote().make_folder(path);
      if (!made && made.error().kind() != ErrorKind::AlreadyExists) return made;
      report(ActivityKind::Folder, path);
      if (auto done = state::record_path_state(context.db, path); !done) return done;
    }
    return {};
  }

  Result<void> file_actions(const PassPlan& plan) {
    for (const auto& entry : plan.file_actions) {
      auto ready = settler.before_transfer(transfer_size(entry));
      Result<Outcome> done = ready ? file_action(entry) : fail(ready.error());
      if (done) {
        if (*done == Outcome::Deferred) leave(entry.path);
        continue;
      }
      if (done.error().kind() != ErrorKind::Locked) {
        // The files that came down before the failure still take their names and rows.
        (void)settler.finish();
        return fail(done.error());
      }
      log::info(log::target::sync, "{} : en cours d'analyse par le drive — repris à la prochaine passe", entry.path);
      ++summary.locked;
      keep_folders_above(entry.path);
    }
    return settler.finish();
  }

  // The length a file action brings down, when it brings one.
  std::optional<std::uint64_t> transfer_size(const FileAction& entry) const {
    if (entry.action.kind != Kind::Download && entry.action.kind != Kind::Conflict) return std::nullopt;
    const auto* listing = listed(entry.path);
    return listing ? listing->size : std::nullopt;
  }

  // Brings the file down into its part file; the settler gives it its name and row, and
  // tells whether it went through (Done here means handed over).
  Result<Outcome> download(const std::string& path) {
    auto target = local_path(path);
    if (!target) return fail(target.error());
    if (!no_link_below_root(context, *target)) return Outcome::Deferred;
    // The file replaced keeps its protection (a read-only document stays read-only).
    std::optional<unsigned> mode;
    auto before = local().lstat(*target);
    if (before && before->kind == FileKind::File) mode = before->mode;
    const auto& entry = observed.remote.at(path);
    if (below_left_out(left_out_here, path)) return Outcome::Deferred;
    if (before && !seen(path) && local_twin(path)) return Outcome::Deferred;
    // Two spellings never come down in one pass: on a disk that ignores case they would
    // share one name. The second waits for the next pass, which sees where the first went.
    if (auto other = fetched_spellings.twin(path)) {
      log::info(log::target::sync, "{} : même nom que {} à la casse près — repris à la prochaine passe", path, *other);
      return Outcome::Deferred;
    }
    fetched_spellings.add(path);
    fs::path part = part_path_of(*target);
    auto fetched = fetch_part(context, entry, part, mode, settler.background());
    if (!fetched) return fail(fetched.error());
    if (!*fetched) return Outcome::Deferred;
    if (auto added = settler.add(entry, std::move(*target), seen(path), std::move(part), std::move(**fetched)); !added)
      return fail(added.error());
    return Outcome::Done;
  }

  Result<Outcome> file_action(const FileAction& entry) {
    const std::string& path = entry.path;
    switch (entry.action.kind) {
    case Kind::Download: return download(path);
    case Kind::Upload: {
      const auto* listing = listed(path);
      if (!listing) {
        auto folded = folded_in_vault(path);
        if (!folded) return fail(folded.error());
        if (*folded) return Outcome::Deferred;
      }
      // Counted once its row is written, which may wait for the settler's next sync.
      auto outcome = sync_upload(context, path, listing, &settler, [this, path] {
        report(ActivityKind::Uploaded, path);
        ++summary.uploaded;
      });
      if (!outcome) return fail(outcome.error());
      if (*outcome == Outcome::Done && !listing) vault_spellings.add(path);
      return *outcome;
    }
    case Kind::DeleteLocal: return delete_local(path);
    case Kind::DeleteRemote: return delete_remote_file(path);
    case Kind::Move: return move(entry.action.from, path);
    case Kind::Conflict: return conflict(path);
    }
    return Outcome::Deferred;
  }

  // Whether the name of `path`, which the scan did not see although the disk answers for
  // it, is another spelling's on a disk that ignores case: that file must never be
  // replaced by this one, which stays in the vault (named once).
  bool local_twin(const std::string& path) {
    if (!local_spellings.filled()) local_spellings.fill(observed.local);
    auto twin = local_spellings.twin(path);
    if (!twin) return false;
    name_twin(path, fmt::format("{} : ce disque ne distingue pas les majuscules des minuscules et {} y porte déjà "
                                "ce nom — laissé dans le drive, repris à la prochaine passe",
                                path, *twin));
    return true;
  }

  static bool below_left_out(const std::unordered_set<std::string>& left_out, std::string_view path) {
    if (left_out.empty()) return false;
    for (auto folder = parent_key(path); !folder.empty(); folder = parent_key(folder))
      if (left_out.contains(folder)) return true;
    return false;
  }

  // One line a pass for a path left because another spelling holds its name.
  void name_twin(std::string_view path, std::string_view line) {
    if (named_twins.emplace(path).second) log::warn(log::target::sync, "{}", line);
  }

  // Whether a path the listing shows free must stay local: it lies in a folder left out,
  // or another spelling of it is in the vault (listed, or made by this pass) and the
  // vault answers for this spelling too, as one that ignores case does. Such a vault may
  // also ignore "If-None-Match: *", so its answer to the write is not trusted for this.
  Result<bool> folded_in_vault(const std::string& path) {
    if (below_left_out(left_out_there, path)) return true;
    if (!vault_spellings.filled()) vault_spellings.fill(observed.remote);
    auto twin = vault_spellings.twin(path);
    if (!twin) return false;
    // A vault that tells the spellings apart has nothing under this one.
    auto there = remote().stat(path);
    if (!there) {
      if (there.error().kind() == ErrorKind::NotFound) return false;
      return fail(there.error());
    }
    if (!*there) return false;
    name_twin(path, fmt::format("{} : le drive ne distingue pas les majuscules des minuscules et {} y porte déjà ce "
                                "nom — laissé dans le dossier, repris à la prochaine passe",
                                path, *twin));
    return true;
  }

  Result<Outcome> delete_local(const std::string& path) {
    auto target = local_path(path);
    if (!target) return fail(target.error());
    if (!no_link_below_root(local(), context.root, target->parent_path())) return Outcome::Deferred;
    // The user may have saved the file again since the scan: then it is no longer the
    // copy the vault dropped, and the next pass will send it up instead.
    auto now = local().lstat(*target);
    auto was = seen(path);
    if (!now || !was || !still_as_seen(*now, *was)) {
      log::info(log::target::sync, "{} : modifié pendant la passe — repris à la prochaine passe", path);
      return Outcome::Deferred;
    }
    if (auto root = check_root(context); !root) return fail(root.error());
    // Moved aside first and looked at there: a save landing between the look above and
    // the removal is found and put back instead of being deleted.
    auto removal_error = [&](const std::error_code& error) {
      return fail(AppError::other(fmt::format("suppression de {} : {}", target->string(), system_text(error))));
    };
    // The aside name is never taken for a stale part file: should the put-back below
    // fail with the drive pulled out, the next pass still finds this version.
    const fs::path aside = kept_path_of(*target, 0);
    if (auto moved = local().rename(*target, aside, Replace::No); !moved) {
      // Gone already, as the vault wants it; the next pass forgets its row.
      if (moved.error() == std::errc::no_such_file_or_directory) return Outcome::Done;
      if (blocked_by_link(moved.error(), *target)) return Outcome::Deferred;
      return removal_error(moved.error());
    }
    auto old = local().lstat(aside);
    if (!old || !still_as_seen(*old, *was)) {
      log::info(log::target::sync, "{} : modifié pendant la passe — repris à la prochaine passe", path);
      if (auto back = local().rename(aside, *target, Replace::No); back) return Outcome::Deferred;
      // Another file took the name meanwhile (or the folder went away): this version
      // stays beside it as a copy, or waits under the aside name for the next pass.
      if (auto copy = keep_as_copy(context, aside, *target); !copy) return fail(copy.error());
      return Outcome::Deferred;
    }
    if (auto removed = local().remove_file(aside); !removed) return removal_error(removed.error());
    if (auto forgot = state::forget_path(context.db, path); !forgot) return fail(forgot.error());
    report(ActivityKind::Removed, path);
    ++summary.removed;
    return Outcome::Done;
  }

  // The vault's file at `path`, deleted only while it is still the version the listing
  // showed: an edit made there since comes down at the next pass instead.
  Result<Outcome> delete_remote_file(const std::string& path) {
    auto removed = remove_listed(path);
    if (!removed) return fail(removed.error());
    if (!*removed) return Outcome::Deferred;
    if (auto forgot = state::forget_path(context.db, path); !forgot) return fail(forgot.error());
    report(ActivityKind::Pushed, path);
    ++summary.pushed;
    return Outcome::Done;
  }

  Result<Outcome> move(const std::string& from, const std::string& path) {
    auto moved = remote().move(from, path, webdav::Overwrite::No);
    // A vault that ignores case finds the target taken by the file itself: the rename
    // goes through a name of the engine's own. (A folder renamed only in case is not
    // followed there: its files would come back under the vault's spelling.)
    if (!moved && moved.error().kind() == ErrorKind::AlreadyExists && from != path &&
        parent_key(from) == parent_key(path) && same_ignoring_case(from, path)) {
      auto renamed = rename_case_only(context, observed.remote, from, path, tags());
      if (!renamed) return fail(renamed.error());
      if (!*renamed) return Outcome::Deferred;
      moved = Result<void>{};
    }
    if (moved) {
      if (auto forgot = state::forget_path(context.db, from); !forgot) return fail(forgot.error());
      // The row holds the version the listing showed at the source, which the move
      // carried: an edit made there since reads as a change at the next pass. Likewise
      // the local side is what the scan saw, so a save since then is sent.
      FileMeta meta;
      if (auto target = local_path(path); target) {
        auto now = local().lstat(*target);
        auto was = seen(path);
        if (now && was && still_as_seen(*now, *was)) meta = meta_of(*now);
      }
      std::optional<std::int64_t> size;
      std::optional<std::int64_t> mtime;
      if (const auto* source = listed(from)) {
        size = signed_size(source->size);
        mtime = source->lastModified;
      }
      if (auto recorded = state::upsert_entry(context.db, {path, false, size, mtime, meta.size, meta.mtime}); !recorded)
        return fail(recorded.error());
      vault_spellings.add(path);
      report(ActivityKind::Moved, path);
      ++summary.moved;
      return Outcome::Done;
    }
    if (moved.error().kind() == ErrorKind::AlreadyExists) {
      // Someone put a file at the target since the listing (or the vault folds case and
      // sees the source there): nothing is sent over it. The next pass sees both paths.
      log::info(log::target::sync, "MOVE {} → {} refusé : la cible existe — repris à la prochaine passe", from, path);
      return Outcome::Deferred;
    }
    if (moved.error().kind() == ErrorKind::NotFound) {
      // Moved or deleted in the vault since the listing (its folder moved by another
      // computer, say): sending it here would leave the document under two names. The
      // next pass's listing shows where it went.
      log::info(log::target::sync, "MOVE {} → {} : source partie du drive — repris à la prochaine passe", from, path);
      return Outcome::Deferred;
    }
    log::warn(log::target::sync, "MOVE {} → {} refusé ({}) — envoi complet", from, path, moved.error().message());
    // The target was free in the listing: the upload only ever creates it.
    auto folded = folded_in_vault(path);
    if (!folded) return fail(folded.error());
    if (*folded) return Outcome::Deferred;
    auto sent = sync_upload(context, path, nullptr);
    if (!sent) return fail(sent.error());
    if (*sent == Outcome::Deferred) return Outcome::Deferred;
    report(ActivityKind::Uploaded, path);
    ++summary.uploaded;
    // A vault that folds case holds one file for both names: never delete it.
    if (same_ignoring_case(from, path)) return Outcome::Done;
    auto removed = remove_listed(from);
    if (!removed) return fail(removed.error());
    // The old name stays in the vault until the next pass deletes it.
    if (!*removed) {
      leave(from);
      return Outcome::Done;
    }
    if (auto forgot = state::forget_path(context.db, from); !forgot) return fail(forgot.error());
    return Outcome::Done;
  }

  // Removes the vault's file while it is the version the listing showed. Answers whether
  // it is gone (removed, or gone already); false leaves it to the next pass.
  Result<bool> remove_listed(const std::string& path) {
    auto condition = write_condition(context, path, listed(path));
    if (!condition) return fail(condition.error());
    if (!*condition) return false;
    auto removed = remote().remove(path, **condition);
    if (!removed) {
      if (refused_by_condition(removed.error(), **condition, path)) {
        // The vault holds another version than the row's, maybe of the same size and
        // second: the row forgets its vault version, so the next pass brings that one
        // down instead of deleting it as the one it knew.
        if (auto cleared = state::upsert_entry(context.db, {path, false, {}, {}, {}, {}}); !cleared)
          return fail(cleared.error());
        return false;
      }
      if (removed.error().kind() != ErrorKind::NotFound) return fail(removed.error());
    }
    return true;
  }

  // Whether the two local files hold the same bytes.
  Result<bool> same_content(const fs::path& a, const fs::path& b) {
    auto first = local().open_read(a);
    auto second = local().open_read(b);
    if (!first || !second) return false;
    std::array<char, 65536> x{}, y{};
    while (true) {
      auto n = (*first)->read(x);
      auto m = (*second)->read(y);
      if (!n || !m) return false;
      if (*n != *m || std::string_view(x.data(), *n) != std::string_view(y.data(), *m)) return false;
      if (*n == 0) return true;
    }
  }

  // A copy name free both in the folder and in the vault.
  Result<std::pair<std::string, fs::path>> free_copy(std::string_view path, const fs::path& target) {
    return free_copy_name(context, observed.remote, path, target);
  }

  // The row of a file found equal on both sides says the file is there: its bytes and
  // its name must be on the disk first (written by someone else, or named by an earlier
  // pass, without a sync). Syncing the whole disk, the row waits for the next sync.
  Result<void> adopt_equal(const fs::path& target, state::EntryRow row) {
    auto file = local().open_read(target);
    auto info = file ? (*file)->info() : FsResult<FileInfo>(std::unexpected(file.error()));
    if (info && settler.covers(info->device))
      return settler.add_row(std::move(row), std::move(*file), target, true, {});
    if (auto synced = file && info ? (*file)->sync() : FsResult<void>(std::unexpected(info.error())); !synced)
      return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(synced.error()))));
    if (auto synced = local().sync_folder(target.parent_path()); !synced)
      return fail(AppError::other(
          fmt::format("écriture de {} : {}", target.parent_path().string(), system_text(synced.error()))));
    return state::upsert_entry(context.db, row);
  }

  Result<Outcome> conflict(const std::string& path) {
    auto target = local_path(path);
    if (!target) return fail(target.error());
    if (!no_link_below_root(local(), context.root, *target)) return Outcome::Deferred;
    const auto& entry = observed.remote.at(path);
    // The vault's version comes down first: when it holds the very bytes of the local
    // file, there is nothing to keep apart (a folder re-chosen over its own files).
    fs::path part = part_path_of(*target);
    auto fetched = fetch_to_part(context, entry, part);
    if (!fetched) return fail(fetched.error());
    if (!*fetched) return Outcome::Deferred;
    const FileInfo& got = **fetched;
    auto drop = [&] { drop_own_part(local(), part, got); };
    auto local_info = local().lstat(*target);
    if (!local_info && local_info.error() == std::errc::no_such_file_or_directory) {
      // The local version went away since the scan: nothing to keep apart, the next
      // pass sees the path afresh.
      drop();
      return Outcome::Deferred;
    }
    if (local_info && local_info->kind == FileKind::File && entry.size && local_info->size == *entry.size) {
      auto same = same_content(part, *target);
      if (same && *same) {
        drop();
        FileMeta meta = meta_of(*local_info);
        if (auto adopted =
                adopt_equal(*target, {path, false, signed_size(entry.size), entry.lastModified, meta.size, meta.mtime});
            !adopted)
          return fail(adopted.error());
        return Outcome::Done;
      }
    }
    auto copy = free_copy(path, *target);
    if (!copy) {
      drop();
      return fail(copy.error());
    }
    const auto& [remote_copy, local_copy] = *copy;
    if (auto root = check_root(context); !root) {
      drop();
      return fail(root.error());
    }
    if (auto aside = local().rename(*target, local_copy, Replace::No); !aside) {
      drop();
      if (blocked_by_link(aside.error(), *target)) return Outcome::Deferred;
      return fail(
          AppError::other(fmt::format("mise à l'écart de {} : {}", target->string(), system_text(aside.error()))));
    }
    // The target is free now; something saved there meanwhile is never replaced.
    auto placed = place_part(context, part, got, *target, Replace::No);
    if (!placed) return fail(placed.error());
    if (*placed == Placed::Done)
      if (auto row = record_download(context, entry, got); !row) return fail(row.error());
    // A folder put aside is new to the vault: the next pass creates it there with what
    // it holds.
    if (!(local_info && local_info->kind == FileKind::Folder)) {
      auto sent = sync_upload(context, remote_copy, nullptr);
      if (!sent) return fail(sent.error());
      if (*sent == Outcome::Deferred) leave(remote_copy);
    }
    // A save took the name before the vault's version could be put there (or the folder
    // went away): that version was not received, and the next pass keeps it apart again.
    if (*placed != Placed::Done) return Outcome::Deferred;
    report(ActivityKind::Conflict, path);
    summary.conflicts.emplace_back(last_segment(remote_copy));
    ++summary.downloaded;
    return Outcome::Done;
  }

  void remove_local(const PassPlan& plan, Result<void>& status) {
    for (const auto& path : plan.remove_local) {
      auto target = local_path(path);
      if (!target) {
        status = fail(target.error());
        return;
      }
      if (keep_folder(path)) continue;
      if (auto root = check_root(context); !root) {
        status = root;
        return;
      }
      // rmdir only: never a file that now stands there, never through a link.
      if (no_link_below_root(local(), context.root, *target)) (void)local().remove_folder(*target);
      if (auto forgot = state::forget_path(context.db, path); !forgot) {
        status = forgot;
        return;
      }
      ++summary.removed;
    }
  }

  Result<void> delete_remote(const PassPlan& plan) {
    for (const auto& path : plan.delete_remote) {
      if (keep_folder(path)) continue;
      auto done = delete_remote_folder(path);
      if (!done) return fail(done.error());
      if (*done == Outcome::Deferred) leave(path);
    }
    return {};
  }

  // The vault's folder at `path`, through its aside name (sync/aside.hpp).
  Result<Outcome> delete_remote_folder(const std::string& path) {
    auto gone = delete_through_aside(context, observed.remote, path, tags());
    if (!gone) return fail(gone.error());
    if (!*gone) return Outcome::Deferred;
    if (auto forgot = state::forget_path(context.db, path); !forgot) return fail(forgot.error());
    report(ActivityKind::Pushed, path);
    ++summary.pushed;
    return Outcome::Done;
  }

  // The tag of the next folder set aside: drawn anew unless the pass plays a given seed.
  std::uint32_t tags() { return static_cast<std::uint32_t>(m_tags()); }
  std::mt19937 m_tags{context.plan_seed ? static_cast<std::mt19937::result_type>(*context.plan_seed)
                                        : std::random_device{}()};

  Result<void> forget_rows(const PassPlan& plan) {
    for (const auto& path : plan.forget_rows)
      if (auto forgot = state::forget_path(context.db, path); !forgot) return forgot;
    return {};
  }
};

} // namespace

Result<PassSummary> execute_plan(SyncContext& context, const PassPlan& plan, const Observed& observed) {
  Executor run{context, observed};
  if (auto done = run.record_folders(plan); !done) return fail(done.error());
  if (auto done = run.create_local(plan); !done) return fail(done.error());
  if (auto done = run.create_remote(plan); !done) return fail(done.error());
  if (auto done = run.file_actions(plan); !done) return fail(done.error());
  Result<void> status;
  run.remove_local(plan, status);
  if (!status) return fail(status.error());
  if (auto done = run.delete_remote(plan); !done) return fail(done.error());
  if (auto done = run.forget_rows(plan); !done) return fail(done.error());
  return std::move(run.summary);
}

} // namespace lodera::sync
