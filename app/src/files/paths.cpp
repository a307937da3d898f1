/*
 * Cuts and joins remote and local paths as plain text, and finds the local mirror of a remote
 * path. Only that last lookup touches the disk, with a single lstat once the whole path has been
 * built and checked.
 */
#include "files/paths.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace lodera::files {

std::string_view remote_file_name(std::string_view remote_path) {
  auto slash = remote_path.rfind('/');
  return slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
}

std::optional<std::string> upload_name(std::string_view local_path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // A path ending in "/" gives one last empty part at start == size, which is skipped: "a/b/"
  // yields "b".
  while (start <= local_path.size()) {
    std::size_t end = local_path.find('/', start);
    if (end == std::string_view::npos) end = local_path.size();
    std::string_view part = local_path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  // Only a final ".." is refused: "a/.." gives none, while "../a" gives "a".
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::string upload_remote_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // A folder of "/" is empty by now, so "/" and "a.txt" give "/a.txt", not "//a.txt".
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string show_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

std::optional<std::filesystem::path> local_copy_of(const config::Settings& settings, std::string_view remote_path) {
  if (!settings.syncRoot || !settings.syncZone) return std::nullopt;
  const std::string& zone = *settings.syncZone;
  if (!remote_path.starts_with(zone)) return std::nullopt;
  std::string_view rest = remote_path.substr(zone.size());
  // "/Docs" must not take "/Documents/x" for its own "uments/x": the zone ends at a "/".
  if (!rest.empty() && rest.front() != '/' && !(!zone.empty() && zone.back() == '/')) return std::nullopt;

  // With the zone "/Docs", the path "/Docs/a//b.txt" leaves "/a//b.txt", which becomes "a/b.txt"
  // under syncRoot.
  std::filesystem::path local = *settings.syncRoot;
  bool any = false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // Refusing dot components keeps the joined path textually below syncRoot, and a NUL would cut
    // the string that lstat gets.
    if (part == "." || part == ".." || has_nul(part)) return std::nullopt;
    local /= std::string(part);
    any = true;
  }
  // The path is the zone itself, which stands for the root folder and not for a file.
  if (!any) return std::nullopt;

  struct stat info {};
  if (::lstat(local.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return local;
}

} // namespace lodera::files
