/*
 * Decides by a file lock which process is the first to use a folder, and lets later ones reach it
 * through a Unix socket. Claiming yields an object in either role: the lock holder may then
 * listen, which starts a thread that answers requests, while the other role connects and asks for
 * the window. The lock is settled before the socket is touched, because holding it is what permits
 * removing an old socket file. Both sides derive the socket address the same way from the folder.
 */
#include "platform/single_instance.hpp"
#include "core/fd_io.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace lodera::platform {

namespace {

constexpr std::string_view kLockName = "lodera.lock";
constexpr std::string_view kSocketName = "lodera.sock";
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";
constexpr int kPeerTimeoutMs = 2000;

bool fill_address(sockaddr_un& address, const std::string& path) {
  address = {};
  address.sun_family = AF_UNIX;
  // Strictly shorter than the array, so that the zeroed last byte still ends the path. With the
  // 108 bytes Linux gives sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Reads until `want` bytes came or the peer stops; a slow or silent peer gives up.
std::string read_some(int fd, std::size_t want) {
  std::string got;
  char buffer[16];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPeerTimeoutMs) <= 0) break;
    // Asking for no more than is missing keeps the result from growing past `want`, so callers can
    // compare it whole with the expected text.
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

} // namespace

// Shared by the SingleInstance and its thread, so the descriptors and the callback last until both
// have let go.
struct SingleInstance::Listener {
  void run() {
    for (;;) {
      pollfd fds[2] = {{socket_fd.get(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // A poll that keeps failing would otherwise spin the thread at full speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Looked at before the socket, so a shutdown wins over a request that arrives at the same
      // moment.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int peer = ::accept4(socket_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      serve(peer);
      ::close(peer);
    }
  }

  void serve(int peer) {
    // Only the same user's processes may ask.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != ::getuid())
      return;
    if (read_some(peer, kShowRequest.size()) != kShowRequest) return;
    // The answer goes out only after the callback returns, on this same thread. A callback that
    // takes longer than kPeerTimeoutMs makes the asking copy give up and report no answer.
    show();
    send_all(peer, kAnswer);
  }

  OwnedFd socket_fd;
  OwnedFd wake_fd;
  std::function<void()> show;
};

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("création de " + folder.string() + " : " + ec.message());
  // O_PATH is enough here: the descriptor only serves as a starting point for openat, unlinkat and
  // the /proc path.
  OwnedFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return std::unexpected(folder.string() + " : " + system_text(errno));
  // Close-on-exec: a program opened from here (a viewer) must not keep the lock alive.
  OwnedFd lock_fd(
      ::openat(folder_fd.get(), std::string(kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return std::unexpected((folder / kLockName).string() + " : " + system_text(errno));
  while (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved at once, since building the message below may change errno.
    const int error = errno;
    // Another holder is a normal outcome and not an error. The object gets an empty lock
    // descriptor but keeps the folder's, which it needs to work out the socket address.
    if (error == EWOULDBLOCK)
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Other, folder, OwnedFd(), std::move(folder_fd)));
    return std::unexpected((folder / kLockName).string() + " : " + system_text(error));
  }
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(Role::First, folder, std::move(lock_fd), std::move(folder_fd)));
}

SingleInstance::~SingleInstance() {
  if (m_listener) {
    // Nobody reads the eventfd back, so it stays readable, and a thread busy serving a peer still
    // sees the wake-up on its next poll.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_listener->wake_fd.get(), &one, sizeof one);
  }
}

std::string SingleInstance::socket_address() const {
  std::string direct = (m_folder / kSocketName).string();
  if (direct.size() < sizeof(sockaddr_un{}.sun_path)) return direct;
  // For descriptor 7 this gives "/proc/self/fd/7/lodera.sock", short however deep the folder lies.
  // It holds only in this process and only while m_folder_fd is open.
  return "/proc/self/fd/" + std::to_string(m_folder_fd.get()) + "/" + std::string(kSocketName);
}

std::expected<void, std::string> SingleInstance::listen(std::function<void()> show) {
  if (m_role != Role::First) return std::unexpected(std::string("une autre copie détient le verrou"));
  if (m_listener) return std::unexpected(std::string("déjà à l'écoute"));
  auto listener = std::make_shared<Listener>();
  listener->show = std::move(show);
  sockaddr_un address{};
  if (!fill_address(address, socket_address())) return std::unexpected(std::string("adresse trop longue"));
  // A socket left by a copy that ended; only the lock holder may replace it.
  ::unlinkat(m_folder_fd.get(), std::string(kSocketName).c_str(), 0);
  listener->socket_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->socket_fd.valid()) return std::unexpected(system_text(errno));
  // bind fails when the name already exists, which is why the old socket file is unlinked first.
  if (::bind(listener->socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener->socket_fd.get(), 8) != 0)
    return std::unexpected((m_folder / kSocketName).string() + " : " + system_text(errno));
  listener->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!listener->wake_fd.valid()) return std::unexpected(system_text(errno));
  try {
    // The thread keeps its own reference and ends when woken by the destructor.
    std::thread([listener] { listener->run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Set last: after a failure above, m_listener is still empty, the local listener closes its
  // descriptors, and listen may be called again.
  m_listener = std::move(listener);
  return {};
}

bool SingleInstance::ask_first_to_show(std::chrono::milliseconds patience) const {
  sockaddr_un address{};
  if (!fill_address(address, socket_address())) return false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Each try takes a new socket, as POSIX leaves a socket's state unspecified after a failed
    // connect.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Once connected the outcome is final and there is no second try. `patience` limits only the
      // connection attempts, so the wait for the answer comes on top of it.
      bool answered = send_all(fd, kShowRequest) && read_some(fd, kAnswer.size()) == kAnswer;
      ::close(fd);
      return answered;
    }
    ::close(fd);
    // Not listening yet (the first copy is starting) or not at all (it is ending).
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

} // namespace lodera::platform
