#pragma once
// A dialog provider for the shell's tests: records each dialog's options and keeps its
// answer channel, so the test answers as the user would (paths, or a cancel) when it
// chooses. Used on the event-loop thread only.

#include <optional>
#include <string>
#include <vector>

#include "shell/dialogs.hpp"

namespace lodera::testing {

class ScriptedDialogs final : public shell::DialogProvider {
public:
  void open(const shell::OpenDialogOptions& options, Done done) override {
    opened.push_back(options);
    m_waiting.push_back(std::move(done));
  }

  bool waiting() const { return !m_waiting.empty(); }

  // Answers the oldest open dialog; false when none is open.
  bool answer(std::optional<std::vector<std::string>> paths) {
    if (m_waiting.empty()) return false;
    Done done = std::move(m_waiting.front());
    m_waiting.erase(m_waiting.begin());
    done(std::move(paths));
    return true;
  }

  std::vector<shell::OpenDialogOptions> opened;

private:
  std::vector<Done> m_waiting;
};

} // namespace lodera::testing
