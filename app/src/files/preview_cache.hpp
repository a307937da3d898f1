#pragma once
// The preview cache folder "apercu" stays bounded: after each download into it, its
// oldest files are removed until the folder holds no more than a fixed total. A file
// being written, or handed to a viewer or read by one within the last minute, is never
// removed, whatever its age.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lodera {
class AppHandle;
}

namespace lodera::files {

// Ten previews at the largest size they may have, and far more of the usual ones: the
// folder may grow past it only by files still in use.
inline constexpr std::uint64_t PREVIEW_CACHE_MAX_BYTES = 256ull * 1024 * 1024;
// How long a file stays in use after it was written, opened or handed out.
inline constexpr std::chrono::seconds PREVIEW_CACHE_IN_USE{60};

using WallClock = std::chrono::system_clock;

// Which cache files this process is writing or has handed out, and when.
class PreviewCacheUse {
public:
  // Counts one download into `file` from construction to destruction.
  class Writing {
  public:
    Writing(PreviewCacheUse& owner, std::filesystem::path file);
    Writing(Writing&&) = delete;
    ~Writing();

  private:
    PreviewCacheUse& m_owner;
    std::filesystem::path m_file;
  };

  // The file was written or handed to a viewer at `when`.
  void used(const std::filesystem::path& file, WallClock::time_point when = WallClock::now());
  // Being written now, or used within PREVIEW_CACHE_IN_USE before `now`. A part file
  // (whose name only the download knows) counts as being written while any download
  // into the cache is under way.
  bool in_use(const std::filesystem::path& file, WallClock::time_point now) const;

private:
  mutable std::mutex m_mutex;
  std::map<std::string, WallClock::time_point> m_used;
  std::map<std::string, unsigned> m_writing;
};

// The application's one record, registered with the handle at its first use.
PreviewCacheUse& preview_cache_use(AppHandle& app);

// Removes the regular files directly inside `folder`, least recently modified or read
// first, until their sizes add up to no more than `max_total`. Kept whatever their age:
// a file modified or read within PREVIEW_CACHE_IN_USE before `now`, and one `in_use`
// names. Links and folders are neither counted nor touched. Answers the removed paths.
std::vector<std::filesystem::path> trim_preview_cache(const std::filesystem::path& folder, std::uint64_t max_total,
                                                      WallClock::time_point now,
                                                      const std::function<bool(const std::filesystem::path&)>& in_use);

} // namespace lodera::files
