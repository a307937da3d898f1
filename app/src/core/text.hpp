#pragma once
// Small text helpers shared by every module: UTF-8, ASCII case, percent-decoding, JSON
// strings and the system's error texts. Standard C++20 only: the fuzz targets compile the
// readers that use it with an older clang.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace lodera {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends the code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// Valid UTF-8 stays as it is; each maximal invalid sequence (the longest prefix of a
// well-formed sequence, or a lone byte that cannot start one) becomes one U+FFFD. This
// is the Unicode recommended practice, which the WHATWG decoder follows too, so a name
// reads the same whether it came from the disk, a listing or an answer body.
std::string lossy_utf8(std::string_view bytes);

struct DecodedChar {
  std::uint32_t code_point = 0;
  std::size_t length = 0; // 0: no well-formed sequence starts there
};

// The code point of the sequence starting at `at` and its length in bytes. Only the lead
// and continuation bits are checked: enough to recognise a known character.
DecodedChar decode_utf8_at(std::string_view text, std::size_t at);

// Unicode's White_Space property.
bool is_white_space(std::uint32_t code_point);

// `text` without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// ASCII letters folded to lower case; every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal once ASCII letters are folded; other bytes must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b);
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

// A token character of HTTP (RFC 9110): letters, digits and !#$%&'*+-.^_`|~.
bool is_http_token_char(unsigned char c);

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
int hex_digit_value(char c);

// Turns "%XX" (hexadecimal, either case) into that byte; any other "%" stays, "+" stays.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// How `append_quoted` writes the control characters it does not name.
enum class QuoteStyle {
  Json,      // a JSON string: \b, \f and \u001f
  Described, // the form used in error descriptions: \u{1f} (no \b or \f)
};

// Appends `text` between double quotes, with '"', '\', line feed, carriage return, tab and
// the other characters below U+0020 escaped.
void append_quoted(std::string& out, std::string_view text, QuoteStyle style = QuoteStyle::Json);

// The system's description of an error number ("No such file or directory").
std::string system_text(int error_number);
std::string system_text(const std::error_code& error);

} // namespace lodera
