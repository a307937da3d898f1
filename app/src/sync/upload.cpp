// Uploading: a local file sent up under the condition that the vault still holds what
// the listing showed, and the row of what was sent.
#include "sync/transfer.hpp"

#include <future>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/local_version.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"
#include "sync/settle.hpp"

namespace lodera::sync {

Result<std::size_t> ProgressStream::next(std::span<char> buffer) {
  std::uint64_t left = m_size - m_sent;
  if (left == 0) return std::size_t{0};
  std::size_t want = std::min<std::size_t>(
      {buffer.size(), kUploadChunk, static_cast<std::size_t>(std::min<std::uint64_t>(left, kUploadChunk))});
  auto got = m_file->read(buffer.first(want));
  if (!got) {
    m_read_failed = true;
    return fail(AppError::network(fmt::format("lecture : {}", system_text(got.error()))));
  }
  if (*got == 0) {
    m_cut_short = true;
    return std::size_t{0};
  }
  m_sent += *got;
  if (m_opened && m_sent >= m_size) {
    auto now = m_file->info();
    if (!now || !now->same_version(*m_opened)) {
      m_rewritten = true;
      return fail(AppError::network("fichier modifié pendant l'envoi"));
    }
  }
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

namespace {

std::optional<webdav::WriteCondition> changed_in_vault(std::string_view path) {
  log::info(log::target::sync, "{} : modifié dans le drive pendant la passe — repris à la prochaine passe", path);
  return std::nullopt;
}

std::optional<webdav::WriteCondition> gone_from_vault(std::string_view path) {
  log::info(log::target::sync, "{} : supprimé du drive pendant la passe — repris à la prochaine passe", path);
  return std::nullopt;
}

// Whether a failure to open or read the local file of `path` means that the file went
// away (deleted or renamed since the scan: an editor's temporary file, a folder moved);
// then logged, and the upload waits for the next pass, which sees where it went. The
// root is checked first: a folder gone whole stops the pass instead.
Result<bool> vanished_here(SyncContext& context, std::string_view path, const std::filesystem::path& local) {
  auto now = context.local->lstat(local);
  if (now || (now.error() != std::errc::no_such_file_or_directory && now.error() != std::errc::not_a_directory))
    return false;
  if (auto root = check_root(context); !root) return fail(root.error());
  log::info(log::target::sync, "{} : disparu pendant la passe — repris à la prochaine passe", path);
  return true;
}

} // namespace

Result<std::optional<webdav::WriteCondition>> write_condition(SyncContext& context, std::string_view path,
                                                              const webdav::DavEntry* listed) {
  // A path the listing showed free must still be free: another computer's new file
  // there is never replaced.
  if (!listed) return std::optional(webdav::WriteCondition::absent());
  auto now = context.remote->head(path);
  if (!now) {
    if (now.error().kind() == ErrorKind::NotFound) return gone_from_vault(path);
    return fail(now.error());
  }
  // A weak tag is never matched (If-Match compares strongly); Apache gives one for about
  // a second after each change.
  const bool strong = now->etag && !now->etag->starts_with("W/");
  const bool settled = strong && now->size && now->lastModified && now->size == listed->size &&
                       now->lastModified == listed->lastModified;
  if (!settled) {
    // The HEAD's fields may be missing or describe another form of the file (a
    // compressed one): the listing's own fields are compared with the listing.
    auto entry = context.remote->stat(path);
    if (!entry) {
      if (entry.error().kind() == ErrorKind::NotFound) return gone_from_vault(path);
      return fail(entry.error());
    }
    if (!*entry || (*entry)->isDir || (*entry)->size != listed->size || (*entry)->lastModified != listed->lastModified)
      return changed_in_vault(path);
  }
  if (strong) return std::optional(webdav::WriteCondition::match(*now->etag));
  // No tag to hold it to: the server refuses a change after the time compared, where it
  // honours the condition. Its own Last-Modified is what it checks against.
  if (auto since = now->lastModified ? now->lastModified : listed->lastModified)
    return std::optional(webdav::WriteCondition::unmodified_since(*since));
  return std::optional(webdav::WriteCondition::any());
}

bool refused_by_condition(const AppError& error, const webdav::WriteCondition& condition, std::string_view path) {
  if (condition.kind == webdav::WriteCondition::Kind::Any || error.kind() != ErrorKind::AlreadyExists) return false;
  log::info(log::target::sync, "{} : modifié dans le drive pendant la passe — repris à la prochaine passe", path);
  return true;
}

namespace {

// The sync of a file about to be sent, run beside its upload: the row will say the vault
// holds this local version, so its bytes must be on the disk first, or a power cut that
// empties the file (written, never synced) would read as an edit at the next pass and
// send the empty file over the vault's copy. What the file held when it was opened is
// what the row records, unless it was written while it was read.
std::future<std::error_code> sync_beside(const std::shared_ptr<ReadableFile>& file,
                                         const BackgroundRunner& background) {
  auto done = std::make_shared<std::promise<std::error_code>>();
  auto answer = done->get_future();
  auto job = [file, done] {
    auto synced = file->sync();
    done->set_value(synced ? std::error_code{} : synced.error());
  };
  if (background)
    background(std::move(job));
  else
    job();
  return answer;
}

} // namespace

Result<Outcome> sync_upload(SyncContext& context, std::string_view path, const webdav::DavEntry* listed,
                            Settler* settler, const std::function<void()>& recorded) {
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
    auto gone = vanished_here(context, path, *local_path);
    if (!gone) return fail(gone.error());
    if (*gone) return Outcome::Deferred;
    return fail(AppError::other(fmt::format("lecture de {} : {}", local_path->string(), system_text(opened.error()))));
  }
  std::shared_ptr<ReadableFile> file = std::move(*opened);
  auto info = file->info();
  if (!info)
    return fail(AppError::other(fmt::format("lecture de {} : {}", local_path->string(), system_text(info.error()))));
  auto condition = write_condition(context, path, listed);
  if (!condition) return fail(condition.error());
  if (!*condition) return Outcome::Deferred;
  // Syncing the whole disk, the row waits for the settler's next sync of it, which
  // starts once the file is read; otherwise the file's own sync runs beside the upload.
  const bool whole_disk = settler && settler->covers(info->device);
  std::future<std::error_code> synced;
  if (!whole_disk) synced = sync_beside(file, settler ? settler->background() : BackgroundRunner{});
  auto stream = std::make_shared<ProgressStream>(name, context.events, info->size, file);
  stream->refuse_rewrites(*info);
  auto sent = context.remote->upload(
      path, [stream](std::span<char> buffer) { return stream->next(buffer); }, info->size, **condition);
  // Written again while it was read (in place, even to the same length).
  auto after = file->info();
  const bool rewritten = stream->cut_short() || stream->rewritten() || !after || !after->same_version(*info);
  if (!sent) {
    // Rewritten within the same second to the same length, the file still shows the size
    // and time the scan saw, and the next pass could pair it with a row of that size and
    // time as a rename, moving the vault's older version here. A row that knows no
    // version of this path keeps it a plain upload, however this one ended.
    if (rewritten && !listed)
      if (auto recorded = state::upsert_entry(context.db, {std::string(path), false, {}, {}, {}, {}}); !recorded)
        return fail(recorded.error());
    // Saved again while it was read: the request was cut before it could send a mix of
    // both versions. Not a network failure; the next pass sends the new version.
    if (stream->cut_short() || stream->rewritten()) {
      log::info(log::target::sync, "{} : modifié pendant la passe — repris à la prochaine passe", path);
      return Outcome::Deferred;
    }
    if (refused_by_condition(sent.error(), **condition, path)) return Outcome::Deferred;
    // A read that failed because the file went away meanwhile (a network folder answers
    // so for a file deleted on its server).
    if (stream->read_failed()) {
      auto gone = vanished_here(context, path, *local_path);
      if (!gone) return fail(gone.error());
      if (*gone) return Outcome::Deferred;
    }
    return fail(sent.error());
  }
  // What the vault got may mix both versions. The row then knows no local version, so
  // the next pass sends the file again.
  FileMeta sent_meta = meta_of(*info);
  if (rewritten) {
    log::info(log::target::sync, "{} : modifié pendant l'envoi — renvoyé à la prochaine passe", path);
    sent_meta = FileMeta{};
  } else if (const std::error_code error = whole_disk ? std::error_code{} : synced.get()) {
    return fail(AppError::other(fmt::format("écriture de {} : {}", local_path->string(), system_text(error))));
  }
  auto row = transfer_row(context, path, sent_meta, info->size);
  if (!row) return fail(row.error());
  // A row that knows no local version needs none of its bytes on the disk.
  if (whole_disk && !rewritten) {
    if (auto added = settler->add_row(std::move(*row), std::move(file), *local_path, false, recorded); !added)
      return fail(added.error());
    return Outcome::Done;
  }
  if (auto written = state::upsert_entry(context.db, *row); !written) return fail(written.error());
  if (recorded) recorded();
  return Outcome::Done;
}

Result<void> record_transfer(SyncContext& context, std::string_view path, const std::optional<FileMeta>& sent,
                             std::optional<std::uint64_t> sent_size) {
  auto row = transfer_row(context, path, sent, sent_size);
  if (!row) return fail(row.error());
  return state::upsert_entry(context.db, *row);
}

Result<state::EntryRow> transfer_row(SyncContext& context, std::string_view path, const std::optional<FileMeta>& sent,
                                     std::optional<std::uint64_t> sent_size) {
  auto local_path = map_sync_path(context.root, context.zone, path);
  if (!local_path) return fail(local_path.error());
  auto entry = context.remote->stat(path);
  if (!entry) return fail(entry.error());
  std::optional<std::int64_t> remote_size, remote_mtime;
  // Another length than the one sent: someone wrote there right after the upload. The
  // row then knows no vault version, so the next pass looks at it again.
  const bool ours = *entry && (!sent_size || (*entry)->size == sent_size);
  if (ours) {
    remote_size = signed_size((*entry)->size);
    remote_mtime = (*entry)->lastModified;
  }
  FileMeta meta = sent ? *sent : local_file_meta(*context.local, *local_path);
  return state::EntryRow{std::string(path), false, remote_size, remote_mtime, meta.size, meta.mtime};
}

} // namespace lodera::sync
