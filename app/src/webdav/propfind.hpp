#pragma once
// The PROPFIND wire format: the request body, reading the answer into entries, and the
// JSON form of an entry as it crosses the command boundary.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::webdav {

// The body of every PROPFIND: asks for displayname, resourcetype, getcontentlength and
// getlastmodified (197 bytes).
inline constexpr std::string_view PROPFIND_BODY = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                                  "<D:propfind xmlns:D=\"DAV:\">\n"
                                                  "  <D:prop>\n"
                                                  "    <D:displayname/>\n"
                                                  "    <D:resourcetype/>\n"
                                                  "    <D:getcontentlength/>\n"
                                                  "    <D:getlastmodified/>\n"
                                                  "  </D:prop>\n"
                                                  "</D:propfind>";

// Entries in document order, or `Protocol` with the reader's description.
Result<std::vector<DavEntry>> parse_multistatus(std::string_view text);

// {"path", "name", "isDir", "size", "lastModified"} in that order, null when absent.
nlohmann::ordered_json dav_entry_to_json(const DavEntry& entry);

} // namespace lodera::webdav
