#pragma once
// Decoding an answer body to UTF-8 text by the charset of its Content-Type, with the
// label table of the WHATWG Encoding Standard. Depends on ICU and the standard library
// only. Decoding never fails: malformed bytes become U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace lodera::webdav {

// The charset parameter of a Content-Type value, lower-cased; "" when the value is not
// visible ASCII, does not parse as a media type, or has none.
std::string charset_of_content_type(std::string_view content_type);

// The canonical encoding name for a WHATWG label ("latin1" → "windows-1252"), or "" for
// an unknown label.
std::string_view whatwg_encoding_for_label(std::string_view label);

// A byte order mark at the start decides over the label and is removed; an unknown or
// empty label means UTF-8.
std::string decode_body(std::string_view bytes, std::string_view label);

// The body as text without a copy when `decode_body` would give back the same bytes (UTF-8
// by its mark or its label, and well formed): the bytes after any UTF-8 mark. None when
// the body needs decoding.
std::optional<std::string_view> body_as_utf8(std::string_view bytes, std::string_view label);

} // namespace lodera::webdav
