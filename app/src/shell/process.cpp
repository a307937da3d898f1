#include "shell/process.hpp"
#include "core/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <filesystem>

namespace lodera::shell {

std::string current_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path.string();
}

std::string exec_program(const std::string& path) {
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  ::execv(path.c_str(), argv);
  return system_text(errno);
}

} // namespace lodera::shell
