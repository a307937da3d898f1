/*
 * Turns the reader's result into a `Result`, where a recorded error becomes a `Protocol` failure,
 * and writes single entries as JSON.
 */
#include "webdav/propfind.hpp"

namespace lodera::webdav {

Result<std::vector<DavEntry>> parse_multistatus(std::string_view text) {
  MultistatusRead read = read_multistatus(text);
  if (read.error) return fail(AppError::protocol(std::move(*read.error)));
  return std::move(read.entries);
}

nlohmann::ordered_json dav_entry_to_json(const DavEntry& entry) {
  nlohmann::ordered_json out;
  out["path"] = entry.path;
  out["name"] = entry.name;
  out["isDir"] = entry.isDir;
  // Both branches are built as JSON values because a number and `nullptr` have no common type.
  out["size"] = entry.size ? nlohmann::ordered_json(*entry.size) : nlohmann::ordered_json(nullptr);
  out["lastModified"] =
      entry.lastModified ? nlohmann::ordered_json(*entry.lastModified) : nlohmann::ordered_json(nullptr);
  return out;
}

} // namespace lodera::webdav
