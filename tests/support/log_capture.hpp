#pragma once
// Captures the log lines written while it is installed; the former outputs come back
// when it goes.

#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace lodera::testing {

class LogCapture {
public:
  LogCapture() : m_output(std::make_shared<Output>()) { log::set_outputs({m_output}); }
  ~LogCapture() { log::set_outputs({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard guard(m_output->mutex);
    return m_output->lines;
  }
  void clear() {
    std::lock_guard guard(m_output->mutex);
    m_output->lines.clear();
  }
  // Lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> found;
    for (auto& line : lines())
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

private:
  struct Output final : log::Output {
    void write(std::string_view line) override {
      std::lock_guard guard(mutex);
      lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Output> m_output;
};

} // namespace lodera::testing
