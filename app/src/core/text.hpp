#pragma once
// UTF-8 helpers shared by every reader and writer of outside text. Standard C++20 only:
// the fuzz targets compile the readers that use it with an older clang.

#include <cstdint>
#include <string>
#include <string_view>

namespace lodera {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends the code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// Valid UTF-8 stays as it is; each byte that cannot start or continue a sequence becomes
// U+FFFD, so a name from a foreign system can still be shown.
std::string lossy_utf8(std::string_view bytes);

} // namespace lodera
