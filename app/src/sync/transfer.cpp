// What the transfers share: local paths of remote ones, a file's size and time as rows
// hold them, and the checks that nothing is written through a link. Downloading is in
// sync/download.cpp, placing a part file in sync/place.cpp, uploading in sync/upload.cpp.
#include "sync/transfer.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/local_version.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

Result<fs::path> map_sync_path(const fs::path& root, std::string_view zone_text, std::string_view path) {
  std::string zone = zone_key(zone_text);
  if (!within_zone(zone, path))
    return fail(AppError::protocol(fmt::format("chemin hors de « {} » : {}", zone_text, path)));
  std::string_view rest = path.substr(zone == "/" ? 0 : zone.size());
  fs::path local = root;
  if (rest.empty() || rest == "/") return local;
  rest.remove_prefix(1); // the "/" after the zone
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A trailing "/" is the only empty part allowed: a doubled "/" would pair two
    // remote paths with one local file.
    bool last = slash == std::string_view::npos;
    if ((part.empty() && !(last || slash + 1 == rest.size())) || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos)
      return fail(AppError::protocol(fmt::format("chemin distant invalide : {}", lossy_utf8(path))));
    if (!part.empty()) local /= fs::path(std::string(part));
    if (last || slash + 1 == rest.size()) break;
    rest.remove_prefix(slash + 1);
  }
  return local;
}

FileMeta meta_of(const FileInfo& info) {
  if (info.kind != FileKind::File || info.mtime < 0) return {};
  auto size = signed_size(info.size);
  if (!size) return {};
  return {size, info.mtime};
}

FileMeta local_file_meta(LocalFs& local, const fs::path& path) {
  auto info = local.lstat(path);
  if (!info) return {};
  return meta_of(*info);
}

namespace {

// The walk of both link checks; `known` (when given) holds the folders found to be no
// link, which are not looked at again.
bool walk_for_links(LocalFs& local, const fs::path& root, const fs::path& path,
                    std::unordered_set<std::string>* known) {
  fs::path relative = path.lexically_relative(root);
  fs::path walk = root;
  std::size_t left = static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
  for (const auto& component : relative) {
    walk /= component;
    const bool last = --left == 0;
    if (known && !last && known->contains(walk.native())) continue;
    auto info = local.lstat(walk);
    if (!info) return true; // missing from here on: created as folders, not followed
    if (info->kind == FileKind::Link) {
      log::warn(log::target::sync, "{} : lien symbolique ignoré — rien n'est écrit à travers lui",
                lossy_utf8(walk.string()));
      return false;
    }
    if (known && !last && info->kind == FileKind::Folder) known->insert(walk.native());
  }
  return true;
}

} // namespace

bool blocked_by_link(const std::error_code& error, const fs::path& path) {
  if (error != std::errc::too_many_symbolic_link_levels) return false;
  log::warn(log::target::sync, "{} : lien symbolique ignoré — rien n'est écrit à travers lui",
            lossy_utf8(path.string()));
  return true;
}

bool unholdable_name(SyncContext& context, const std::error_code& error, const fs::path& made, std::string_view path) {
  const bool refused = error == std::errc::invalid_argument || error == std::errc::illegal_byte_sequence ||
                       error == std::errc::filename_too_long;
  if (!refused && error != std::errc::no_such_file_or_directory) return false;
  // Only a name made in a folder that is there is at fault itself.
  auto folder = context.local->lstat(made.parent_path());
  if (!folder || folder->kind != FileKind::Folder) return false;
  // The system's own text would say "No such file or directory" for a name it refuses.
  if (context.known_folders.unholdable.emplace(path).second)
    log::warn(log::target::sync, "{} : nom impossible sur ce disque{} — laissé dans le drive, repris à la prochaine passe",
              path, error == std::errc::filename_too_long ? " (trop long)" : "");
  return true;
}

bool no_link_below_root(LocalFs& local, const fs::path& root, const fs::path& path) {
  return walk_for_links(local, root, path, nullptr);
}

bool no_link_below_root(SyncContext& context, const fs::path& path) {
  return walk_for_links(*context.local, context.root, path, &context.known_folders.no_link);
}

} // namespace lodera::sync
