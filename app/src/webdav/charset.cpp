/*
 * Works out the encoding of a body and turns its bytes into UTF-8. A byte order mark decides
 * first, then the label looked up in the table; with neither, the body is read as UTF-8. A few
 * encodings are decoded by hand here and the rest go to ICU, with a lossy UTF-8 reading when ICU
 * fails. body_as_utf8 makes the same choice without converting anything, while decode_body always
 * produces a new string. A label can be taken from a Content-Type value with
 * charset_of_content_type.
 */
#include "webdav/charset.hpp"

#include "core/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "webdav/propfind_reader.hpp"

namespace lodera::webdav {
namespace {

// label must be lower case, because the lookup lowers its input and compares whole strings.
// encoding is the name decode_body branches on, or that icu_name passes on.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The label table of the WHATWG Encoding Standard.
// clang-format off
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "utf-8"}, {"unicode11utf8", "utf-8"}, {"unicode20utf8", "utf-8"}, {"utf-8", "utf-8"},
    {"utf8", "utf-8"}, {"x-unicode20utf8", "utf-8"},
    {"866", "ibm866"}, {"cp866", "ibm866"}, {"csibm866", "ibm866"}, {"ibm866", "ibm866"},
    {"csisolatin2", "iso-8859-2"}, {"iso-8859-2", "iso-8859-2"}, {"iso-ir-101", "iso-8859-2"},
    {"iso8859-2", "iso-8859-2"}, {"iso88592", "iso-8859-2"}, {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"}, {"l2", "iso-8859-2"}, {"latin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"}, {"iso-8859-3", "iso-8859-3"}, {"iso-ir-109", "iso-8859-3"},
    {"iso8859-3", "iso-8859-3"}, {"iso88593", "iso-8859-3"}, {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"}, {"l3", "iso-8859-3"}, {"latin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"}, {"iso-8859-4", "iso-8859-4"}, {"iso-ir-110", "iso-8859-4"},
    {"iso8859-4", "iso-8859-4"}, {"iso88594", "iso-8859-4"}, {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"}, {"l4", "iso-8859-4"}, {"latin4", "iso-8859-4"},
    {"csisolatincyrillic", "iso-8859-5"}, {"cyrillic", "iso-8859-5"}, {"iso-8859-5", "iso-8859-5"},
    {"iso-ir-144", "iso-8859-5"}, {"iso8859-5", "iso-8859-5"}, {"iso88595", "iso-8859-5"},
    {"iso_8859-5", "iso-8859-5"}, {"iso_8859-5:1988", "iso-8859-5"},
    {"arabic", "iso-8859-6"}, {"asmo-708", "iso-8859-6"}, {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"}, {"csisolatinarabic", "iso-8859-6"}, {"ecma-114", "iso-8859-6"},
    {"iso-8859-6", "iso-8859-6"}, {"iso-8859-6-e", "iso-8859-6"}, {"iso-8859-6-i", "iso-8859-6"},
    {"iso-ir-127", "iso-8859-6"}, {"iso8859-6", "iso-8859-6"}, {"iso88596", "iso-8859-6"},
    {"iso_8859-6", "iso-8859-6"}, {"iso_8859-6:1987", "iso-8859-6"},
    {"csisolatingreek", "iso-8859-7"}, {"ecma-118", "iso-8859-7"}, {"elot_928", "iso-8859-7"},
    {"greek", "iso-8859-7"}, {"greek8", "iso-8859-7"}, {"iso-8859-7", "iso-8859-7"}, {"iso-ir-126", "iso-8859-7"},
    {"iso8859-7", "iso-8859-7"}, {"iso88597", "iso-8859-7"}, {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"}, {"sun_eu_greek", "iso-8859-7"},
    {"csiso88598e", "iso-8859-8"}, {"csisolatinhebrew", "iso-8859-8"}, {"hebrew", "iso-8859-8"},
    {"iso-8859-8", "iso-8859-8"}, {"iso-8859-8-e", "iso-8859-8"}, {"iso-ir-138", "iso-8859-8"},
    {"iso8859-8", "iso-8859-8"}, {"iso88598", "iso-8859-8"}, {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"}, {"visual", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"}, {"iso-8859-8-i", "iso-8859-8-i"}, {"logical", "iso-8859-8-i"},
    {"csisolatin6", "iso-8859-10"}, {"iso-8859-10", "iso-8859-10"}, {"iso-ir-157", "iso-8859-10"},
    {"iso8859-10", "iso-8859-10"}, {"iso885910", "iso-8859-10"}, {"l6", "iso-8859-10"}, {"latin6", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"}, {"iso8859-13", "iso-8859-13"}, {"iso885913", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"}, {"iso8859-14", "iso-8859-14"}, {"iso885914", "iso-8859-14"},
    {"csisolatin9", "iso-8859-15"}, {"iso-8859-15", "iso-8859-15"}, {"iso8859-15", "iso-8859-15"},
    {"iso885915", "iso-8859-15"}, {"iso_8859-15", "iso-8859-15"}, {"l9", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"cskoi8r", "koi8-r"}, {"koi", "koi8-r"}, {"koi8", "koi8-r"}, {"koi8-r", "koi8-r"}, {"koi8_r", "koi8-r"},
    {"koi8-ru", "koi8-u"}, {"koi8-u", "koi8-u"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "gbk"}, {"csgb2312", "gbk"}, {"csiso58gb231280", "gbk"}, {"gb2312", "gbk"}, {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"}, {"gbk", "gbk"}, {"iso-ir-58", "gbk"}, {"x-gbk", "gbk"},
    {"gb18030", "gb18030"},
    {"big5", "big5"}, {"big5-hkscs", "big5"}, {"cn-big5", "big5"}, {"csbig5", "big5"}, {"x-x-big5", "big5"},
    {"cseucpkdfmtjapanese", "euc-jp"}, {"euc-jp", "euc-jp"}, {"x-euc-jp", "euc-jp"},
    {"csiso2022jp", "iso-2022-jp"}, {"iso-2022-jp", "iso-2022-jp"},
    {"csshiftjis", "shift_jis"}, {"ms932", "shift_jis"}, {"ms_kanji", "shift_jis"}, {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"}, {"sjis", "shift_jis"}, {"windows-31j", "shift_jis"}, {"x-sjis", "shift_jis"},
    {"cseuckr", "euc-kr"}, {"csksc56011987", "euc-kr"}, {"euc-kr", "euc-kr"}, {"iso-ir-149", "euc-kr"},
    {"korean", "euc-kr"}, {"ks_c_5601-1987", "euc-kr"}, {"ks_c_5601-1989", "euc-kr"}, {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"}, {"windows-949", "euc-kr"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "utf-16be"}, {"utf-16be", "utf-16be"},
    {"csunicode", "utf-16le"}, {"iso-10646-ucs-2", "utf-16le"}, {"ucs-2", "utf-16le"}, {"unicode", "utf-16le"},
    {"unicodefeff", "utf-16le"}, {"utf-16", "utf-16le"}, {"utf-16le", "utf-16le"},
    {"x-user-defined", "x-user-defined"},
};
// clang-format on

// The ICU converter for the encodings we do not decode by hand.
std::string_view icu_name(std::string_view encoding) {
  if (encoding == "ibm866") return "ibm-866";
  // The -i form differs in the direction of its text, not in what the bytes stand for.
  if (encoding == "iso-8859-8-i") return "ISO-8859-8";
  // In the WHATWG standard big5, shift_jis and euc-kr include the vendor extensions of these wider
  // ICU converters, which a strict converter would not read.
  if (encoding == "big5") return "Big5-HKSCS";
  if (encoding == "shift_jis") return "windows-31j";
  if (encoding == "euc-kr") return "windows-949";
  return encoding;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Cannot fail: each byte gives exactly one character. Bytes below 0x80 are ASCII, 0x80 to 0x9F go
// through the table (0x80 is index 0, U+20AC), and from 0xA0 the byte is its own code point, so
// 0xE9 gives U+00E9.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr std::array<std::uint16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if (c < 0xA0)
      append_utf8(out, kHigh[c - 0x80]);
    else
      append_utf8(out, c);
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // Reads bytes i and i + 1, so callers check i + 1 against the size first. The bytes 00 41 are
  // 0x0041 big-endian and 0x4100 little-endian.
  auto unit = [&](std::size_t i) -> std::uint16_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    std::uint16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        // Only looked at here; i moves on once the unit proves to be a low surrogate. After D800
        // 0041 the output is U+FFFD, then A, instead of losing the A.
        std::uint16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200, which is
          // U+1F600.
          append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) out += kReplacement; // an odd byte left over
  return out;
}

// Falls back to lossy_utf8 when ICU cannot take the body: too long, no such converter or a failed
// conversion.
std::string decode_with_icu(std::string_view bytes, std::string_view encoding) {
  // ICU takes the length as int32_t, so a larger size would be altered by the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return lossy_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::string name(icu_name(encoding));
  UConverter* converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || !converter) return lossy_utf8(bytes);
  // The string only borrows the converter, so it is closed right after, before the status is
  // looked at, and both outcomes free it.
  icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return lossy_utf8(bytes);
  std::string out;
  text.toUTF8String(out);
  return out;
}

} // namespace

// Trims ASCII whitespace at both ends, lowers the rest and searches the table entry by entry, so "
// Latin1" gives windows-1252. The result views static text and stays valid; an empty one means an
// unknown label.
std::string_view whatwg_encoding_for_label(std::string_view label) {
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '\n' ||
                            label.front() == '\f' || label.front() == '\r'))
    label.remove_prefix(1);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                            label.back() == '\f' || label.back() == '\r'))
    label.remove_suffix(1);
  const std::string key = ascii_lower(label);
  for (const Label& entry : kLabels)
    if (entry.label == key) return entry.encoding;
  return {};
}

// Walks the value once with a shared index i: type, slash, subtype, then parameters. The syntax is
// strict: one malformed parameter gives an empty result even when a charset was already read.
// text/html; Charset="UTF-8" gives utf-8.
std::string charset_of_content_type(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return {};
  std::size_t i = 0;
  auto skip_ows = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  };
  // May come back empty with i unmoved; each use checks for that, since an empty type, subtype,
  // name or unquoted value makes the header invalid.
  auto token = [&]() -> std::string_view {
    std::size_t start = i;
    while (i < value.size() && is_http_token_char(static_cast<unsigned char>(value[i]))) ++i;
    return value.substr(start, i - start);
  };
  skip_ows();
  if (token().empty() || i >= value.size() || value[i] != '/') return {};
  ++i;
  if (token().empty()) return {};
  std::string charset;
  for (;;) {
    skip_ows();
    if (i >= value.size()) break;
    if (value[i] != ';') return {};
    ++i;
    skip_ows();
    // A semicolon at the end with nothing after it is accepted.
    if (i >= value.size()) break;
    std::string_view name = token();
    if (name.empty() || i >= value.size() || value[i] != '=') return {};
    ++i;
    std::string param;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (c == '\\' && i < value.size()) c = value[i++];
        param += c;
      }
      if (!closed) return {};
    } else {
      param = std::string(token());
      if (param.empty()) return {};
    }
    // The first charset that is not empty wins: with charset=a; charset=b the answer is a, but
    // charset="" leaves room for a later one.
    if (ascii_lower(name) == "charset" && charset.empty()) charset = ascii_lower(param);
  }
  return charset;
}

// Lets a caller use the bytes without a copy when they are already UTF-8. The result is a view
// into bytes and lives only as long as they do; none means the body has to go through decode_body.
std::optional<std::string_view> body_as_utf8(std::string_view bytes, std::string_view label) {
  // A UTF-8 mark outranks the label, so the label is not even read then. An unknown or empty label
  // counts as UTF-8, as in decode_body.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  else if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"))
    return std::nullopt;
  else if (std::string_view encoding = whatwg_encoding_for_label(label); !encoding.empty() && encoding != "utf-8")
    return std::nullopt;
  // The label is only a claim, so the bytes are checked as well.
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string decode_body(std::string_view bytes, std::string_view label) {
  // The marks come before the label: a body starting with FF FE is read as little-endian UTF-16
  // even when labelled utf-8. The mark itself is cut off and does not reach the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  std::string_view encoding = whatwg_encoding_for_label(label);
  if (encoding.empty() || encoding == "utf-8") return lossy_utf8(bytes);
  if (encoding == "windows-1252") return decode_windows_1252(bytes);
  if (encoding == "utf-16be") return decode_utf16(bytes, true);
  if (encoding == "utf-16le") return decode_utf16(bytes, false);
  // This encoding stands for ones that must not be decoded, so a body of any length above zero
  // becomes a single U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  // High bytes move into the private use area and can be recovered: 0x80 becomes U+F780 and 0xFF
  // becomes U+F7FF.
  if (encoding == "x-user-defined") {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80)
        out += static_cast<char>(c);
      else
        append_utf8(out, 0xF780 + (c - 0x80u));
    }
    return out;
  }
  return decode_with_icu(bytes, encoding);
}

} // namespace lodera::webdav
