#include "sync/observe.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/ignore.hpp"
#include "sync/owner.hpp"
#include "sync/pass.hpp"
#include "sync/transfer.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

Result<void> marker_step(SyncContext& context) {
  LocalFs& local = *context.local;
  auto marker = local.lstat(context.root / kOwnerMarkerName);
  auto root = local.stat(context.root);
  bool absent = !marker && marker.error() == std::errc::no_such_file_or_directory;
  if (absent && root && root->kind == FileKind::Folder) {
    auto rows = state::read_entries(context.db);
    if (!rows) return fail(rows.error());
    if (!rows->empty())
      return fail(AppError::other(fmt::format(
          "Le dossier {} n'est plus celui qui était synchronisé (marqueur .lodera-owner absent). Rien n'a été "
          "envoyé ni supprimé. Re-choisissez-le avec « Changer de dossier… » pour reprendre.",
          context.root.string())));
  }
  return ensure_owner_marker(context.root, context.owner);
}

Result<RemoteListing> walk_remote(SyncContext& context) {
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
        continue;
      }
      return fail(entries.error());
    }
    for (auto& entry : *entries) {
      if (entry.path == zone || !within_zone(zone, entry.path)) continue;
      if (is_ignored_name(last_segment(entry.path))) continue;
      if (entry.isDir) stack.push_back(entry.path);
      std::string key = entry.path;
      listing.insert_or_assign(std::move(key), std::move(entry));
    }
  }
  return listing;
}

Result<void> check_root(SyncContext& context) {
  auto info = context.local->stat(context.root);
  if (!info || info->kind != FileKind::Folder)
    return fail(AppError::other(
        fmt::format("Dossier local introuvable : {}. La synchronisation est en pause tant qu'il n'est pas de retour.",
                    context.root.string())));
  return {};
}

Result<LocalScan> scan_local(SyncContext& context) {
  LocalScan scan;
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
    bool warned = false;
    for (auto& entry : *entries) {
      if (!is_valid_utf8(entry.name)) {
        // Such a name has no remote twin that would map back to it: skipped, not mangled.
        if (!warned)
          log::warn(log::target::sync, "{} : nom de fichier non UTF-8 ignoré", lossy_utf8(folder.dir.string()));
        warned = true;
        continue;
      }
      if (is_ignored_name(entry.name)) continue;
      std::string key = child_key(folder.key, entry.name);
      switch (entry.info.kind) {
      case FileKind::Folder:
        stack.push_back({folder.dir / entry.name, key});
        scan.insert_or_assign(std::move(key), LocalEntry{0, 0, true});
        break;
      case FileKind::File:
        scan.insert_or_assign(std::move(key),
                              LocalEntry{entry.info.size, std::max<std::int64_t>(entry.info.mtime, 0), false});
        break;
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
    std::string key = row.path;
    map.insert_or_assign(std::move(key), std::move(row));
  }
  return map;
}

} // namespace lodera::sync
