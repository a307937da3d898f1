#pragma once
// The message part of captured log lines: the text after the "[...][target][LEVEL] "
// stamp, without the line feed.

#include <string>
#include <vector>

namespace lodera::testing {

inline std::vector<std::string> log_messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto end = line.find("] ");
    std::string text = end == std::string::npos ? line : line.substr(end + 2);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

} // namespace lodera::testing
