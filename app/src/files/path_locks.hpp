#pragma once
// One transfer at a time per local file: two commands that write the same destination
// (two previews of files with one name share their cache file) take turns, so that
// neither renames the other's half-written part file and each answer describes the file
// it downloaded.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace lodera {
class AppHandle;
}

namespace lodera::files {

class PathLocks {
public:
  class Hold {
  public:
    Hold(PathLocks& owner, std::string key) : m_owner(&owner), m_key(std::move(key)) {}
    Hold(Hold&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (m_owner) m_owner->release(m_key);
    }

  private:
    PathLocks* m_owner;
    std::string m_key;
  };

  // Waits until no other holder has this path, then holds it until the Hold is dropped.
  Hold hold(const std::filesystem::path& path);

private:
  void release(const std::string& key);
  std::mutex m_mutex;
  std::condition_variable m_released;
  std::set<std::string> m_busy;
};

// The application's one set, registered with the handle at its first use.
PathLocks& path_locks(AppHandle& app);

} // namespace lodera::files
