#pragma once
// Whole-file reads and writes for tests, and golden files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace lodera::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the bytes whole, creating missing parent folders; fails the test when it cannot.
inline void write_file(const std::filesystem::path& path, std::string_view bytes = {}) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

// The environment variable that makes expect_golden rewrite the golden files.
inline constexpr const char* kRegenerateGolden = "LODERA_REGENERATE_GOLDEN";

// Compares `text` with tests/fixtures/<name>, byte for byte. With LODERA_REGENERATE_GOLDEN
// set, writes `text` there first (after an intended change; review the diff).
inline void expect_golden(std::string_view name, std::string_view text) {
  const auto path = std::filesystem::path(LODERA_SOURCE_DIR) / "tests/fixtures" / name;
  if (std::getenv(kRegenerateGolden)) write_file(path, text);
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing; run with " << kRegenerateGolden << "=1";
  EXPECT_EQ(text, read_file(path)) << "differs from " << path << "; " << kRegenerateGolden
                                   << "=1 rewrites it after an intended change";
}

} // namespace lodera::testing
