/*
 * Keeps a remote file tree in a flat map from normalised path to node, with the root implied
 * rather than stored. A remote operation first passes through begin, which counts it and may hand
 * back a planned failure, and then checks the tree in an order that decides which error wins.
 * Folder structure exists only in the path strings, so listing, moving and removing scan the whole
 * map for matching prefixes. Helpers ending in _locked, and begin, expect the caller to hold the
 * mutex, which is not recursive.
 */
#include "memory_remote_store.hpp"

#include <ctime>

namespace lodera::testing {
namespace {

// The enumerator value is the index into the count and fault arrays, so the values must stay
// contiguous from zero and match kRemoteOpCount.
std::size_t index_of(RemoteOp op) { return static_cast<std::size_t>(op); }

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The slash test keeps siblings apart: "/ab" starts with "/a" but is not below it, while "/a/b"
// is. A path is not below itself.
bool is_below(const std::string& path, const std::string& folder) {
  if (folder == "/") return path != "/";
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// What a server says when a request body breaks off or does not match its length.
AppError body_error() { return AppError::network("request or response body error"); }

constexpr std::size_t kChunk = 16 * 1024;

} // namespace

std::string_view remote_op_name(RemoteOp op) {
  switch (op) {
  case RemoteOp::List: return "list";
  case RemoteOp::Stat: return "stat";
  case RemoteOp::Download: return "download";
  case RemoteOp::Upload: return "upload";
  case RemoteOp::Move: return "move";
  case RemoteOp::Remove: return "remove";
  case RemoteOp::MakeFolder: return "make_folder";
  case RemoteOp::Head: return "head";
  }
  return "?";
}

// The root has no node to carry a time, so its own is taken once here; set_clock does not affect
// it.
MemoryRemoteStore::MemoryRemoteStore() : m_root_mtime(static_cast<std::int64_t>(std::time(nullptr))) {}

// Only the ends are touched: "a/b//" becomes "/a/b", and "///" is stripped to nothing and then
// becomes "/". Doubled slashes inside the path stay.
std::string MemoryRemoteStore::normalize(std::string_view path) {
  std::string out(path);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

// Counts before looking for a fault, so a request that fails on purpose is still counted. Planned
// faults are used up in the order they were added.
std::optional<AppError> MemoryRemoteStore::begin(RemoteOp op) {
  ++m_counts[index_of(op)];
  auto& faults = m_faults[index_of(op)];
  if (faults.empty()) return std::nullopt;
  AppError error = faults.front();
  faults.pop_front();
  return error;
}

// The root gets an empty name. A folder's size is left as DavEntry initialises it.
webdav::DavEntry MemoryRemoteStore::entry_of(const std::string& path, const Node& node) const {
  webdav::DavEntry entry;
  entry.path = path;
  entry.name = path == "/" ? std::string() : path.substr(path.rfind('/') + 1);
  entry.isDir = node.folder;
  if (!node.folder) entry.size = node.bytes.size();
  entry.lastModified = node.mtime;
  return entry;
}

bool MemoryRemoteStore::exists_locked(const std::string& path) const { return path == "/" || m_tree.contains(path); }

bool MemoryRemoteStore::is_folder_locked(const std::string& path) const {
  if (path == "/") return true;
  auto it = m_tree.find(path);
  return it != m_tree.end() && it->second.folder;
}

std::int64_t MemoryRemoteStore::now_locked() const {
  return m_clock ? *m_clock : static_cast<std::int64_t>(std::time(nullptr));
}

// Lists direct children only, in path order: for "/a" that includes "/a/b" but not "/a/b/c". A
// path that names a file gives an empty list, not an error.
Result<std::vector<webdav::DavEntry>> MemoryRemoteStore::list(std::string_view folder) {
  std::lock_guard guard(m_mutex);
  if (auto fault = begin(RemoteOp::List)) return fail(*fault);
  const std::string path = normalize(folder);
  if (!exists_locked(path)) return fail(AppError::not_found());
  std::vector<webdav::DavEntry> entries;
  if (!is_folder_locked(path)) return entries;
  for (const auto& [child, node] : m_tree)
    if (parent_of(child) == path) entries.push_back(entry_of(child, node));
  return entries;
}

Result<std::optional<webdav::DavEntry>> MemoryRemoteStore::stat(std::string_view path_text) {
  std::lock_guard guard(m_mutex);
  if (auto fault = begin(RemoteOp::Stat)) return fail(*fault);
  const std::string path = normalize(path_text);
  // The root is not in the map, so a temporary folder node stands for it.
  if (path == "/") return std::optional(entry_of(path, Node{true, {}, m_root_mtime}));
  auto it = m_tree.find(path);
  if (it == m_tree.end()) return fail(AppError::not_found());
  return std::optional(entry_of(path, it->second));
}

Result<std::uint64_t> MemoryRemoteStore::download(std::string_view path_text, WritableFile& out,
                                                  const webdav::DownloadProgress& progress) {
  // The bytes are copied under the lock and written out after it is released, so a slow or
  // re-entrant writer cannot block the store, and a concurrent upload cannot change what this
  // download delivers.
  std::string bytes;
  {
    std::lock_guard guard(m_mutex);
    if (auto fault = begin(RemoteOp::Download)) return fail(*fault);
    const std::string path = normalize(path_text);
    if (!exists_locked(path)) return fail(AppError::not_found());
    if (is_folder_locked(path)) return fail(folder_download_error());
    bytes = m_tree.at(path).bytes;
  }
  std::uint64_t written = 0;
  // 40000 bytes go out as 16384, 16384 and 7232. An empty file skips the loop, so neither the
  // output nor the progress callback is called and the result is 0.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::string_view piece = std::string_view(bytes).substr(at, kChunk);
    if (auto appended = out.append(piece); !appended)
      return fail(AppError::other("écriture du fichier partiel : " + appended.error().message()));
    written += piece.size();
    if (progress) progress(written, bytes.size());
  }
  return written;
}

// The tag is the quoted hash, size and time joined by dashes: four bytes at time 1700000000 end in
// "-4-1700000000". Rewriting the same bytes at another time therefore still changes the tag.
std::string MemoryRemoteStore::etag_of(const Node& node) {
  // A strong tag that changes with the bytes and the time, as a server's would.
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : node.bytes) hash = (hash ^ c) * 1099511628211ull;
  return "\"" + std::to_string(hash) + "-" + std::to_string(node.bytes.size()) + "-" + std::to_string(node.mtime) +
         "\"";
}

// Returns nothing when the write may go ahead. The caller must already hold the lock and keep it
// until the change is made, or the condition could stop being true in between.
std::optional<AppError> MemoryRemoteStore::refused_locked(const std::string& path,
                                                          const webdav::WriteCondition& condition) const {
  using Kind = webdav::WriteCondition::Kind;
  auto it = m_tree.find(path);
  switch (condition.kind) {
  case Kind::Any: return std::nullopt;
  case Kind::Absent:
    if (it != m_tree.end()) return AppError::already_exists();
    return std::nullopt;
  case Kind::Match:
    // A folder has no tag to compare, so a Match condition on one is refused whatever tag was
    // given.
    if (it == m_tree.end() || it->second.folder || etag_of(it->second) != condition.etag)
      return AppError::already_exists();
    return std::nullopt;
  case Kind::UnmodifiedSince:
    // As the standard has it: a missing file fails the condition (412), a later time too.
    if (it == m_tree.end() || it->second.mtime > condition.since) return AppError::already_exists();
    return std::nullopt;
  }
  return std::nullopt;
}

Result<webdav::RemoteVersion> MemoryRemoteStore::head(std::string_view path_text) {
  std::lock_guard guard(m_mutex);
  if (auto fault = begin(RemoteOp::Head)) return fail(*fault);
  auto it = m_tree.find(normalize(path_text));
  if (it == m_tree.end()) return fail(AppError::not_found());
  // A folder reports its time but neither a size nor a tag.
  if (it->second.folder) return webdav::RemoteVersion{std::nullopt, it->second.mtime, std::nullopt};
  return webdav::RemoteVersion{it->second.bytes.size(), it->second.mtime, etag_of(it->second)};
}

// Takes the lock twice: once to count the request, and again for the checks and the write. The
// body is read between the two, so the checks see the tree as it is once the body has fully
// arrived. A planned failure returns before the body is touched.
Result<void> MemoryRemoteStore::upload(std::string_view path_text, http::ChunkSource body, std::uint64_t length,
                                       const webdav::WriteCondition& condition) {
  const std::string path = normalize(path_text);
  {
    std::lock_guard guard(m_mutex);
    if (auto fault = begin(RemoteOp::Upload)) return fail(*fault);
  }
  // The body is read before the server looks at the path, as over HTTP.
  std::string bytes;
  std::vector<char> buffer(kChunk);
  while (bytes.size() < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - bytes.size()));
    auto got = body(std::span<char>(buffer.data(), want));
    // A source error, an end before length bytes, and a count larger than the space offered all
    // end the upload with the tree unchanged.
    if (!got || *got == 0 || *got > want) return fail(body_error());
    bytes.append(buffer.data(), *got);
  }
  // One more read must report the end, so a body longer than length is refused too. With a length
  // of 0 this is the only read.
  char probe[1];
  if (auto more = body(std::span<char>(probe, 1)); !more || *more != 0) return fail(body_error());

  std::lock_guard guard(m_mutex);
  // The condition is judged before the parent, so a Match on a file in a missing folder answers
  // already_exists rather than missing_parent.
  if (auto refused = refused_locked(path, condition)) return fail(*refused);
  if (!is_folder_locked(parent_of(path))) return fail(AppError::missing_parent());
  // Apache answers 409 for a file over a folder, as for a missing parent.
  if (is_folder_locked(path)) return fail(AppError::missing_parent());
  m_tree[path] = Node{false, std::move(bytes), now_locked()};
  return {};
}

Result<void> MemoryRemoteStore::move(std::string_view from_text, std::string_view to_text,
                                     webdav::Overwrite overwrite) {
  std::lock_guard guard(m_mutex);
  if (auto fault = begin(RemoteOp::Move)) return fail(*fault);
  const std::string from = normalize(from_text);
  const std::string to = normalize(to_text);
  if (!m_tree.contains(from)) return fail(AppError::not_found());
  // Apache refuses a move onto itself or into its own subtree with 403.
  if (from == to || is_below(to, from)) return fail(AppError::read_only());
  // Apache's mod_dav_fs answers 500 here, not the 409 of the standard.
  if (!is_folder_locked(parent_of(to))) return fail(AppError::http(500));
  if (exists_locked(to)) {
    if (overwrite == webdav::Overwrite::No) return fail(AppError::already_exists());
    // The old destination goes with its whole subtree, because the merge below leaves keys that
    // are already present as they are.
    std::erase_if(m_tree, [&](const auto& item) { return item.first == to || is_below(item.first, to); });
  }
  Tree moved;
  for (auto it = m_tree.begin(); it != m_tree.end();) {
    if (it->first == from || is_below(it->first, from)) {
      // Only the prefix changes: moving "/a" to "/x" turns "/a/b" into "/x/b", and "/a" itself has
      // an empty suffix. Bytes and times travel with the node, so a moved file keeps its tag.
      moved.emplace(to + it->first.substr(from.size()), std::move(it->second));
      it = m_tree.erase(it);
    } else {
      ++it;
    }
  }
  m_tree.merge(moved);
  return {};
}

Result<void> MemoryRemoteStore::remove(std::string_view path_text, const webdav::WriteCondition& condition) {
  std::lock_guard guard(m_mutex);
  if (auto fault = begin(RemoteOp::Remove)) return fail(*fault);
  const std::string path = normalize(path_text);
  // Checked before the condition, so removing a missing path answers not_found even when a
  // condition was given.
  if (!m_tree.contains(path)) return fail(AppError::not_found());
  if (auto refused = refused_locked(path, condition)) return fail(*refused);
  std::erase_if(m_tree, [&](const auto& item) { return item.first == path || is_below(item.first, path); });
  return {};
}

// Creates one level only, unlike put_folder. An existing file or folder at the path, the root
// included, answers already_exists.
Result<void> MemoryRemoteStore::make_folder(std::string_view path_text) {
  std::lock_guard guard(m_mutex);
  if (auto fault = begin(RemoteOp::MakeFolder)) return fail(*fault);
  const std::string path = normalize(path_text);
  if (exists_locked(path)) return fail(AppError::already_exists());
  if (!is_folder_locked(parent_of(path))) return fail(AppError::missing_parent());
  m_tree[path] = Node{true, {}, now_locked()};
  return {};
}

// Walks up from the path to the root, marking each level as a folder. Levels created here keep
// time 0, as the clock is not consulted; existing ones keep their time.
void MemoryRemoteStore::put_folder(std::string_view path_text) {
  std::lock_guard guard(m_mutex);
  std::string path = normalize(path_text);
  while (path != "/") {
    m_tree[path].folder = true;
    path = parent_of(path);
  }
}

void MemoryRemoteStore::put_file(std::string_view path_text, std::string_view bytes,
                                 std::optional<std::int64_t> mtime) {
  const std::string path = normalize(path_text);
  // Called before the lock is taken, since put_folder locks the same mutex itself.
  put_folder(parent_of(path));
  std::lock_guard guard(m_mutex);
  m_tree[path] = Node{false, std::string(bytes), mtime ? *mtime : now_locked()};
}

std::optional<std::string> MemoryRemoteStore::file(std::string_view path) const {
  std::lock_guard guard(m_mutex);
  auto it = m_tree.find(normalize(path));
  if (it == m_tree.end() || it->second.folder) return std::nullopt;
  return it->second.bytes;
}

bool MemoryRemoteStore::folder_exists(std::string_view path) const {
  std::lock_guard guard(m_mutex);
  return is_folder_locked(normalize(path));
}

// Returns a copy, so a test can compare snapshots taken before and after a run.
MemoryRemoteStore::Tree MemoryRemoteStore::tree() const {
  std::lock_guard guard(m_mutex);
  return m_tree;
}

// An empty value goes back to the real clock. The set time also applies to make_folder and to
// put_file without a time; stored nodes keep theirs.
void MemoryRemoteStore::set_clock(std::optional<std::int64_t> now) {
  std::lock_guard guard(m_mutex);
  m_clock = now;
}

std::size_t MemoryRemoteStore::count(RemoteOp op) const {
  std::lock_guard guard(m_mutex);
  return m_counts[index_of(op)];
}

// Planned failures stay queued; only the counts are cleared.
void MemoryRemoteStore::reset_counts() {
  std::lock_guard guard(m_mutex);
  for (auto& c : m_counts) c = 0;
}

// Adds to the failures already planned for that kind, which are used first. Zero times plans
// nothing.
void MemoryRemoteStore::fail_next(RemoteOp op, AppError error, std::size_t times) {
  std::lock_guard guard(m_mutex);
  for (std::size_t i = 0; i < times; ++i) m_faults[index_of(op)].push_back(error);
}

} // namespace lodera::testing
