#pragma once
#include <string_view>

namespace lodera {
// Ends the process after writing the message on standard error. Kept for broken
// invariants that have no recovery (a lock left poisoned by a failed holder).
[[noreturn]] void fatal(std::string_view message);
} // namespace lodera
