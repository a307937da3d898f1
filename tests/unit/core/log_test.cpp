#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "temp_dir.hpp"
#include "files.hpp"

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
  EXPECT_EQ(format_line(when, target::alerts, Level::Warn, "x"), "[2026-03-07][08:05:09][lodera_desktop_lib::alerts][WARN] x\n");
  EXPECT_EQ(format_line(when, "t", Level::Error, ""), "[2026-03-07][08:05:09][t][ERROR] \n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, RotationRule) {
  struct Case {
    std::size_t existing;    // bytes already in the file before opening
    std::size_t line;        // length of the line written
    std::size_t after;       // file size after the write
    bool first_line_at_start; // the written line begins the file
  };
  const Case cases[] = {
      {40000, 20, 20, true},   // a full file is started anew at open
      {45000, 20, 20, true},
      {39990, 20, 20, true},   // would pass the limit: new file
      {39980, 20, 40000, false}, // reaches the limit exactly: written
      {0, 50000, 50000, true}, // an empty file takes a long line whole
      {100, 0, 100, false},    // an empty write leaves the file as it was
      {40000, 0, 0, true},     // a full file is started anew even before anything is written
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

} // namespace
} // namespace lodera::log
