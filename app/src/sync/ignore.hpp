#pragma once
// The names the mirror leaves alone on both sides: its own files and the litter desktops
// leave behind. The watcher skips them, and the pass neither sends, fetches nor deletes
// them.

#include <string_view>

namespace lodera::sync {

// Names that are never synchronised and never wake the loop: ".lodera*", "*.lodera-part",
// the system litter files (ASCII case folded) and the "._", "~$", ".~lock." prefixes.
bool is_ignored_name(std::string_view name);

} // namespace lodera::sync
