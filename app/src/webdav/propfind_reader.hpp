#pragma once
// The multistatus reader: one forward pass over a PROPFIND answer that recognises a few
// elements by their local names (the part after the first ":"), whatever the prefix.
//
// This header depends on the standard library only, so the fuzzer can build it alone.
// The reader never resolves a DTD or an entity other than the five predefined ones and
// character references; it builds no tree, does not recurse, and reads nothing beyond
// the text it is given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodera::webdav {

// One remote entry of a PROPFIND answer.
struct DavEntry {
  std::string path; // percent-decoded, no trailing "/", "/" for the root
  std::string name; // the display name, else the last segment of the path ("" for the root)
  bool isDir = false;
  std::optional<std::uint64_t> size;        // none for folders, and when not given or not a number
  std::optional<std::int64_t> lastModified; // Unix seconds; none when not a valid HTTP-date

  bool operator==(const DavEntry&) const = default;
};

// What the reader collects inside one `response` element.
struct PendingEntry {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> lastModified;
  std::optional<std::string> href;
  std::optional<std::string> displayname;
  bool isDir = false;
};

// The comparison key of a remote path: every trailing "/" removed, "/" when nothing is left.
std::string normalize_dav_path(std::string_view path);

// None when the response had no href.
std::optional<DavEntry> finish_entry(PendingEntry pending);

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime), checked for a
// real calendar day, a year from 1970 to 9999 and the right weekday; Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view text);
// Unix seconds as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale;
// times before 1970 are written as 1970's first second.
std::string format_http_date(std::int64_t seconds);

// A getcontentlength value: digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

struct MultistatusRead {
  std::vector<DavEntry> entries;
  std::optional<std::string> error; // the reader's description; entries are empty then
};

// Reads a multistatus document (already decoded to UTF-8 text).
MultistatusRead read_multistatus(std::string_view text);

} // namespace lodera::webdav
