// Placing a part file: sealing it, naming it in place of what the scan saw, its row.
#include "sync/transfer.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/local_version.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

std::error_code seal_part(WritableFile& file) {
  // The content must be on the disk before its name is: a crash after the rename must
  // never leave a truncated document where the old one was.
  if (auto synced = file.sync(); !synced) return synced.error();
  if (auto closed = file.close(); !closed) return closed.error();
  return {};
}

FileInfo closed_part_info(LocalFs& local, const fs::path& part, const FileInfo& made) {
  auto now = local.lstat(part);
  if (now && now->kind == FileKind::File && now->device == made.device && now->inode == made.inode) return *now;
  return made;
}

namespace {

bool vanished(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// The new name must be on the disk before the row that describes it: a row that survived
// a power cut without its rename would make the old local content look like an edit and
// send it over the vault's newer version.
Result<Placed> sync_name(LocalFs& local, const fs::path& target, NameSync name_sync) {
  if (name_sync == NameSync::Later) return Placed::Done;
  if (auto synced = local.sync_folder(target.parent_path()); !synced)
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(synced.error()))));
  return Placed::Done;
}

} // namespace

Result<Placed> place_part(SyncContext& context, const fs::path& part, const FileInfo& fetched, const fs::path& target,
                          Replace replace, NameSync name_sync) {
  LocalFs& local = *context.local;
  if (auto root = check_root(context); !root) {
    drop_own_part(local, part, fetched);
    return fail(root.error());
  }
  // A name can be taken over once it is free: only the file this download made is named.
  if (!still_ours(local, part, fetched)) return Placed::Vanished;
  if (auto renamed = local.rename(part, target, replace); !renamed) {
    drop_own_part(local, part, fetched);
    if (blocked_by_link(renamed.error(), target)) return Placed::Blocked;
    if (replace == Replace::No && renamed.error() == std::errc::file_exists) return Placed::NameTaken;
    if (vanished(renamed.error())) return Placed::Vanished;
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(renamed.error()))));
  }
  return sync_name(local, target, name_sync);
}

Result<void> record_download(SyncContext& context, const webdav::DavEntry& entry, const FileInfo& placed) {
  return state::upsert_entry(context.db, download_row(entry, placed));
}

Result<Outcome> place_download(SyncContext& context, const webdav::DavEntry& entry, const fs::path& part,
                               const FileInfo& fetched, const fs::path& target, const std::optional<LocalEntry>& seen,
                               NameSync name_sync) {
  Result<Placed> placed = Placed::Changed;
  if (!unchanged_since_scan(*context.local, target, seen))
    drop_own_part(*context.local, part, fetched);
  else if (!seen)
    // Nothing was there: a file made there since is someone's new document.
    placed = place_part(context, part, fetched, target, Replace::No, name_sync);
  else
    placed = swap_in(context, part, fetched, target, *seen, name_sync);
  if (!placed) return fail(placed.error());
  switch (*placed) {
  case Placed::Done: return Outcome::Done;
  case Placed::Blocked: break; // logged where the link was met
  case Placed::NameTaken:
    log::info(log::target::sync, "{} : créé pendant la passe — repris à la prochaine passe", entry.path);
    break;
  case Placed::Vanished:
    log::info(log::target::sync, "{} : disparu pendant la passe — repris à la prochaine passe", entry.path);
    break;
  case Placed::Changed:
    log::info(log::target::sync, "{} : modifié pendant la passe — repris à la prochaine passe", entry.path);
    break;
  }
  return Outcome::Deferred;
}

state::EntryRow download_row(const webdav::DavEntry& entry, const FileInfo& placed) {
  // The part file's own size and time: a rename keeps both, and a save that lands on the
  // name after the rename then differs from the row and is sent at the next pass.
  FileMeta meta = meta_of(placed);
  return {entry.path, false, signed_size(entry.size), entry.lastModified, meta.size, meta.mtime};
}

Result<Placed> swap_in(SyncContext& context, const fs::path& part, const FileInfo& fetched, const fs::path& target,
                       const LocalEntry& seen, NameSync name_sync) {
  LocalFs& local = *context.local;
  if (auto root = check_root(context); !root) {
    drop_own_part(local, part, fetched);
    return fail(root.error());
  }
  auto write_error = [&](const std::error_code& error) {
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(error))));
  };
  if (!still_ours(local, part, fetched)) return Placed::Vanished;
  // The document swapped out waits under a name that never passes for a stale part file:
  // should the swap back fail, it is found again as a person's version, not removed.
  const fs::path kept = kept_path_of(target, fetched.inode);
  if (auto renamed = local.rename(part, kept, Replace::No); !renamed) {
    drop_own_part(local, part, fetched);
    if (blocked_by_link(renamed.error(), target)) return Placed::Blocked;
    if (vanished(renamed.error())) return Placed::Vanished;
    return write_error(renamed.error());
  }
  // The two names swap in one step, so a save landing between the last look at the
  // target and the swap is found on the old side afterwards instead of being replaced.
  auto exchanged = local.rename(kept, target, Replace::Exchange);
  if (!exchanged) {
    if (exchanged.error() != std::errc::invalid_argument) {
      drop_own_part(local, kept, fetched);
      if (blocked_by_link(exchanged.error(), target)) return Placed::Blocked;
      if (vanished(exchanged.error())) return Placed::Vanished;
      return write_error(exchanged.error());
    }
    // A file system that cannot swap (FUSE, network folders): a look right before a
    // plain replacement, so only a save landing in that instant can be replaced.
    if (!unchanged_since_scan(local, target, seen)) {
      drop_own_part(local, kept, fetched);
      return Placed::Changed;
    }
    if (auto replaced = local.rename(kept, target, Replace::Yes); !replaced) {
      drop_own_part(local, kept, fetched);
      if (blocked_by_link(replaced.error(), target)) return Placed::Blocked;
      if (vanished(replaced.error())) return Placed::Vanished;
      return write_error(replaced.error());
    }
    return sync_name(local, target, name_sync);
  }
  if (auto old = local.lstat(kept); old && still_as_seen(*old, seen)) {
    (void)local.remove_file(kept);
    return sync_name(local, target, name_sync);
  }
  // A save came first: it goes back under its name, and this download waits. Whatever
  // the kept name holds afterwards, unless it is this download as it came down, is a
  // person's version (saved in place into the download while it stood under the name).
  // So the swap back goes through a kept name that no pass removes as its own: stopped
  // right after it, the next pass keeps what that name holds as a conflict copy.
  const fs::path persons = kept_path_of(target, 0);
  if (auto moved = local.rename(kept, persons, Replace::No); !moved) {
    if (auto copy = keep_as_copy(context, kept, target); !copy) return fail(copy.error());
    return Placed::Changed;
  }
  if (auto back = local.rename(persons, target, Replace::Exchange);
      back && untouched_since_made(local, persons, fetched)) {
    (void)local.remove_file(persons);
    return Placed::Changed;
  }
  if (auto copy = keep_as_copy(context, persons, target); !copy) return fail(copy.error());
  return Placed::Changed;
}

} // namespace lodera::sync
