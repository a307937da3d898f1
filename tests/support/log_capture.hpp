#pragma once
// Captures the log lines written while it lives (the facade is process-wide, so tests
// that use it must not run log-writing work in parallel threads of their own).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace lodera::testing {

class LogCapture {
public:
  LogCapture() : m_sink(std::make_shared<Sink>()) { log::set_outputs({m_sink}); }
  ~LogCapture() { log::set_outputs({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard guard(m_sink->mutex);
    return m_sink->lines;
  }
  // The lines' text after the "[...][target][LEVEL] " stamp, without the line feed.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      auto end = line.find("] ");
      std::string text = end == std::string::npos ? line : line.substr(end + 2);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }

private:
  struct Sink final : log::Output {
    void write(std::string_view line) override {
      std::lock_guard guard(mutex);
      lines.emplace_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> m_sink;
};

} // namespace lodera::testing
