/*
 * Decides from the name alone whether an entry stays out of the mirror: the engine's own names,
 * then whole litter names, then litter prefixes, the first match settling it.
 */
#include "sync/ignore.hpp"

#include <array>

#include "core/text.hpp"

namespace lodera::sync {

namespace {

constexpr std::array<std::string_view, 5> kLitterNames = {".DS_Store", ".localized", ".TemporaryItems", "Thumbs.db",
                                                          "desktop.ini"};
constexpr std::array<std::string_view, 3> kLitterPrefixes = {"._", "~$", ".~lock."};

} // namespace

bool is_ignored_name(std::string_view name) {
  if (name.starts_with(".lodera")) return true;
  if (name.ends_with(".lodera-part")) return true;
  for (auto litter : kLitterNames)
    if (equals_ascii_nocase(name, litter)) return true;
  // Matched at the start only: "~$a.docx" is ignored, "a~$.docx" is not.
  for (auto prefix : kLitterPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

} // namespace lodera::sync
