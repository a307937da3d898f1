#pragma once
// The names the mirror leaves alone on both sides: its own files and the litter desktops
// leave behind. The watcher skips them, and the pass neither sends, fetches nor deletes
// them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lodera::sync {

// Names that are never synchronised and never wake the loop: ".lodera*", "*.lodera-part",
// the system litter files (ASCII case folded) and the "._", "~$", ".~lock." prefixes.
bool is_ignored_name(std::string_view name);

// The name a vault folder takes while a pass deletes it: ".lodera-aside-<8 hex digits>-"
// then its own name, cut on a character boundary to 255 bytes. It starts with ".lodera",
// so every run (an older one too) leaves it out of its listing, and no file of the folder
// can bear it, since such a name is never sent.
std::string aside_name(std::string_view name, std::uint32_t tag);
// The name a folder set aside had, when `name` is such a name.
std::optional<std::string_view> aside_original(std::string_view name);

} // namespace lodera::sync
