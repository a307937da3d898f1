#pragma once
// A listening socket on 127.0.0.1 (a free port) that hands every accepted connection to
// a thread of its own: the scripted server and the fault proxy build on it.
//
// The destructor stops accepting, shuts every socket it tracks (the accepted ones and
// those a connection adds with `track`) so that blocked reads return, and joins every
// thread. Declare it last in its owner, so its threads are joined before the members
// they use go away.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lodera::testing {

class LoopbackListener {
public:
  // Runs on the connection's own thread; the socket is closed by the server afterwards.
  using Serve = std::function<void(int fd)>;

  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return m_port; }
  // Connections accepted so far (to check reuse).
  int connections() const { return m_connections.load(); }
  bool stopping() const { return m_stopping.load(); }

  // Another socket to shut when the server stops (a connection onward), and its close.
  void track(int fd);
  void close(int fd);
  // Waits `pause`; false when the server stops first.
  bool wait(std::chrono::milliseconds pause) const;

private:
  void accept_loop();

  Serve m_serve;
  int m_listen_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connections{0};
  std::mutex m_mutex;
  std::vector<std::thread> m_workers;
  std::vector<int> m_open_fds;
  std::thread m_acceptor;
};

} // namespace lodera::testing
