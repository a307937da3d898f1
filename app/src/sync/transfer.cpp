#include "sync/transfer.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

Result<fs::path> map_sync_path(const fs::path& root, std::string_view zone_text, std::string_view path) {
  std::string zone = zone_key(zone_text);
  if (!within_zone(zone, path))
    return fail(AppError::protocol(fmt::format("chemin hors de « {} » : {}", zone_text, path)));
  std::string_view rest = path.substr(zone == "/" ? 0 : zone.size());
  fs::path local = root;
  if (rest.empty() || rest == "/") return local;
  rest.remove_prefix(1); // the "/" after the zone
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // A trailing "/" is the only empty part allowed: a doubled "/" would pair two
    // remote paths with one local file.
    bool last = slash == std::string_view::npos;
    if ((part.empty() && !(last || slash + 1 == rest.size())) || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos)
      return fail(AppError::protocol(fmt::format("chemin distant invalide : {}", lossy_utf8(path))));
    if (!part.empty()) local /= fs::path(std::string(part));
    if (last || slash + 1 == rest.size()) break;
    rest.remove_prefix(slash + 1);
  }
  return local;
}

FileMeta meta_of(const FileInfo& info) {
  if (info.kind != FileKind::File || info.mtime < 0) return {};
  if (info.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  return {static_cast<std::int64_t>(info.size), info.mtime};
}

FileMeta local_file_meta(LocalFs& local, const fs::path& path) {
  auto info = local.lstat(path);
  if (!info) return {};
  return meta_of(*info);
}

void DownloadMeter::operator()(std::uint64_t done, std::optional<std::uint64_t> total) {
  std::uint64_t percent = (total && *total != 0) ? done * 100 / *total : 0;
  if (percent == m_last) return;
  m_last = percent;
  if (m_events) m_events->progress({m_name, TransferDirection::Down, done, total});
}

Result<std::size_t> ProgressStream::next(std::span<char> buffer) {
  std::uint64_t left = m_size - m_sent;
  if (left == 0) return std::size_t{0};
  std::size_t want = std::min<std::size_t>(
      {buffer.size(), kUploadChunk, static_cast<std::size_t>(std::min<std::uint64_t>(left, kUploadChunk))});
  auto got = m_file->read(buffer.first(want));
  if (!got) return fail(AppError::network(fmt::format("lecture : {}", system_text(got.error()))));
  if (*got == 0) {
    m_cut_short = true;
    return std::size_t{0};
  }
  m_sent += *got;
  std::uint64_t percent = 0;
  if (m_size != 0) {
    std::uint64_t product = m_sent > std::numeric_limits<std::uint64_t>::max() / 100
                                ? std::numeric_limits<std::uint64_t>::max()
                                : m_sent * 100;
    percent = product / m_size;
  }
  if (percent != m_last) {
    m_last = percent;
    if (m_events) m_events->progress({m_name, TransferDirection::Up, m_sent, m_size});
  }
  return *got;
}

fs::path part_path_of(const fs::path& target) {
  constexpr std::size_t kNameMax = 255; // bytes of one name on the usual file systems
  std::string name = target.filename().string();
  if (name.size() + kPartSuffix.size() <= kNameMax) {
    fs::path part = target;
    part += std::string(kPartSuffix);
    return part;
  }
  // No room for the suffix: cut the name and tag it with a hash of the whole name, so two
  // long names sharing their first bytes still get two part files. FNV-1a: the same name
  // gives the same part file in every build, so a leftover one is found again.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  std::string tag = fmt::format("~{:08x}", hash);
  name.resize(kNameMax - kPartSuffix.size() - tag.size());
  return target.parent_path() / (name + tag + std::string(kPartSuffix));
}

bool no_link_below_root(LocalFs& local, const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  fs::path walk = root;
  for (const auto& component : relative) {
    walk /= component;
    auto info = local.lstat(walk);
    if (!info) return true; // missing from here on: created as folders, not followed
    if (info->kind == FileKind::Link) {
      log::warn(log::target::sync, "{} : lien symbolique ignoré — rien n'est écrit à travers lui",
                lossy_utf8(walk.string()));
      return false;
    }
  }
  return true;
}

namespace {

// The part file as the store writes it, remembering why a write failed so the pass can
// name the file in its message.
struct NotedWrites final : WritableFile {
  WritableFile& file;
  std::error_code failure;
  explicit NotedWrites(WritableFile& f) : file(f) {}
  FsResult<void> append(std::string_view bytes) override {
    auto written = file.append(bytes);
    if (!written) failure = written.error();
    return written;
  }
  FsResult<void> sync() override { return file.sync(); }
  FsResult<void> close() override { return file.close(); }
};

} // namespace

Result<void> fetch_to_part(SyncContext& context, const webdav::DavEntry& entry, const fs::path& part) {
  LocalFs& local = *context.local;
  auto drop = [&] { (void)local.remove_file(part); };
  // Folders are made below the root only, never the root itself: a folder taken away
  // during the pass (to the bin, a drive pulled out) would come back holding these
  // downloads and their rows, and the real one, once back, would read as emptied.
  if (auto root = check_root(context); !root) return fail(root.error());
  if (auto made = local.make_folders(part.parent_path()); !made)
    return fail(
        AppError::other(fmt::format("création de {} : {}", part.parent_path().string(), system_text(made.error()))));
  auto file = local.create(part);
  if (!file) return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(file.error()))));
  DownloadMeter meter(entry.name, context.events);
  NotedWrites writes(**file);
  auto got = context.remote->download(
      entry.path, writes, [&](std::uint64_t done, std::optional<std::uint64_t> total) { meter(done, total); });
  if (!got) {
    (*file).reset();
    drop();
    if (writes.failure)
      return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(writes.failure))));
    return fail(got.error());
  }
  // The content must be on the disk before its name is: a crash after the rename must
  // never leave a truncated document where the old one was.
  auto synced = (*file)->sync();
  auto closed = synced ? (*file)->close() : FsResult<void>{};
  if (!synced || !closed) {
    auto error = !synced ? synced.error() : closed.error();
    (*file).reset();
    drop();
    return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(error))));
  }
  return {};
}

namespace {

// Whether the target still is what the scan saw (absent, or the same size and time).
bool unchanged_since_scan(LocalFs& local, const fs::path& target, const std::optional<LocalEntry>& seen) {
  auto now = local.lstat(target);
  if (!now) return !seen && now.error() == std::errc::no_such_file_or_directory;
  if (!seen || seen->is_dir || now->kind != FileKind::File) return false;
  return now->size == seen->size && std::max<std::int64_t>(now->mtime, 0) == seen->mtime;
}

} // namespace

Result<Outcome> sync_download(SyncContext& context, const webdav::DavEntry& entry, const fs::path& target,
                              const std::optional<LocalEntry>& seen) {
  LocalFs& local = *context.local;
  if (!no_link_below_root(local, context.root, target)) return Outcome::Deferred;
  fs::path part = part_path_of(target);
  if (auto fetched = fetch_to_part(context, entry, part); !fetched) return fail(fetched.error());
  if (!unchanged_since_scan(local, target, seen)) {
    (void)local.remove_file(part);
    log::info(log::target::sync, "{} : modifié pendant la passe — repris à la prochaine passe", entry.path);
    return Outcome::Deferred;
  }
  if (auto renamed = local.rename(part, target, Replace::Yes); !renamed) {
    (void)local.remove_file(part);
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(renamed.error()))));
  }
  // The new name must be on the disk before the row that describes it: a row that
  // survived a power cut without its rename would make the old local content look like
  // an edit and send it over the vault's newer version.
  if (auto synced = local.sync_folder(target.parent_path()); !synced)
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(synced.error()))));
  FileMeta meta = local_file_meta(local, target);
  std::optional<std::int64_t> remote_size;
  if (entry.size && *entry.size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    remote_size = static_cast<std::int64_t>(*entry.size);
  auto written =
      state::upsert_entry(context.db, {entry.path, false, remote_size, entry.lastModified, meta.size, meta.mtime});
  if (!written) return fail(written.error());
  return Outcome::Done;
}

Result<Outcome> sync_upload(SyncContext& context, std::string_view path) {
  auto local_path = map_sync_path(context.root, context.zone, path);
  if (!local_path) return fail(local_path.error());
  std::string name(last_segment(path));
  auto opened = context.local->open_read(*local_path);
  if (!opened) {
    if (opened.error() == std::errc::too_many_symbolic_link_levels) {
      log::warn(log::target::sync, "{} : lien symbolique ignoré — rien n'est écrit à travers lui",
                lossy_utf8(local_path->string()));
      return Outcome::Deferred;
    }
    return fail(AppError::other(fmt::format("lecture de {} : {}", local_path->string(), system_text(opened.error()))));
  }
  std::shared_ptr<ReadableFile> file = std::move(*opened);
  auto info = file->info();
  if (!info)
    return fail(AppError::other(fmt::format("lecture de {} : {}", local_path->string(), system_text(info.error()))));
  auto stream = std::make_shared<ProgressStream>(name, context.events, info->size, file);
  auto sent = context.remote->upload(
      path, [stream](std::span<char> buffer) { return stream->next(buffer); }, info->size);
  if (!sent) {
    // Saved shorter while it was read: the request was cut before it could send a mix of
    // both versions. Not a network failure; the next pass sends the new version.
    if (stream->cut_short()) {
      log::info(log::target::sync, "{} : modifié pendant la passe — repris à la prochaine passe", path);
      return Outcome::Deferred;
    }
    return fail(sent.error());
  }
  if (auto recorded = record_transfer(context, path, meta_of(*info)); !recorded) return fail(recorded.error());
  return Outcome::Done;
}

Result<void> record_transfer(SyncContext& context, std::string_view path, const std::optional<FileMeta>& sent) {
  auto local_path = map_sync_path(context.root, context.zone, path);
  if (!local_path) return fail(local_path.error());
  auto entry = context.remote->stat(path);
  if (!entry) return fail(entry.error());
  std::optional<std::int64_t> remote_size, remote_mtime;
  if (*entry) {
    if ((*entry)->size && *(*entry)->size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      remote_size = static_cast<std::int64_t>(*(*entry)->size);
    remote_mtime = (*entry)->lastModified;
  }
  FileMeta meta = sent ? *sent : local_file_meta(*context.local, *local_path);
  return state::upsert_entry(context.db, {std::string(path), false, remote_size, remote_mtime, meta.size, meta.mtime});
}

} // namespace lodera::sync
