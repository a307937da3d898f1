#pragma once
// Spellings of one name that a disk or a vault ignoring case holds as one entry.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lodera::sync {

// A name as a disk or a vault that ignores case compares it (Unicode case folding).
std::string fold_case(std::string_view text);
inline bool same_ignoring_case(std::string_view a, std::string_view b) { return fold_case(a) == fold_case(b); }

// Paths by their folded spelling, built on first use: a disk or a vault that ignores case
// holds one entry for all the spellings of a path.
class FoldedPaths {
public:
  template <class Map>
  void fill(const Map& map) {
    m_filled = true;
    for (const auto& [path, _] : map) m_paths.emplace(fold_case(path), path);
  }
  bool filled() const { return m_filled; }
  void add(std::string_view path) { m_paths.emplace(fold_case(path), std::string(path)); }
  // Another spelling of `path` held here, if any.
  std::optional<std::string> twin(std::string_view path) const {
    auto it = m_paths.find(fold_case(path));
    if (it == m_paths.end() || it->second == path) return std::nullopt;
    return it->second;
  }

private:
  bool m_filled = false;
  std::unordered_map<std::string, std::string> m_paths;
};

} // namespace lodera::sync
