#pragma once
// Whole-file reads for tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lodera::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

} // namespace lodera::testing
