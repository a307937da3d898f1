/*
 * Checks how XdgOpener launches an external program by having it run a shell script in place of
 * the real one. A test builds a FakeOpener, gives the script's path to an XdgOpener, opens
 * something, then looks at the returned result and at the arguments the script wrote to disk. The
 * script reads its exit code from a file when it runs, so that file has to be set before the open
 * call.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "platform/opener_xdg.hpp"
#include "temp_dir.hpp"

namespace lodera::platform {
namespace {

using testing::TempDir;

// A stand-in for xdg-open: writes each argument on a line of its own (NUL-separated, so a
// newline inside one argument shows), then exits with the code in its first line of
// `exit_code`, or keeps running until `stop` appears when that reads "hang".
struct FakeOpener {
  TempDir dir;
  std::filesystem::path program = dir.path() / "fake-open";
  std::filesystem::path args_file = dir.path() / "args";
  std::filesystem::path code_file = dir.path() / "exit_code";
  std::filesystem::path stop_file = dir.path() / "stop";

  FakeOpener() {
    std::ofstream script(program);
    // Without an exit_code file `cat` fails and `echo 0` supplies the code, so a fresh fake
    // reports success.
    script << "#!/bin/sh\n"
           << "printf '%s\\0' \"$@\" > '" << args_file.string() << "'\n"
           << "code=$(cat '" << code_file.string() << "' 2>/dev/null || echo 0)\n"
           << "if [ \"$code\" = hang ]; then i=0; while [ ! -e '" << stop_file.string()
           << "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; exit 0; fi\n"
           << "exit \"$code\"\n";
    // Closing flushes the script and ends write access; Linux refuses to execute a file still open
    // for writing.
    script.close();
    ::chmod(program.c_str(), 0755);
  }
  void exit_with(std::string code) { std::ofstream(code_file) << code; }
  // Splits the recorded bytes at each NUL, so an argument holding a newline stays one entry. The
  // script truncates the file on each run, so only the latest call is seen.
  std::vector<std::string> received() {
    std::ifstream in(args_file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    std::vector<std::string> args;
    std::string text = all.str(), current;
    for (char c : text) {
      if (c == '\0') {
        args.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return args;
  }
};

TEST(XdgOpener, TargetsReachTheProgramAsOneUnchangedArgument) {
  const std::string targets[] = {
      "/home/marie/Coffre familial",
      "/tmp/a;rm -rf x",
      "/tmp/$(touch pwned)",
      "/tmp/`id`",
      "/tmp/quote'\"s",
      "/tmp/line\nbreak",
      "/tmp/é ü 文件",
  };
  for (const auto& target : targets) {
    FakeOpener fake;
    XdgOpener opener(fake.program.string());
    ASSERT_TRUE(opener.open_path(target)) << target;
    EXPECT_EQ(fake.received(), std::vector<std::string>{target});
    EXPECT_FALSE(std::filesystem::exists(fake.dir.path() / "pwned"));
  }
}

TEST(XdgOpener, ATargetThatWouldReadAsAnOptionIsNotOne) {
  FakeOpener fake;
  XdgOpener opener(fake.program.string());
  // With `./` in front the path names the same relative file but no longer starts with a dash.
  ASSERT_TRUE(opener.open_path("--help"));
  EXPECT_EQ(fake.received(), std::vector<std::string>{"./--help"});

  // A URL that starts with a dash is refused, not rewritten as a path is.
  EXPECT_FALSE(opener.open_url("--version"));
  EXPECT_FALSE(opener.open_url(""));
  EXPECT_FALSE(opener.open_url("https://a.example/\nx"));
  EXPECT_FALSE(opener.open_path(""));
  ASSERT_TRUE(opener.open_url("https://app.example/fr/device?port=1&state=x"));
  EXPECT_EQ(fake.received(), std::vector<std::string>{"https://app.example/fr/device?port=1&state=x"});
}

TEST(XdgOpener, FailuresComeBackAsText) {
  FakeOpener fake;
  XdgOpener opener(fake.program.string());
  fake.exit_with("2");
  auto failed = opener.open_path("/nowhere");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(code 2)"), std::string::npos) << failed.error();

  XdgOpener missing((fake.dir.path() / "no-such-program").string());
  auto absent = missing.open_path("/tmp");
  ASSERT_FALSE(absent);
  EXPECT_FALSE(absent.error().empty());
}

TEST(XdgOpener, AHandlerThatKeepsRunningCountsAsOpened) {
  FakeOpener fake;
  fake.exit_with("hang");
  // The opener gets 100 ms, while the script polls up to 100 times at 50 ms, about 5 s. Waiting
  // for its exit would break the 3 s bound below.
  XdgOpener opener(fake.program.string(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(opener.open_path("/tmp"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Let the stand-in end before its folder goes.
  std::ofstream(fake.stop_file) << "";
  // At one poll per 50 ms, this leaves the script about six chances to see the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

} // namespace
} // namespace lodera::platform
