/*
 * Reads a PROPFIND answer in one forward pass and turns each `response` element into a `DavEntry`.
 * `read_multistatus` starts a `Reader`, whose loop passes tags to `on_start` and `on_end` and the
 * text between them to `on_text`; these share `pending`, the entry being built, and `field`, which
 * says where the next text goes. At the end tag of a `response`, `finish_entry` turns the
 * collected values into a path, a name and the rest. The first syntax error stops the pass. The
 * date functions also stand alone, and work without the C library's locale or time zone.
 */
#include "webdav/propfind_reader.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace lodera::webdav {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// Replaces the predefined entities and character references; anything else is an error.
bool unescape(std::string_view raw, std::string& out, std::string& error) {
  // `out` is cleared first, so one buffer can serve many calls; after a failure it holds the part
  // decoded so far.
  out.clear();
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    std::size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      error = "'&' without ';' in character data";
      return false;
    }
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "amp")
      out += '&';
    else if (name == "apos")
      out += '\'';
    else if (name == "quot")
      out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      std::uint32_t cp = 0;
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      // At most 8 digits keeps `cp` within 32 bits: FFFFFFFF still fits, and 8 decimal digits stay
      // below 100 million. The range check below therefore sees the true value, never a wrapped
      // one.
      if (digits.empty() || digits.size() > 8) {
        error = "invalid character reference";
        return false;
      }
      for (char c : digits) {
        int v = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (v < 0) {
          error = "invalid character reference";
          return false;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // Zero, surrogate halves and numbers above the last Unicode code point are refused. `&#x41;`
      // gives 65 and passes as "A"; `&#xD800;` fails.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        error = "invalid character reference";
        return false;
      }
      append_utf8(out, cp);
    } else {
      // The name is cut to 64 bytes because the next ';' may be far away in a long text.
      error = "unknown entity `" + std::string(name.substr(0, 64)) + "`";
      return false;
    }
    // Scanning resumes after the ';', so decoded output is not decoded again: `&amp;lt;` gives the
    // text "&lt;", not "<".
    i = semi + 1;
  }
  return true;
}

std::string_view local_name(std::string_view name) {
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

enum class Field : std::uint8_t { None, Href, Displayname, ContentLength, LastModified };

// State of one pass. `text`, and the names in `open` that point into it, must outlive the reader.
// `pos` is the next unread byte, and an entry reaches `entries` only when its `response` closes.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;
  std::vector<std::string_view> open; // names of open elements, innermost last
  std::vector<DavEntry> entries;
  std::optional<PendingEntry> pending;
  Field field = Field::None;
  bool in_resourcetype = false;
  std::string scratch;
  std::string error;

  // Returns false so that callers can write `return fail_with(...)` or chain it after `||`. The
  // offset is `pos` as it stands, which for a faulty tag is still its '<'.
  bool fail_with(std::string message) {
    error = std::move(message) + " at byte " + std::to_string(pos);
    return false;
  }

  void on_start(std::string_view name, bool empty) {
    std::string_view local = local_name(name);
    if (local == "response") {
      // A self-closed element gets no `on_end` call, so setting state for one would leave it set
      // and give later text to the wrong field. An empty `response` has no href and makes no
      // entry.
      if (!empty) {
        pending = PendingEntry{};
        field = Field::None;
      }
    } else if (local == "href") {
      if (!empty) field = Field::Href;
    } else if (local == "displayname") {
      if (!empty) field = Field::Displayname;
    } else if (local == "getcontentlength") {
      if (!empty) field = Field::ContentLength;
    } else if (local == "getlastmodified") {
      if (!empty) field = Field::LastModified;
    } else if (local == "resourcetype") {
      if (!empty) in_resourcetype = true;
    } else if (local == "collection") {
      // The self-closed form counts here, since `<D:collection/>` is the usual way to mark a
      // folder. Outside `resourcetype` the name means nothing.
      if (in_resourcetype && pending) pending->isDir = true;
    }
  }

  void on_end(std::string_view name) {
    std::string_view local = local_name(name);
    if (local == "response") {
      if (pending) {
        // A `response` without an href yields no entry and is dropped without failing the
        // document.
        if (auto entry = finish_entry(std::move(*pending))) entries.push_back(std::move(*entry));
        pending.reset();
      }
      field = Field::None;
    } else if (local == "resourcetype") {
      in_resourcetype = false;
    } else {
      field = Field::None;
    }
  }

  bool on_text(std::string_view raw) {
    // Text nobody wants returns before unescaping, so an unknown entity in it does not fail the
    // document.
    if (field == Field::None || !pending) return true;
    // Trimming comes before unescaping, so a blank written as `&#32;` survives at this step while
    // layout around the value goes. Text of blanks alone leaves the field unset.
    raw = trim_xml(raw);
    if (raw.empty()) return true;
    std::string why;
    if (!unescape(raw, scratch, why)) return fail_with(why);
    switch (field) {
    case Field::Href: pending->href = scratch; break;
    case Field::Displayname: pending->displayname = scratch; break;
    // A value that is not a number, or a date below that is not valid, only leaves its field
    // empty; the entry is kept.
    case Field::ContentLength: pending->size = parse_content_length(scratch); break;
    case Field::LastModified: pending->lastModified = parse_http_date(scratch); break;
    case Field::None: break;
    }
    return true;
  }

  // Skips to just after `terminator`; false when the text ends first.
  bool skip_past(std::string_view terminator) {
    // `pos` moves only on success, so an error names the place just after the opening mark.
    std::size_t end = text.find(terminator, pos);
    if (end == std::string_view::npos) return false;
    pos = end + terminator.size();
    return true;
  }

  bool skip_doctype() {
    // The internal subset may hold quoted text and markup; nothing in it is used.
    int depth = 0;
    char quote = 0;
    // Only a '>' outside quotes and brackets ends the declaration. In `<!DOCTYPE a [<!ENTITY b
    // "]>">]>` the quoted "]>" is passed over, the next '>' is at depth 1, and the last one ends
    // it.
    for (; pos < text.size(); ++pos) {
      char c = text[pos];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth > 0) --depth;
      } else if (c == '>' && depth == 0) {
        ++pos;
        return true;
      }
    }
    return false;
  }

  bool read_markup() {
    // text[pos] == '<'
    std::string_view rest = text.substr(pos);
    // The longer openings must be tested before the plain "<!" below, which would otherwise refuse
    // comments and document types.
    if (rest.starts_with("<!--")) {
      pos += 4;
      return skip_past("-->") || fail_with("unterminated comment");
    }
    if (rest.starts_with("<![CDATA[")) {
      pos += 9;
      return skip_past("]]>") || fail_with("unterminated CDATA section");
    }
    if (rest.starts_with("<!DOCTYPE")) {
      pos += 9;
      return skip_doctype() || fail_with("unterminated document type declaration");
    }
    if (rest.starts_with("<?")) {
      pos += 2;
      return skip_past("?>") || fail_with("unterminated processing instruction");
    }
    if (rest.starts_with("<!")) return fail_with("unexpected markup declaration");
    if (rest.starts_with("</")) return read_end_tag();
    return read_start_tag();
  }

  static bool ends_name(char c) { return is_xml_space(c) || c == '/' || c == '>'; }

  bool read_end_tag() {
    std::size_t start = pos + 2;
    std::size_t i = start;
    while (i < text.size() && !ends_name(text[i])) ++i;
    std::string_view name = text.substr(start, i - start);
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (i >= text.size()) return fail_with("unterminated end tag");
    if (text[i] != '>') return fail_with("malformed end tag");
    if (name.empty()) return fail_with("end tag without a name");
    if (open.empty()) return fail_with("end tag `" + std::string(name.substr(0, 64)) + "` without an open element");
    // Names are compared as written, prefix included, so `</href>` does not close `<D:href>` even
    // though both have the same local name.
    if (open.back() != name)
      return fail_with("end tag `" + std::string(name.substr(0, 64)) + "` does not match `" +
                       std::string(open.back().substr(0, 64)) + "`");
    // Taken off before `on_end`, and `pos` is moved past the '>' first, so the reader's position
    // is already complete when the entry is finished.
    open.pop_back();
    pos = i + 1;
    on_end(name);
    return true;
  }

  bool read_start_tag() {
    std::size_t start = pos + 1;
    std::size_t i = start;
    while (i < text.size() && !ends_name(text[i])) ++i;
    std::string_view name = text.substr(start, i - start);
    if (name.empty()) return fail_with("element without a name");
    // Attributes are not used; walk over them minding quotes, which may hold '>'.
    char quote = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return fail_with("'<' inside a tag");
      } else if (c == '>') {
        break;
      }
    }
    // An unclosed quote ends here too, because the walk then runs to the end of the text without
    // accepting a '>'.
    if (i >= text.size()) return fail_with("unterminated start tag");
    // A '/' directly before the closing '>' marks a self-closed element, as in `<D:collection/>`.
    // It is not put on `open`, since no end tag will follow.
    bool empty = i > start && text[i - 1] == '/' && !quote;
    if (empty && i - 1 < start + name.size()) name = name.substr(0, i - 1 - start);
    pos = i + 1;
    if (empty) {
      on_start(name, true);
    } else {
      open.push_back(name);
      on_start(name, false);
    }
    return true;
  }

  bool run() {
    // A byte order mark before the document is not part of it.
    if (text.starts_with("\xEF\xBB\xBF")) pos = 3;
    // Each turn either fails or moves `pos` forward, so the loop ends. Empty text gives no entries
    // and no error.
    while (pos < text.size()) {
      if (text[pos] == '<') {
        if (!read_markup()) return false;
        continue;
      }
      std::size_t next = text.find('<', pos);
      if (next == std::string_view::npos) next = text.size();
      std::string_view piece = text.substr(pos, next - pos);
      // Moved before the text is handled, so an error in character data is reported at the byte
      // where that text ends.
      pos = next;
      if (!on_text(piece)) return false;
    }
    if (!open.empty()) {
      // A cut answer must not pass for a complete listing.
      return fail_with("unexpected end of document inside `" + std::string(open.back().substr(0, 64)) + "`");
    }
    return true;
  }
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; `to_unix` checks the month before it calls this.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr const char* kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Matches the exact spelling, case included. The answer 0 for an unknown name is refused later by
// the month check in `to_unix`.
int month_of(std::string_view s) {
  for (int i = 0; i < 12; ++i)
    if (s == kMonths[i]) return i + 1;
  return 0;
}

// Takes digits only, no sign or blank. There is no overflow check: callers pass at most four
// characters. `value` may be changed even when the answer is false.
bool digits(std::string_view s, int& value) {
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = -1; // weekday 0 = Monday
};

// "HH:MM:SS"
bool parse_clock(std::string_view s, DateParts& d) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && digits(s.substr(0, 2), d.hour) &&
         digits(s.substr(3, 2), d.minute) && digits(s.substr(6, 2), d.second);
}

// The one place where ranges are checked, for all three date forms. A leap second (":60") is
// refused.
std::optional<std::int64_t> to_unix(const DateParts& d) {
  if (d.year < 1970 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > days_in_month(d.year, d.month) || d.hour > 23 || d.minute > 59 || d.second > 59)
    return std::nullopt;
  // For 6 November 1994 this is 9075; 9075 % 7 is 3, plus 3 gives 6, Sunday. At 08:49:37 the
  // result is 9075 * 86400 + 31777 = 784111777. A weekday of -1, from an unknown name, can never
  // match.
  const std::int64_t days = days_from_civil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
  // 1970-01-01 was a Thursday (index 3 with Monday as 0).
  if (static_cast<int>((days % 7 + 7 + 3) % 7) != d.weekday) return std::nullopt;
  return days * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
}

int short_weekday(std::string_view s) {
  for (int i = 0; i < 7; ++i)
    if (s == kShortDays[i]) return i;
  return -1;
}

} // namespace

std::string normalize_dav_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string("/") : std::string(path);
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = trim_xml(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. With 1844674407370955161 read so far, a
    // last digit 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  text = trim_xml(text);
  DateParts d;
  // Length picks the form. The shortest RFC 850 date has 30 characters ("Sunday, " and 22 more),
  // so it cannot be taken for this one.
  if (text.size() == 29) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text.substr(25) != " GMT")
      return std::nullopt;
    d.weekday = short_weekday(text.substr(0, 3));
    d.month = month_of(text.substr(8, 3));
    if (!digits(text.substr(5, 2), d.day) || !digits(text.substr(12, 4), d.year) || !parse_clock(text.substr(17, 8), d))
      return std::nullopt;
    return to_unix(d);
  }
  if (text.size() == 24 && text[3] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (text[7] != ' ' || text[10] != ' ' || text[19] != ' ') return std::nullopt;
    d.weekday = short_weekday(text.substr(0, 3));
    d.month = month_of(text.substr(4, 3));
    std::string_view day = text.substr(8, 2);
    // A one-digit day is padded with a blank, which `digits` would refuse.
    if (day[0] == ' ') day.remove_prefix(1);
    if (!digits(day, d.day) || !parse_clock(text.substr(11, 8), d) || !digits(text.substr(20, 4), d.year))
      return std::nullopt;
    return to_unix(d);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  std::size_t comma = text.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view weekday = text.substr(0, comma);
  for (int i = 0; i < 7; ++i)
    if (weekday == kLongDays[i]) d.weekday = i;
  std::string_view rest = text.substr(comma + 2);
  if (d.weekday < 0 || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
      rest.substr(18) != " GMT")
    return std::nullopt;
  int two_digit_year = 0;
  d.month = month_of(rest.substr(3, 3));
  if (!digits(rest.substr(0, 2), d.day) || !digits(rest.substr(7, 2), two_digit_year) ||
      !parse_clock(rest.substr(10, 8), d))
    return std::nullopt;
  // Years 70 to 99 fall in the 1900s and 00 to 69 in the 2000s: 94 gives 1994, 69 gives 2069. No
  // result is earlier than the 1970 that `to_unix` requires.
  d.year = two_digit_year < 70 ? 2000 + two_digit_year : 1900 + two_digit_year;
  return to_unix(d);
}

std::string format_http_date(std::int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(std::max<std::int64_t>(seconds, 0));
  std::tm t{};
  ::gmtime_r(&when, &t);
  char out[96];
  // `tm_wday` counts from Sunday as 0 while the table starts at Monday: Sunday gives (0 + 6) % 7 =
  // 6, "Sun".
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kShortDays[(t.tm_wday + 6) % 7], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

std::optional<DavEntry> finish_entry(PendingEntry pending) {
  if (!pending.href) return std::nullopt;
  std::string_view href = *pending.href;
  std::string_view path_part = href;
  if (std::size_t scheme = href.find("://"); scheme != std::string_view::npos) {
    std::size_t slash = href.find('/', scheme + 3);
    path_part = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  std::string decoded = lossy_utf8(percent_decode(path_part));

  DavEntry entry;
  entry.path = normalize_dav_path(decoded);
  if (pending.displayname && !pending.displayname->empty()) {
    entry.name = std::move(*pending.displayname);
  } else {
    std::string_view trimmed = decoded;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::size_t slash = trimmed.rfind('/');
    entry.name = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  }
  entry.isDir = pending.isDir;
  // A size reported for a folder is dropped, so `isDir` and a size never occur together.
  entry.size = pending.isDir ? std::nullopt : pending.size;
  entry.lastModified = pending.lastModified;
  return entry;
}

MultistatusRead read_multistatus(std::string_view text) {
  Reader reader;
  reader.text = text;
  MultistatusRead result;
  // On failure the entries already read stay behind in `reader`, so a caller never gets a partial
  // listing.
  if (!reader.run()) {
    result.error = std::move(reader.error);
    return result;
  }
  result.entries = std::move(reader.entries);
  return result;
}

} // namespace lodera::webdav
