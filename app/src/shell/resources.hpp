#pragma once
// Objects the page holds by number between calls (a pending update, for instance). The
// page names them by `rid`; "plugin:resources|close" drops one. Safe from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace lodera::shell {

class ResourceTable {
public:
  using Rid = std::uint32_t;

  template <class T>
  Rid add(std::shared_ptr<T> resource) {
    std::lock_guard guard(m_mutex);
    Rid rid = ++m_last;
    m_resources.emplace(rid, Entry{std::type_index(typeid(T)), std::move(resource)});
    return rid;
  }

  // The resource, or nullptr when the number names none or one of another type: the
  // number comes from the page.
  template <class T>
  std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard guard(m_mutex);
    auto it = m_resources.find(rid);
    if (it == m_resources.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }

  // false when the number names no resource.
  bool close(Rid rid) {
    std::shared_ptr<void> dropped; // released after the lock
    std::lock_guard guard(m_mutex);
    auto it = m_resources.find(rid);
    if (it == m_resources.end()) return false;
    dropped = std::move(it->second.value);
    m_resources.erase(it);
    return true;
  }

  std::size_t size() const {
    std::lock_guard guard(m_mutex);
    return m_resources.size();
  }

private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex m_mutex;
  std::map<Rid, Entry> m_resources;
  Rid m_last = 0;
};

} // namespace lodera::shell
