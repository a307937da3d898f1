#pragma once
// The process-wide logging facade: records at INFO and above go to standard output and
// to the log file, one whole line at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd_io.hpp"

namespace lodera::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

namespace target {
inline constexpr std::string_view alerts = "lodera_desktop_lib::alerts";
inline constexpr std::string_view cloud = "lodera_desktop_lib::cloud";
inline constexpr std::string_view commands = "lodera_desktop_lib::commands";
inline constexpr std::string_view config = "lodera_desktop_lib::config";
inline constexpr std::string_view sync = "lodera_desktop_lib::sync";
inline constexpr std::string_view watcher = "lodera_desktop_lib::sync::watcher";
inline constexpr std::string_view tray = "lodera_desktop_lib::tray";
inline constexpr std::string_view webdav = "lodera_desktop_lib::webdav";
} // namespace target

inline constexpr std::uint64_t kLogFileLimit = 40000;

std::string_view level_name(Level level);
// The text with its control characters written out ("\n", "\r", "\u{0}", "\u{1b}",
// C1 controls as "\u{85}"), so that one record stays one line whatever a server sends.
// Tabs and every other character stay as they are.
std::string escape_controls(std::string_view text);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the stamp in UTC, the message
// passed through `escape_controls`.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// One output of the facade; writes a formatted line whole.
class Output {
public:
  virtual ~Output() = default;
  virtual void write(std::string_view line) = 0;
};

// The log file with its size rule: a file of 40000 bytes or more is started anew at
// open, and a line that would take a non-empty file past the limit starts a new file.
class FileOutput final : public Output {
public:
  static Result<std::unique_ptr<FileOutput>> create(const std::filesystem::path& folder,
                                                    std::uint64_t limit = kLogFileLimit);
  ~FileOutput() override;
  void write(std::string_view line) override;
  const std::filesystem::path& path() const { return m_path; }

private:
  FileOutput(std::filesystem::path path, std::uint64_t limit) : m_path(std::move(path)), m_limit(limit) {}
  bool open_append(std::string& error);
  enum class Restart : std::uint8_t { Done, NotDeleted, NotOpened };
  // Deletes the file and opens a new, empty one; on failure `error` says why and no file
  // is left open.
  Restart restart(std::string& error);

  std::filesystem::path m_path;
  std::uint64_t m_limit;
  std::uint64_t m_size = 0;
  OwnedFd m_fd;
  std::mutex m_mutex;
};

class StdoutOutput final : public Output {
public:
  void write(std::string_view line) override;

private:
  std::mutex m_mutex;
};

// Installs the process's outputs (standard output, then the file in `log_folder`).
// Fails when the folder cannot be created or the file cannot be opened.
Result<void> init(const std::filesystem::path& log_folder);
// Replaces the outputs; for the start-up path and for tests that capture lines.
void set_outputs(std::vector<std::shared_ptr<Output>> outputs);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, tgt, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, tgt, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, tgt, fmt::format(format, std::forward<Args>(args)...));
}
// Below the filter: the arguments are never formatted.
template <class... Args>
void debug(std::string_view tgt, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, tgt, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace lodera::log
