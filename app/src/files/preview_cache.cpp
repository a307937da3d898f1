/*
 * Tracks which cached files are busy and deletes old ones once the folder outgrows its limit.
 * Running writes are counted and recent uses are timed in two maps under one mutex, both keyed by
 * normalized path. The trim reaches such a record only through the predicate it is given. It first
 * measures the folder and lists candidates, then checks each one again before unlinking it.
 */
#include "files/preview_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/app_handle.hpp"
#include "files/download.hpp"
#include "sync/transfer.hpp"

namespace lodera::files {
namespace {

std::string key_of(const std::filesystem::path& file) { return file.lexically_normal().string(); }

WallClock::time_point time_of(const struct timespec& when) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(when.tv_sec) +
                                                                               std::chrono::nanoseconds(when.tv_nsec)));
}

bool is_part_file(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  return name.starts_with(kCommandPartPrefix) && name.ends_with(sync::kPartSuffix);
}

} // namespace

PreviewCacheUse::Writing::Writing(PreviewCacheUse& owner, std::filesystem::path file)
    : m_owner(owner), m_file(std::move(file)) {
  std::lock_guard guard(m_owner.m_mutex);
  ++m_owner.m_writing[key_of(m_file)];
}

// The use is recorded before the count drops, so the file passes from "being written" to "recently
// used" with no gap. That call must also stay ahead of the guard, since it locks the same
// non-recursive mutex.
PreviewCacheUse::Writing::~Writing() {
  m_owner.used(m_file);
  std::lock_guard guard(m_owner.m_mutex);
  auto found = m_owner.m_writing.find(key_of(m_file));
  if (found != m_owner.m_writing.end() && --found->second == 0) m_owner.m_writing.erase(found);
}

void PreviewCacheUse::used(const std::filesystem::path& file, WallClock::time_point when) {
  std::lock_guard guard(m_mutex);
  // What is no longer in use is forgotten, so the record stays as small as the window.
  std::erase_if(m_used, [&](const auto& entry) { return when - entry.second >= PREVIEW_CACHE_IN_USE; });
  // A new key starts at the clock's epoch, so the maximum takes `when`; an earlier `when` arriving
  // late cannot shorten the window.
  auto& last = m_used[key_of(file)];
  last = std::max(last, when);
}

bool PreviewCacheUse::in_use(const std::filesystem::path& file, WallClock::time_point now) const {
  std::lock_guard guard(m_mutex);
  if (is_part_file(file)) return !m_writing.empty();
  const std::string key = key_of(file);
  if (m_writing.contains(key)) return true;
  auto found = m_used.find(key);
  return found != m_used.end() && now - found->second < PREVIEW_CACHE_IN_USE;
}

PreviewCacheUse& preview_cache_use(AppHandle& app) {
  if (auto* found = app.try_state<PreviewCacheUse>()) return *found;
  app.manage(std::make_shared<PreviewCacheUse>());
  return app.state<PreviewCacheUse>();
}

std::vector<std::filesystem::path> trim_preview_cache(const std::filesystem::path& folder, std::uint64_t max_total,
                                                      WallClock::time_point now,
                                                      const std::function<bool(const std::filesystem::path&)>& in_use) {
  struct Candidate {
    std::filesystem::path path;
    std::uint64_t size;
    WallClock::time_point last;
    ino_t inode;
  };
  std::vector<Candidate> removable;
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Added before the in-use test, so files that must stay still count towards the total and push
    // out older idle ones.
    total += size;
    const WallClock::time_point last = std::max(time_of(info.st_mtim), time_of(info.st_atim));
    if (now - last < PREVIEW_CACHE_IN_USE || in_use(it->path())) continue;
    removable.push_back({it->path(), size, last, info.st_ino});
  }
  std::sort(removable.begin(), removable.end(), [](const Candidate& a, const Candidate& b) { return a.last < b.last; });
  std::vector<std::filesystem::path> removed;
  for (const auto& file : removable) {
    // With three idle files of 100 MiB and a limit of 256 MiB, removing the oldest leaves 200 and
    // the loop stops.
    if (total <= max_total) break;
    // Looked at again just before: a download may have put a new file under the name since.
    struct stat info {};
    // A skipped file leaves `total` as it was, so the next oldest is tried instead.
    if (::lstat(file.path.c_str(), &info) != 0 || info.st_ino != file.inode || in_use(file.path)) continue;
    if (std::max(time_of(info.st_mtim), time_of(info.st_atim)) != file.last) continue;
    if (::unlink(file.path.c_str()) != 0) continue;
    total -= file.size;
    removed.push_back(file.path);
  }
  return removed;
}

} // namespace lodera::files
