/*
 * Passes store calls on to the wrapped store after replacing their paths with the spelling held
 * there, found by comparing case-folded names folder by folder. The lookup runs afresh at each
 * call and caches nothing, so it sees changes made in the wrapped store, at the price of up to one
 * listing per path component. Results come back untouched.
 */
#include "folding_vault.hpp"

#include "sync/case_twins.hpp"
#include "sync/events.hpp"
#include "webdav/propfind_reader.hpp"

namespace lodera::testing {

using sync::fold_case;

std::string FoldingVault::spelled(std::string_view path) const {
  const std::string normal = webdav::normalize_dav_path(path);
  std::string held;
  std::size_t at = 1;
  // With "/Docs" held, "/docs/New/a.txt" first gives held = "/Docs" and at = 6; nothing there
  // folds to "new", so the result is "/Docs" plus normal.substr(5), "/New/a.txt".
  while (at < normal.size()) {
    std::size_t end = normal.find('/', at);
    if (end == std::string::npos) end = normal.size();
    const std::string wanted = fold_case(std::string_view(normal).substr(at, end - at));
    const std::string folder = held.empty() ? "/" : held;
    std::string found;
    // A failed listing counts as no match. The entry.path test skips the folder's own entry, which
    // would otherwise answer for a child of the same name, as in "/a/A".
    if (auto entries = m_base->list(folder))
      for (const auto& entry : *entries)
        if (entry.path != folder && fold_case(sync::last_segment(entry.path)) == wanted) {
          found = std::string(sync::last_segment(entry.path));
          break;
        }
    if (found.empty()) return held + normal.substr(at - 1);
    held += "/" + found;
    at = end + 1;
  }
  // `held` is still empty here only when the loop never ran, as for "/".
  return held.empty() ? normal : held;
}

Result<std::vector<webdav::DavEntry>> FoldingVault::list(std::string_view folder) {
  return m_base->list(spelled(folder));
}
Result<std::optional<webdav::DavEntry>> FoldingVault::stat(std::string_view path) {
  return m_base->stat(spelled(path));
}
Result<std::uint64_t> FoldingVault::download(std::string_view path, WritableFile& out,
                                             const webdav::DownloadProgress& progress) {
  return m_base->download(spelled(path), out, progress);
}
Result<webdav::RemoteVersion> FoldingVault::head(std::string_view path) { return m_base->head(spelled(path)); }
Result<void> FoldingVault::upload(std::string_view path, http::ChunkSource body, std::uint64_t length,
                                  const webdav::WriteCondition& condition) {
  const auto ignored =
      condition.kind == webdav::WriteCondition::Kind::Absent ? webdav::WriteCondition::any() : condition;
  return m_base->upload(spelled(path), std::move(body), length, ignored);
}
// Both ends are resolved separately: with "/a.txt" held, a move from it to "/A.txt" reaches the
// base with the same source and destination.
Result<void> FoldingVault::move(std::string_view from, std::string_view to, webdav::Overwrite overwrite) {
  return m_base->move(spelled(from), spelled(to), overwrite);
}
Result<void> FoldingVault::remove(std::string_view path, const webdav::WriteCondition& condition) {
  return m_base->remove(spelled(path), condition);
}
Result<void> FoldingVault::make_folder(std::string_view path) { return m_base->make_folder(spelled(path)); }

} // namespace lodera::testing
