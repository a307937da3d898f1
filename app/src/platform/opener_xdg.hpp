#pragma once
// Opens files, folders and addresses with the desktop's default handler through
// `xdg-open`. The target is one argument of an argument vector, never part of a shell
// command line, so no character in it can change what runs.

#include <chrono>
#include <string>
#include <vector>

#include "core/ports.hpp"

namespace lodera::platform {

class XdgOpener final : public Opener {
public:
  // `program` is looked up on PATH; `settle` bounds how long a call waits for the program
  // to report an early failure before the opening is taken as under way.
  explicit XdgOpener(std::string program = "xdg-open",
                     std::chrono::milliseconds settle = std::chrono::milliseconds(400));

  // A folder or file. A relative path that would read as an option is made "./"-relative.
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  // An address with a scheme; text that would read as an option is refused.
  std::expected<void, std::string> open_url(std::string_view url) override;

private:
  std::expected<void, std::string> run(const std::string& target);

  std::string m_program;
  std::chrono::milliseconds m_settle;
};

// The argument vector for one opening: the program, then the target alone.
std::vector<std::string> opener_argv(const std::string& program, const std::string& target);

} // namespace lodera::platform
