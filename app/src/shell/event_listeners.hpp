#pragma once
// Which page callbacks listen to which event. Listening answers an event id that the page
// hands back to stop listening; an event goes to every handler registered for its name.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lodera::shell {

class EventListeners {
public:
  struct Listener {
    std::string event;
    std::uint64_t id;      // answered to the page by "listen"
    std::uint64_t handler; // the page's callback id
  };

  std::uint64_t listen(std::string_view event, std::uint64_t handler) {
    std::lock_guard guard(m_mutex);
    std::uint64_t id = ++m_last_id;
    m_listeners.push_back({std::string(event), id, handler});
    return id;
  }

  // false when no listener of that event has that id.
  bool unlisten(std::string_view event, std::uint64_t id) {
    std::lock_guard guard(m_mutex);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
      if (it->id == id && it->event == event) {
        m_listeners.erase(it);
        return true;
      }
    }
    return false;
  }

  // Copies, in registration order, so delivery runs with no lock held.
  std::vector<Listener> listeners_of(std::string_view event) const {
    std::lock_guard guard(m_mutex);
    std::vector<Listener> found;
    for (const auto& l : m_listeners)
      if (l.event == event) found.push_back(l);
    return found;
  }

  // A new document starts with no listeners.
  void clear() {
    std::lock_guard guard(m_mutex);
    m_listeners.clear();
  }

private:
  mutable std::mutex m_mutex;
  std::vector<Listener> m_listeners;
  std::uint64_t m_last_id = 0;
};

} // namespace lodera::shell
