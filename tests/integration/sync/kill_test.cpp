// A pass killed with SIGKILL at random points of its downloads and uploads, then a new
// pass: no document truncated or lost on either side, no part file sent to the vault.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "apache_dav.hpp"
#include "sync/ignore.hpp"
#include "sync_fixture.hpp"
#include "test_seed.hpp"
#include "webdav/remote_store.hpp"

namespace lodera::sync {
namespace {

using lodera::testing::ApacheDav;
using testing_support::SyncFixture;
using testing_support::Tree;
namespace fs = std::filesystem;

// The tree as a user would check it, minus what the ignore rules keep out of the vault
// (part files, temporary marker files left by a kill); contents shown as size and hash
// so that a failure prints short.
Tree as_checked(Tree tree) {
  std::erase_if(tree, [](const auto& e) { return is_ignored_name(fs::path(e.first).filename().string()); });
  for (auto& [_, content] : tree)
    if (content != "<dir>")
      content = std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
  return tree;
}

// One pass in a child process of its own (own connection, own database handle).
pid_t start_pass(const ApacheDav& dav, const fs::path& dir, const SyncContext& like) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto client = webdav::build_dav_client(dav.base_url(), dav.user(), dav.password());
  auto connection = state::open_state_db(dir / "state.db");
  if (!client || !connection) ::_exit(2);
  SyncContext context = make_sync_context(*client, like.root, like.zone, like.device_name, like.owner,
                                          state::StateDb(std::move(*connection)), nullptr);
  auto summary = sync_pass(context);
  ::_exit(summary ? 0 : 1);
}

TEST(KilledPass, NothingTruncatedNothingLostNoPartFileSynced) {
  auto dav = ApacheDav::start();
  ASSERT_TRUE(dav) << dav.error();
  auto seed = lodera::testing::test_seed(20261217);
  SCOPED_TRACE(seed.trace);
  std::mt19937 random(seed.value);
  auto client = webdav::build_dav_client((*dav)->base_url(), (*dav)->user(), (*dav)->password());
  ASSERT_TRUE(client);

  int interrupted = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string zone = "/Kill" + std::to_string(round);
    SyncFixture f{std::make_shared<webdav::DavRemoteStore>(*client), zone};
    f.context.client = *client;
    Tree expected;
    for (int i = 0; i < 30; ++i) {
      std::string down = "down/d" + std::to_string(i) + ".bin", up = "up/u" + std::to_string(i) + ".bin";
      std::string a(150000 + i, static_cast<char>('a' + i % 26)), b(150000 + i, static_cast<char>('A' + i % 26));
      f.write_remote(down, a);
      f.write_local(up, b);
      expected[down] = a;
      expected[up] = b;
    }
    expected["down"] = expected["up"] = "<dir>";

    // Several kills at random moments, each followed by another killed or whole pass.
    for (int kill = 0; kill < 3; ++kill) {
      pid_t child = start_pass(**dav, f.dir(), f.context);
      ASSERT_GT(child, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 150));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      if (WIFSIGNALED(status)) ++interrupted;
    }
    pid_t child = start_pass(**dav, f.dir(), f.context);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto remote = f.remote_state();
    for (const auto& [path, _] : remote) EXPECT_FALSE(path.ends_with(".lodera-part")) << path;
    EXPECT_EQ(as_checked(remote), as_checked(expected));
    EXPECT_EQ(remote.size(), expected.size());
    EXPECT_EQ(as_checked(f.local_state()), as_checked(expected));
    // Settled: the next pass has nothing to do.
    EXPECT_EQ(f.settle(), PassSummary{});
  }
  // The kills must have landed inside passes, or this test proves nothing.
  EXPECT_GE(interrupted, 4);
}

} // namespace
} // namespace lodera::sync
