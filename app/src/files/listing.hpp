#pragma once
// The display order of a remote folder listing: one entry per path (the newest wins),
// folders first, then names compared by their full Unicode lower-case form.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "webdav/propfind_reader.hpp"

namespace lodera::files {

// The full Unicode lower-case mapping of UTF-8 text (context-sensitive: the final sigma,
// capital I with dot above becoming two characters). Invalid bytes become U+FFFD.
std::string lower_name(std::string_view name);

// Path bytes ascending; for one path, the later "lastModified" first, a time before none.
bool cmp_path_newest_first(const webdav::DavEntry& a, const webdav::DavEntry& b);

// Folders first; then lower-cased names as bytes. Takes the names already lower-cased.
bool cmp_dirs_first_by_name(bool a_is_dir, std::string_view a_lower, bool b_is_dir, std::string_view b_lower);

// Sorts the entries into display order in place and drops every entry whose path an
// earlier kept entry already has. Answers the number of entries dropped.
std::size_t arrange_listing(std::vector<webdav::DavEntry>& entries);

} // namespace lodera::files
