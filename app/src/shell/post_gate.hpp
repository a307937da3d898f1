#pragma once
// Posts work to the event-loop thread from any thread until it is closed. Closing waits
// for a post under way, so once `close` has returned nothing more reaches the event loop
// through this gate, and what was queued before runs only when the gate is still open:
// the objects a post reaches may then go (the window before a restart, the shell's
// handle in a test's teardown).

#include <functional>
#include <memory>
#include <mutex>

#include <QMetaObject>
#include <QObject>

namespace lodera::shell {

class PostGate : public std::enable_shared_from_this<PostGate> {
public:
  static std::shared_ptr<PostGate> make() { return std::shared_ptr<PostGate>(new PostGate()); }

  // Queues `work` on `context`'s thread; false, with nothing queued, once closed. The
  // caller must keep `context` alive until it closes the gate.
  bool post(QObject* context, std::function<void()> work) {
    std::lock_guard hold(m_mutex);
    if (m_closed || !context) return false;
    QMetaObject::invokeMethod(
        context,
        [gate = shared_from_this(), work = std::move(work)] {
          if (gate->open()) work();
        },
        Qt::QueuedConnection);
    return true;
  }

  void close() {
    std::lock_guard hold(m_mutex);
    m_closed = true;
  }

  bool open() {
    std::lock_guard hold(m_mutex);
    return !m_closed;
  }

private:
  PostGate() = default;
  std::mutex m_mutex;
  bool m_closed = false;
};

} // namespace lodera::shell
