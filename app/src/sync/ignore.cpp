#include "sync/ignore.hpp"

#include <array>

namespace lodera::sync {

namespace {

bool equals_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 5> kLitterNames = {".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db",
                                                           "desktop.ini"};
constexpr std::array<std::string_view, 3> kLitterPrefixes = {"._", "~$", ".~lock."};

} // namespace

bool is_ignored_name(std::string_view name) {
  if (name.starts_with(".lodera")) return true;
  if (name.ends_with(".lodera-part")) return true;
  for (auto litter : kLitterNames)
    if (equals_ascii_fold(name, litter)) return true;
  for (auto prefix : kLitterPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

} // namespace lodera::sync
