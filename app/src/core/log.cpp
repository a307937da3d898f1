/*
 * Turns log records into single text lines and hands them to a process-wide list of outputs. A
 * record passes the level filter, is formatted once under a shared lock, and then goes to the
 * outputs in turn, while replacing the list takes the same lock exclusively. Since several threads
 * may hold the shared lock together, the file and standard output each serialise their own writes
 * with a mutex. The file output also tracks its size and starts over at its limit. Trouble inside
 * an output is told on standard error and not returned to the logging caller.
 */
#include "core/log.hpp"
#include "core/fd_io.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <system_error>

namespace lodera::log {

namespace {

struct Facade {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<Output>> outputs;
};

// The facade is process-wide by nature: every thread and every library logs through it.
Facade& facade() {
  // Built on first use, with initialisation that is thread-safe in C++, so even code running
  // before main can log.
  static Facade instance;
  return instance;
}

// Writes straight to the descriptor: going through the facade would come back to the output whose
// mutex the caller still holds, and deadlock.
void report_failure(std::string_view what, std::string_view line) {
  std::string text = "journal : " + std::string(what);
  if (!line.empty()) text += " : " + std::string(line);
  // A formatted line already ends in a newline, while a bare error text does not.
  if (text.empty() || text.back() != '\n') text += '\n';
  int error = 0;
  write_all(STDERR_FILENO, text, error);
}

// Sets `width` to the bytes looked at, so the caller can step over them: C2 85 is a control of
// width 2, C2 A0 is an ordinary character of width 2.
bool is_control_at(std::string_view text, std::size_t i, std::size_t& width) {
  auto c = static_cast<unsigned char>(text[i]);
  width = 1;
  if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  // C1 controls (U+0080..U+009F) in UTF-8; a terminal reads some of them as escapes.
  if (c == 0xC2 && i + 1 < text.size()) {
    auto next = static_cast<unsigned char>(text[i + 1]);
    width = 2;
    return next >= 0x80 && next <= 0x9F;
  }
  return false;
}

} // namespace

std::string escape_controls(std::string_view text) {
  std::size_t width = 1;
  std::size_t i = 0;
  while (i < text.size() && !is_control_at(text, i, width)) i += width;
  // The usual case: nothing to escape, so the text is copied in one go.
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    if (!is_control_at(text, i, width)) {
      out.append(text.substr(i, width));
    } else if (text[i] == '\n') {
      out += "\\n";
    } else if (text[i] == '\r') {
      out += "\\r";
    } else {
      unsigned code = width == 2 ? static_cast<unsigned char>(text[i + 1]) : static_cast<unsigned char>(text[i]);
      out += fmt::format("\\u{{{:x}}}", code);
    }
    i += width;
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
  case Level::Error: return "ERROR";
  case Level::Warn: return "WARN";
  case Level::Info: return "INFO";
  case Level::Debug: return "DEBUG";
  case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // The reentrant form is needed because threads format lines at the same time, and gmtime would
  // share one buffer.
  gmtime_r(&secs, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target, level_name(level),
                     escape_controls(message));
}

Result<std::unique_ptr<FileOutput>> FileOutput::create(const std::filesystem::path& folder, std::uint64_t limit) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AppError::other("création de " + folder.string() + " : " + ec.message()));
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<FileOutput> out(new FileOutput(folder / "lodera.log", limit));
  std::string error;
  if (!out->open_append(error)) return fail(AppError::other(error));
  // A file that cannot be deleted still gives a usable output, but one that cannot be reopened
  // makes creation fail.
  if (out->m_size >= limit) {
    switch (out->restart(error)) {
    case Restart::Done: break;
    case Restart::NotDeleted:
      // Said on standard error; each later line tries again and is lost for this output
      // while it still fails.
      report_failure(error, "");
      break;
    case Restart::NotOpened: return fail(AppError::other(error));
    }
  }
  return out;
}

FileOutput::~FileOutput() = default;

bool FileOutput::open_append(std::string& error) {
  m_fd.reset(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!m_fd.valid()) {
    error = "ouverture de " + m_path.string() + " : " + system_text(errno);
    return false;
  }
  struct stat st {};
  // Bytes from earlier runs count towards the limit, as the file is opened for appending.
  m_size = ::fstat(m_fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

FileOutput::Restart FileOutput::restart(std::string& error) {
  m_fd.reset();
  // A file that is already gone is as good as deleted.
  if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
    // Writing on into the old file would grow it past the limit for good.
    error = "suppression de " + m_path.string() + " : " + system_text(errno);
    return Restart::NotDeleted;
  }
  if (!open_append(error)) return Restart::NotOpened;
  m_size = 0;
  return Restart::Done;
}

void FileOutput::write(std::string_view line) {
  std::lock_guard guard(m_mutex);
  std::string error;
  // The descriptor is closed after a failed restart, so this is where a later line tries again.
  if (!m_fd.valid() && !open_append(error)) {
    report_failure(error, line);
    return;
  }
  // With a limit of 40000 and 39990 bytes written, a 10-byte line still fits and an 11-byte one
  // starts a new file. An empty file takes a line of any length, since restarting would gain
  // nothing.
  if (m_size != 0 && m_size + line.size() > m_limit && restart(error) != Restart::Done) {
    report_failure(error, line);
    return;
  }
  int error_number = 0;
  if (!write_all(m_fd.get(), line, error_number)) {
    report_failure(std::string("écriture de ") + m_path.string() + " : " + system_text(error_number), line);
    return;
  }
  m_size += line.size();
}

void StdoutOutput::write(std::string_view line) {
  std::lock_guard guard(m_mutex);
  // A windowed process may have no standard output; a closed one is no failure worth reporting.
  int error = 0;
  if (!write_all(STDOUT_FILENO, line, error) && error != EBADF) report_failure("sortie standard", line);
}

Result<void> init(const std::filesystem::path& log_folder) {
  auto file = FileOutput::create(log_folder);
  if (!file) return fail(file.error());
  // Reached only once the file is open, so a failed start leaves the earlier outputs in place.
  set_outputs({std::make_shared<StdoutOutput>(), std::shared_ptr<Output>(std::move(*file))});
  return {};
}

void set_outputs(std::vector<std::shared_ptr<Output>> outputs) {
  auto& f = facade();
  // Waits for running writes to finish, so no thread walks the list while it changes. An output
  // must therefore not call this from its own write.
  std::unique_lock guard(f.mutex);
  f.outputs = std::move(outputs);
}

// Relies on the enumerators running from most to least severe.
bool enabled(Level level) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto& f = facade();
  std::shared_lock guard(f.mutex);
  if (f.outputs.empty()) return;
  std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
  for (auto& out : f.outputs) out->write(line);
}

} // namespace lodera::log
