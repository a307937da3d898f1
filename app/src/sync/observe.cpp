#include "sync/observe.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/aside.hpp"
#include "sync/ignore.hpp"
#include "sync/local_version.hpp"
#include "sync/owner.hpp"
#include "sync/part_files.hpp"
#include "sync/pass.hpp"
#include "sync/transfer.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

namespace {

AppError root_missing(const SyncContext& context) {
  return AppError::other(
      fmt::format("Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas de retour.",
                  context.root.string()));
}

AppError marker_vanished(const SyncContext& context) {
  return AppError::other(
      fmt::format("Le dossier {} n'est plus celui qui était synchronisé (marqueur .lodera-owner absent). Rien n'a été "
                  "envoyé ni supprimé. Re-choisissez-le avec « Changer de dossier… » pour reprendre.",
                  context.root.string()));
}

// The root as it stands now: none when it is no folder (or cannot be read).
std::optional<SyncContext::RootIdentity> root_identity_now(SyncContext& context) {
  auto entry = context.local->lstat(context.root);
  if (!entry) return std::nullopt;
  // Asked before every write of a pass: a folder that is no link is its own target.
  if (entry->kind == FileKind::Folder)
    return SyncContext::RootIdentity{entry->device, entry->inode, entry->device, entry->inode};
  auto target = context.local->stat(context.root);
  if (!target || target->kind != FileKind::Folder) return std::nullopt;
  return SyncContext::RootIdentity{entry->device, entry->inode, target->device, target->inode};
}

} // namespace

Result<void> marker_step(SyncContext& context) {
  LocalFs& local = *context.local;
  // Every write of the pass goes into this very folder, below it never through a link.
  // A folder missing already is reported by the marker's write below.
  (void)local.anchor(context.root);
  auto identity = root_identity_now(context);
  context.root_identity = identity;
  auto marker = local.lstat(context.root / kOwnerMarkerName);
  bool absent = !marker && marker.error() == std::errc::no_such_file_or_directory;
  if (absent && identity) {
    auto rows = state::read_entries(context.db);
    if (!rows) return fail(rows.error());
    if (!rows->empty()) return fail(marker_vanished(context));
  }
  return ensure_owner_marker(local, context.root, context.owner);
}

Result<RemoteListing> walk_remote(SyncContext& context, std::vector<std::string>* unlisted,
                                  std::vector<std::string>* asides) {
  const std::string zone = zone_key(context.zone);
  RemoteListing listing;
  std::vector<std::string> stack{zone};
  // A server may answer a folder's own entry in another spelling; listing each folder
  // once keeps such an answer from looping for ever.
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(folder).second) continue;
    auto entries = context.remote->list(folder);
    if (!entries) {
      if (entries.error().kind() == ErrorKind::NotFound) {
        if (folder == zone) return RemoteListing{};
        // Its parent listed it a moment ago: a passing fault, not an empty folder.
        log::warn(log::target::sync,
                  "{} : dossier listé par son parent mais introuvable — laissé pour la prochaine passe", folder);
        if (unlisted) unlisted->push_back(folder);
        continue;
      }
      return fail(entries.error());
    }
    for (auto& entry : *entries) {
      if (entry.path == zone || !within_zone(zone, entry.path)) continue;
      if (is_ignored_name(last_segment(entry.path))) {
        if (asides && entry.isDir && aside_original(last_segment(entry.path))) asides->push_back(entry.path);
        continue;
      }
      if (entry.isDir) stack.push_back(entry.path);
      std::string key = entry.path;
      listing.insert_or_assign(std::move(key), std::move(entry));
    }
  }
  return listing;
}

Result<void> check_root(SyncContext& context) {
  auto identity = root_identity_now(context);
  if (!identity) return fail(root_missing(context));
  if (context.root_identity && *identity != *context.root_identity) return fail(marker_vanished(context));
  return {};
}

Result<void> check_after_scan(SyncContext& context, bool has_rows) {
  if (auto root = check_root(context); !root) return root;
  if (!has_rows) return {};
  auto marker = context.local->lstat(context.root / kOwnerMarkerName);
  if (!marker || marker->kind != FileKind::File) return fail(marker_vanished(context));
  return {};
}

AppError root_error_or(SyncContext& context, AppError error) {
  if (auto root = check_root(context); !root) return root.error();
  return error;
}

void leave_out(const std::vector<std::string>& paths, RemoteListing& remote, LocalScan& local, RowMap& rows) {
  for (const auto& path : paths) {
    remote.erase(path);
    local.erase(path);
    rows.erase(path);
  }
  leave_out_below(paths, remote, local, rows);
}

void leave_out_below(const std::vector<std::string>& folders, RemoteListing& remote, LocalScan& local, RowMap& rows) {
  if (folders.empty()) return;
  auto below = [&](std::string_view path) {
    return std::ranges::any_of(folders, [&](const std::string& folder) {
      return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
    });
  };
  std::erase_if(remote, [&](const auto& item) { return below(item.first); });
  std::erase_if(local, [&](const auto& item) { return below(item.first); });
  std::erase_if(rows, [&](const auto& item) { return below(item.first); });
}

Result<LocalScan> scan_local(SyncContext& context, bool require_marker, std::size_t expected,
                             std::vector<LeftoverFile>* leftovers) {
  LocalScan scan;
  scan.reserve(expected);
  struct Pending {
    fs::path dir;
    std::string key;
  };
  std::vector<Pending> stack{{context.root, zone_key(context.zone)}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    auto entries = context.local->list(folder.dir);
    if (!entries)
      return fail(AppError::other(
          fmt::format("lecture de {} : {}", lossy_utf8(folder.dir.string()), system_text(entries.error()))));
    // The root's own listing must hold the marker when rows describe a mirror: the
    // folder read is then the mirror, not a mount point that stood in for it a moment.
    if (require_marker && folder.dir == context.root && std::ranges::none_of(*entries, [](const DirEntry& entry) {
          return entry.name == kOwnerMarkerName && entry.info.kind == FileKind::File;
        }))
      return fail(marker_vanished(context));
    bool warned = false;
    for (auto& entry : *entries) {
      if (!is_valid_utf8(entry.name)) {
        // Such a name has no remote twin that would map back to it: skipped, not mangled.
        if (!warned)
          log::warn(log::target::sync, "{} : nom de fichier non UTF-8 ignoré", lossy_utf8(folder.dir.string()));
        warned = true;
        continue;
      }
      if (is_ignored_name(entry.name)) {
        if (leftovers && engine_file_name(entry.name))
          leftovers->push_back({folder.dir, folder.key, std::move(entry.name), entry.info});
        continue;
      }
      std::string key = child_key(folder.key, entry.name);
      switch (entry.info.kind) {
      case FileKind::Folder:
        stack.push_back({folder.dir / entry.name, key});
        scan.insert_or_assign(std::move(key), LocalEntry{0, 0, true});
        break;
      case FileKind::File: scan.insert_or_assign(std::move(key), scanned_file(entry.info)); break;
      case FileKind::Link:
      case FileKind::Other:
        // Never followed; a FIFO or device would hang or mean nothing to the vault.
        break;
      }
    }
  }
  return scan;
}

Result<RowMap> read_rows(SyncContext& context) {
  auto rows = state::read_entries(context.db);
  if (!rows) return fail(rows.error());
  RowMap map;
  map.reserve(rows->size());
  for (auto& row : *rows) {
    // The key takes the path; a second copy in the row would cost as much again.
    std::string key = std::move(row.path);
    row.path.clear();
    map.insert_or_assign(std::move(key), std::move(row));
  }
  return map;
}

} // namespace lodera::sync
