#pragma once
// The files of the local disk that the web view may load for a preview, kept as data.
// The shell keeps its local-file protocol off, so nothing is served from this list; it
// records what a preview has allowed, one file at a time, never a folder or a pattern.

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace lodera {
class AppHandle;
}

namespace lodera::files {

class AssetScope {
public:
  // Allows exactly this file. A relative path, or one holding "." or ".." components,
  // is refused with a text.
  std::expected<void, std::string> allow_file(const std::filesystem::path& path);
  bool is_allowed(const std::filesystem::path& path) const;

private:
  mutable std::mutex m_mutex;
  std::set<std::string> m_files;
};

// The application's one scope, registered with the handle at its first use.
AssetScope& asset_scope(AppHandle& app);

} // namespace lodera::files
