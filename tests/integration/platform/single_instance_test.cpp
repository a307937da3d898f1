// One copy per profile: the lock, and a later copy's request to show the window.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/single_instance.hpp"
#include "temp_dir.hpp"

namespace lodera::platform {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstance::Role;

// Claims the folder and turns an error into a test failure and a null result. Finding another copy
// is not an error: the claim succeeds and role() tells which case it is.
std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder) {
  auto claimed = SingleInstance::claim(folder);
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
  return claimed ? std::move(*claimed) : nullptr;
}

TEST(SingleInstance, ASecondCopyFindsTheFirstAndAsksItToShowItsWindow) {
  testing::TempDir dir;
  auto folder = dir.path() / "com.lodera.desktop"; // made when missing
  auto first = claim(folder);
  ASSERT_EQ(first->role(), Role::First);
  // Atomic because the callback runs while this thread is blocked in ask_first_to_show, so on
  // another thread.
  std::atomic<int> shown{0};
  ASSERT_TRUE(first->listen([&] { ++shown; }));

  auto second = claim(folder);
  ASSERT_EQ(second->role(), Role::Other);
  EXPECT_TRUE(second->ask_first_to_show(5s));
  EXPECT_TRUE(claim(folder)->ask_first_to_show(5s));
  // Read without waiting: a request may be answered only after the callback has run, or this count
  // could still be too low.
  EXPECT_EQ(shown.load(), 2);
  // Listening belongs to the copy that holds the lock; another one is turned down and leaves the
  // first one's socket alone.
  EXPECT_FALSE(second->listen([] {}));

  // Another profile is another lock.
  EXPECT_EQ(claim(dir.path() / "autre")->role(), Role::First);
}

TEST(SingleInstance, TheLockGoesWithTheFirstCopyAndItsSocketIsReplaced) {
  testing::TempDir dir;
  {
    auto first = claim(dir.path());
    ASSERT_EQ(first->role(), Role::First);
    ASSERT_TRUE(first->listen([] {}));
  }
  // The copy ended and left its socket behind; the next start is the first again.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "lodera.sock"));
  auto next = claim(dir.path());
  ASSERT_EQ(next->role(), Role::First);
  std::atomic<int> shown{0};
  // Binding to a path that already exists fails, so listen has to clear the leftover socket first.
  ASSERT_TRUE(next->listen([&] { ++shown; }));
  EXPECT_TRUE(claim(dir.path())->ask_first_to_show(5s));
  EXPECT_EQ(shown.load(), 1);
}

TEST(SingleInstance, AFirstCopyNotListeningYetIsWaitedForAWhile) {
  testing::TempDir dir;
  auto first = claim(dir.path());
  auto second = claim(dir.path());
  ASSERT_EQ(second->role(), Role::Other);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(second->ask_first_to_show(300ms));
  // Giving up early would fail too: with nobody listening, the whole time allowed must be used.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  std::atomic<int> shown{0};
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(first->listen([&] { ++shown; }));
  });
  // The listener appears about 300 ms into this call, so it succeeds only if it keeps trying after
  // the first refused connection.
  EXPECT_TRUE(second->ask_first_to_show(10s));
  late.join();
  EXPECT_EQ(shown.load(), 1);
}

TEST(SingleInstance, AFolderWithALongPathStillWorks) {
  // Longer than a Unix socket address can hold.
  testing::TempDir dir;
  // The added part alone is 60 + 1 + 60 + 1 + 18 = 140 characters, while sun_path holds 108 bytes
  // on Linux.
  auto folder = dir.path() / std::string(60, 'a') / std::string(60, 'b') / "com.lodera.desktop";
  auto first = claim(folder);
  std::atomic<int> shown{0};
  ASSERT_TRUE(first->listen([&] { ++shown; }));
  EXPECT_TRUE(claim(folder)->ask_first_to_show(5s));
  EXPECT_EQ(shown.load(), 1);
}

TEST(SingleInstance, AnythingButTheRequestShowsNothing) {
  testing::TempDir dir;
  auto first = claim(dir.path());
  std::atomic<int> shown{0};
  ASSERT_TRUE(first->listen([&] { ++shown; }));
  // A different word, an unfinished one, and a connection that closes without sending anything.
  for (std::string_view bytes : {"quit\n", "sho", ""}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir.path() / "lodera.sock").string();
    // The address starts zeroed, so the copied path is already null-terminated.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    // Zero means the other side closed without answering.
    EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 0);
    ::close(fd);
  }
  EXPECT_EQ(shown.load(), 0);
  // The bad connections must not have stopped the listener: a proper request is still served.
  EXPECT_TRUE(claim(dir.path())->ask_first_to_show(5s));
  EXPECT_EQ(shown.load(), 1);
}

} // namespace
} // namespace lodera::platform
