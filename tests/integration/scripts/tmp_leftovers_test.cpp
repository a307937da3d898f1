// scripts/tmp-leftovers, the check that ends scripts/test: it fails on an entry the run
// left in the temporary folder, and leaves alone what other programs hold there.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace lodera::testing {
namespace {

const std::string kScript = std::string(LODERA_SOURCE_DIR) + "/scripts/tmp-leftovers";
constexpr const char* kMark = "LODERA_TEST_RUN=run-of-this-test";

std::vector<std::string> environment_with(std::vector<std::string> extra) {
  for (char** entry = ::environ; *entry; ++entry) {
    std::string line = *entry;
    if (!line.starts_with("LODERA_TEST_RUN=") && !line.starts_with("LODERA_TMP_GRACE=")) extra.push_back(line);
  }
  return extra;
}

// Runs the script with this run's mark and no grace; answers its exit status and what it
// wrote on standard error.
std::pair<int, std::string> run_script(const std::string& mode, const std::filesystem::path& record,
                                       const std::filesystem::path& folder, const std::filesystem::path& err) {
  pid_t pid = spawn_child({"bash", "-c", "exec bash \"$0\" \"$@\" 2>'" + err.string() + "'", kScript, mode,
                           record.string(), folder.string()},
                          {.env = environment_with({kMark, "LODERA_TMP_GRACE=0"})});
  auto status = wait_child(pid, std::chrono::seconds(30));
  if (!status) stop_child(pid);
  return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, read_file(err)};
}

// A process that works in `dir` until stopped, with or without this run's mark.
pid_t holder_in(const std::filesystem::path& dir, bool marked) {
  pid_t pid = spawn_child({"sh", "-c", "cd \"$0\" && touch ready && exec sleep 100000", dir.string()},
                          {.env = environment_with(marked ? std::vector<std::string>{kMark} : std::vector<std::string>{})});
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

TEST(TmpLeftovers, FailsOnWhatTheRunLeftAndOnlyOnThat) {
  struct Case {
    const char* what;
    bool make_entry;
    int holder; // 0: none, 1: another program's process, 2: a process of this run
    int status;
  };
  const Case cases[] = {
      {"nothing new", false, 0, 0},
      {"an entry nobody holds", true, 0, 1},
      {"an entry another program works in", true, 1, 0},
      {"an entry a process of the run still works in", true, 2, 1},
  };
  for (const auto& c : cases) {
    TempDir root;
    const auto folder = root.path() / "tmp";
    std::filesystem::create_directories(folder / "there-before");
    auto [taken, taken_err] = run_script("snapshot", root.path() / "record", folder, root.path() / "err");
    ASSERT_EQ(taken, 0) << taken_err;

    pid_t holder = -1;
    if (c.make_entry) std::filesystem::create_directories(folder / "lodera-left-XXXX");
    if (c.holder) holder = holder_in(folder / "lodera-left-XXXX", c.holder == 2);
    auto [status, err] = run_script("check", root.path() / "record", folder, root.path() / "err");
    if (holder > 0) stop_child(holder);

    EXPECT_EQ(status, c.status) << c.what << ": " << err;
    EXPECT_EQ(err.find("there-before"), std::string::npos) << c.what;
    if (c.status == 1) EXPECT_NE(err.find("lodera-left-XXXX"), std::string::npos) << c.what << ": " << err;
  }
}

} // namespace
} // namespace lodera::testing
