#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

namespace lodera::log {
namespace {

using testing::read_file;

TEST(Log, LineFormatIsUtcWithTargetAndLevel) {
  // 2026-03-07 08:05:09 UTC
  auto when = std::chrono::system_clock::from_time_t(1772870709);
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  EXPECT_EQ(format_line(when, target::sync, Level::Info, "Synchronisation terminée"),
            "[2026-03-07][08:05:09][lodera_desktop_lib::sync][INFO] Synchronisation terminée\n");
  EXPECT_EQ(format_line(when, target::alerts, Level::Warn, "x"),
            "[2026-03-07][08:05:09][lodera_desktop_lib::alerts][WARN] x\n");
  EXPECT_EQ(format_line(when, "t", Level::Error, ""), "[2026-03-07][08:05:09][t][ERROR] \n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, RotationRule) {
  struct Case {
    std::size_t existing;     // bytes already in the file before opening
    std::size_t line;         // length of the line written
    std::size_t after;        // file size after the write
    bool first_line_at_start; // the written line begins the file
  };
  const Case cases[] = {
      {40000, 20, 20, true},                            // a full file is started anew at open
      {45000, 20, 20, true},     {39990, 20, 20, true}, // would pass the limit: new file
      {39980, 20, 40000, false},                        // reaches the limit exactly: written
      {0, 50000, 50000, true},                          // an empty file takes a long line whole
      {100, 0, 100, false},                             // an empty write leaves the file as it was
      {40000, 0, 0, true},                              // a full file is started anew before any write
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto path = dir.path() / "logs" / "lodera.log";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(c.existing, 'o');
    auto out = FileOutput::create(dir.path() / "logs");
    ASSERT_TRUE(out) << out.error().message();
    std::string line(c.line, 'L');
    (*out)->write(line);
    std::string content = read_file(path);
    EXPECT_EQ(content.size(), c.after) << c.existing << "+" << c.line;
    // The whole file: either the line alone in a new file, or the old bytes and the line.
    const std::string expected = c.first_line_at_start ? line : std::string(c.existing, 'o') + line;
    EXPECT_TRUE(content == expected) << c.existing << "+" << c.line;
  }
}

TEST(Log, LongLineIsFollowedByANewFile) {
  testing::TempDir dir;
  auto out = FileOutput::create(dir.path());
  ASSERT_TRUE(out);
  (*out)->write(std::string(40001, 'a'));
  (*out)->write("next\n");
  EXPECT_EQ(read_file(dir.path() / "lodera.log"), "next\n");
}

TEST(Log, FolderThatCannotBeCreatedFailsInit) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto result = init(dir.path() / "file" / "logs");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "other");
}

TEST(Log, DebugIsDroppedAndInfoReachesEveryOutput) {
  struct Capture final : Output {
    void write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  set_outputs({a, b});
  debug(target::webdav, "réponse {}", "détaillée");
  info(target::webdav, "réponse {} {}", 207, "PROPFIND");
  set_outputs({});
  ASSERT_EQ(a->lines.size(), 1u);
  EXPECT_EQ(a->lines, b->lines);
  EXPECT_NE(a->lines[0].find("[lodera_desktop_lib::webdav][INFO] réponse 207 PROPFIND\n"), std::string::npos);
}

TEST(Log, LinesOfManyThreadsNeverInterleave) {
  testing::TempDir dir;
  auto out = FileOutput::create(dir.path(), 10'000'000);
  ASSERT_TRUE(out);
  std::shared_ptr<Output> file(std::move(*out));
  set_outputs({file});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info(target::sync, "{}", std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  set_outputs({});
  std::istringstream lines(read_file(dir.path() / "lodera.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto message = line.substr(line.find("] ") + 2);
    ASSERT_EQ(message.size(), 100u);
    EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos);
  }
  EXPECT_EQ(count, 1600);
}

TEST(Log, ATextFromOutsideCannotForgeALine) {
  // A server's text (a decoded href, a header) reaches log messages as it is.
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"zone /a\n[2026-03-07][08:05:09][lodera_desktop_lib::sync][ERROR] faux",
       "zone /a\\n[2026-03-07][08:05:09][lodera_desktop_lib::sync][ERROR] faux"},
      {std::string("nul \0 ici", 9), "nul \\u{0} ici"},
      {"cr\r\x1b[2Jesc\x7f", "cr\\r\\u{1b}[2Jesc\\u{7f}"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u{85} \\u{9b}"},
      // Ordinary text stays byte for byte, tabs and backslashes included.
      {"Allow: GET,\tPUT — été \\n \xC2\xA0", "Allow: GET,\tPUT — été \\n \xC2\xA0"},
      {"", ""},
  };
  auto when = std::chrono::system_clock::from_time_t(1772870709);
  for (const auto& c : cases) {
    std::string line = format_line(when, target::webdav, Level::Info, c.message);
    EXPECT_EQ(line, "[2026-03-07][08:05:09][lodera_desktop_lib::webdav][INFO] " + c.written + "\n");
  }
}

// Runs `work` where it cannot delete in a folder it does not own: as an unprivileged
// user in a child process when this runs as root (root deletes anything), in place
// otherwise. Standard error goes to `stderr_file` meanwhile.
void without_delete_rights(const std::filesystem::path& folder, const std::filesystem::path& stderr_file,
                           const std::function<void()>& work) {
  int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(err, 0);
  if (::geteuid() == 0) {
    // The unprivileged user must reach the folder through the test's own temporary one.
    std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(err, STDERR_FILENO);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      work();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(err, STDERR_FILENO);
    work();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  ::close(err);
}

TEST(Log, AFileThatCannotBeDeletedDoesNotGrowPastTheLimit) {
  testing::TempDir dir;
  auto folder = dir.path() / "logs";
  std::filesystem::create_directories(folder);
  auto path = folder / "lodera.log";
  const std::string old(39990, 'o');
  std::ofstream(path, std::ios::binary) << old;
  std::filesystem::permissions(path, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                         ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec);
  without_delete_rights(folder, dir.path() / "stderr", [&] {
    auto out = FileOutput::create(folder);
    if (!out) ::_exit(3);
    (*out)->write("une ligne de vingt.\n");
    (*out)->write("et une autre encore\n");
  });
  // Both records are lost for the file and said on standard error with the failure.
  EXPECT_TRUE(read_file(path) == old) << read_file(path).size();
  std::string reported = read_file(dir.path() / "stderr");
  EXPECT_NE(reported.find("journal : suppression de " + path.string()), std::string::npos) << reported;
  EXPECT_NE(reported.find("une ligne de vingt."), std::string::npos) << reported;
  EXPECT_NE(reported.find("et une autre encore"), std::string::npos) << reported;

  // Full at start and not deletable: the start goes on, and the line is lost the same way.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100, 'o');
  without_delete_rights(folder, dir.path() / "stderr", [&] {
    auto out = FileOutput::create(folder);
    if (!out) ::_exit(3);
    (*out)->write("au démarrage\n");
  });
  EXPECT_EQ(read_file(path).size(), old.size() + 100);
  EXPECT_NE(read_file(dir.path() / "stderr").find("au démarrage"), std::string::npos);
}

} // namespace
} // namespace lodera::log
