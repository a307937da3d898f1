/*
 * Brings a raw folder listing into display order with two sorts. The first puts entries of one
 * path side by side with the one to keep in front, so a single pass can drop the others; the
 * second orders what is left by folder and lower-cased name. Both comparators are pure functions
 * of their arguments.
 */
#include "files/listing.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lodera::files {

std::string lower_name(std::string_view name) {
  // The root locale gives the language-neutral full mapping, Final_Sigma included.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool cmp_path_newest_first(const webdav::DavEntry& a, const webdav::DavEntry& b) {
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  if (int order = a.path.compare(b.path); order != 0) return order < 0;
  // Equal times compare false both ways, so the stable sort leaves such entries in the order they
  // came and the first of them is kept.
  if (a.lastModified && b.lastModified) return *a.lastModified > *b.lastModified;
  return a.lastModified.has_value() && !b.lastModified.has_value();
}

bool cmp_dirs_first_by_name(bool a_is_dir, std::string_view a_lower, bool b_is_dir, std::string_view b_lower) {
  if (a_is_dir != b_is_dir) return a_is_dir;
  return a_lower.compare(b_lower) < 0;
}

std::size_t arrange_listing(std::vector<webdav::DavEntry>& entries) {
  if (entries.size() < 2) return 0;
  std::stable_sort(entries.begin(), entries.end(), cmp_path_newest_first);

  std::size_t before = entries.size();
  // std::unique compares neighbours only and keeps the first of each run, so it relies on the sort
  // above.
  auto last =
      std::unique(entries.begin(), entries.end(),
                  [](const webdav::DavEntry& kept, const webdav::DavEntry& next) { return kept.path == next.path; });
  entries.erase(last, entries.end());
  const std::size_t dropped = before - entries.size();
  if (entries.size() < 2) return dropped;

  // Lower-case each name once; the sort then moves indices.
  struct Keyed {
    std::string lower;
    webdav::DavEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  // Braced initialisers run left to right, so the name is read before the entry is moved away.
  for (auto& entry : entries) keyed.push_back({lower_name(entry.name), std::move(entry)});
  // Names equal once lower-cased, such as "A.txt" and "a.txt", stay in path order from the first
  // sort.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return cmp_dirs_first_by_name(a.entry.isDir, a.lower, b.entry.isDir, b.lower);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].entry);
  return dropped;
}

} // namespace lodera::files
