/*
 * Accepts connections on a loopback port and gives each one a worker thread, which runs the serve
 * callback and then closes the socket. The worker list and the list of open descriptors share one
 * mutex, while the stop flag is atomic. Shutdown goes in a fixed order: the flag, the acceptor,
 * the open sockets, then the workers.
 */
#include "loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace lodera::testing {

LoopbackListener::LoopbackListener(Serve serve) : m_serve(std::move(serve)) {
  m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen_fd < 0) std::abort();
  int one = 1;
  ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so bind picks a free one and getsockname writes it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen_fd, 64) != 0 ||
      ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  m_port = ntohs(addr.sin_port);
  m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
  m_stopping = true;
  ::shutdown(m_listen_fd, SHUT_RDWR);
  m_acceptor.join();
  ::close(m_listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(m_mutex);
    for (int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(m_workers);
  }
  // Joined outside the lock, because a worker ends in close(), which takes m_mutex; holding it
  // here would deadlock.
  for (auto& w : workers) w.join();
}

void LoopbackListener::track(int fd) {
  std::lock_guard guard(m_mutex);
  m_open_fds.push_back(fd);
  // Stopping already: the destructor may have passed this socket by.
  if (m_stopping) ::shutdown(fd, SHUT_RDWR);
}

// Closing and forgetting happen under one lock, so the destructor cannot shut a descriptor number
// that the system has already reused.
void LoopbackListener::close(int fd) {
  std::lock_guard guard(m_mutex);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(m_open_fds, fd);
}

bool LoopbackListener::wait(std::chrono::milliseconds pause) const {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!m_stopping) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // Short slices let a stop be noticed soon: a 50 ms pause sleeps about 20, 20 and 10 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
  return false;
}

void LoopbackListener::accept_loop() {
  while (!m_stopping) {
    int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (m_stopping) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++m_connections;
    std::lock_guard guard(m_mutex);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    m_open_fds.push_back(fd);
    m_workers.emplace_back([this, fd] {
      m_serve(fd);
      close(fd);
    });
  }
}

} // namespace lodera::testing
