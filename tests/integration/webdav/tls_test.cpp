// TLS verification stays on: a server whose certificate nobody vouches for is refused.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "temp_dir.hpp"
#include "webdav/client.hpp"

namespace lodera::webdav {
namespace {

// Makes a throwaway self-signed certificate with the openssl command, serves it from a forked
// openssl s_server on a loopback port, and expects dav_probe to fail with the general send error.
// The order matters: certificate, port, fork, polling until the port accepts a connection, probe,
// then stopping the child.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back before the
// socket is closed.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(Tls, SelfSignedServerIsRefused) {
  testing::TempDir dir;
  const std::string key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                                " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);

  const int port = free_port();
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This setting survives execlp, so the openssl server is killed too if the test process dies
    // before reaching the kill below.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
           "-www", "-quiet", nullptr);
    _exit(127);
  }
  bool up = false;
  // Up to 200 tries 25 ms apart, about 5 seconds.
  for (int i = 0; i < 200 && !up; ++i) {
    up = listening(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Result<void> result = fail(AppError::other("server did not start"));
  if (up) {
    auto client = build_dav_client("https://" + accept, "alice", "secret");
    ASSERT_TRUE(client);
    result = dav_probe(*client);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  // Checked after kill and waitpid, because a failing ASSERT returns at once and would leave the
  // child running.
  ASSERT_TRUE(up);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::network("error sending request for url (https://" + accept + "/)"));
}

} // namespace
} // namespace lodera::webdav
