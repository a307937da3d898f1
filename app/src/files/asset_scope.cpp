/*
 * Keeps a set of allowed file paths behind a mutex and answers whether a path is in it, by exact
 * text and without touching the disk.
 */
#include "files/asset_scope.hpp"

#include "core/app_handle.hpp"

namespace lodera::files {

std::expected<void, std::string> AssetScope::allow_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string("chemin relatif refusé"));
  // Lookup compares text, so a path with dot parts would be a second spelling of one file.
  for (const auto& part : path) {
    if (part == "." || part == "..") return std::unexpected(std::string("chemin non canonique refusé"));
  }
  if (!path.has_filename()) return std::unexpected(std::string("pas un fichier"));
  std::lock_guard guard(m_mutex);
  m_files.insert(path.string());
  return {};
}

bool AssetScope::is_allowed(const std::filesystem::path& path) const {
  std::lock_guard guard(m_mutex);
  return m_files.contains(path.string());
}

AssetScope& asset_scope(AppHandle& app) {
  if (auto* found = app.try_state<AssetScope>()) return *found;
  // Two first calls may race: the registry keeps one and drops the other.
  app.manage(std::make_shared<AssetScope>());
  // Read back from the registry, so both racing callers get the instance it kept.
  return app.state<AssetScope>();
}

} // namespace lodera::files
