#include "sync/ignore.hpp"

#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace lodera::sync {

namespace {

constexpr std::array<std::string_view, 5> kLitterNames = {".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db",
                                                          "desktop.ini"};
constexpr std::array<std::string_view, 3> kLitterPrefixes = {"._", "~$", ".~lock."};

constexpr std::string_view kAsidePrefix = ".lodera-aside-";
constexpr std::size_t kTagDigits = 8;
constexpr std::size_t kNameMax = 255; // bytes of one name, on this side and the server's

} // namespace

bool is_ignored_name(std::string_view name) {
  if (name.starts_with(".lodera")) return true;
  if (name.ends_with(".lodera-part")) return true;
  for (auto litter : kLitterNames)
    if (equals_ascii_nocase(name, litter)) return true;
  for (auto prefix : kLitterPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

std::string aside_name(std::string_view name, std::uint32_t tag) {
  std::string aside = fmt::format("{}{:08x}-", kAsidePrefix, tag);
  std::size_t room = kNameMax - aside.size();
  if (name.size() > room) {
    while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
    name = name.substr(0, room);
  }
  aside += name;
  return aside;
}

std::optional<std::string_view> aside_original(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  if (name.size() < kTagDigits + 2 || name[kTagDigits] != '-') return std::nullopt;
  for (std::size_t i = 0; i < kTagDigits; ++i)
    if (hex_digit_value(name[i]) < 0) return std::nullopt;
  std::string_view original = name.substr(kTagDigits + 1);
  if (original == "." || original == "..") return std::nullopt;
  return original;
}

} // namespace lodera::sync
