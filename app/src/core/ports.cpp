/*
 * Joins the application identifier onto the roaming or local base folder. A failed lookup passes
 * its error text on unchanged, and no folder is created here.
 */
#include "core/ports.hpp"

namespace lodera {

std::expected<std::filesystem::path, std::string> app_config_dir(const KnownFolders& folders) {
  auto base = folders.resolve(KnownFolder::RoamingAppData);
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kAppIdentifier);
}

std::expected<std::filesystem::path, std::string> app_local_data_dir(const KnownFolders& folders) {
  auto base = folders.resolve(KnownFolder::LocalAppData);
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kAppIdentifier);
}

} // namespace lodera
