#include "sync/transfer.hpp"

#include <condition_variable>
#include <mutex>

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

// The walk of both link checks; `known` (when given) holds the folders found to be no
// link, which are not looked at again.
bool walk_for_links(LocalFs& local, const fs::path& root, const fs::path& path,
                    std::unordered_set<std::string>* known) {
  fs::path relative = path.lexically_relative(root);
  fs::path walk = root;
  std::size_t left = static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
  for (const auto& component : relative) {
    walk /= component;
    const bool last = --left == 0;
    if (known && !last && known->contains(walk.native())) continue;
    auto info = local.lstat(walk);
    if (!info) return true; // missing from here on: created as folders, not followed
    if (info->kind == FileKind::Link) {
      log::warn(log::target::sync, "{} : lien symbolique ignoré — rien n'est écrit à travers lui",
                lossy_utf8(walk.string()));
      return false;
    }
    if (known && !last && info->kind == FileKind::Folder) known->insert(walk.native());
  }
  return true;
}

} // namespace

bool blocked_by_link(const std::error_code& error, const fs::path& path) {
  if (error != std::errc::too_many_symbolic_link_levels) return false;
  log::warn(log::target::sync, "{} : lien symbolique ignoré — rien n'est écrit à travers lui",
            lossy_utf8(path.string()));
  return true;
}

bool no_link_below_root(LocalFs& local, const fs::path& root, const fs::path& path) {
  return walk_for_links(local, root, path, nullptr);
}

bool no_link_below_root(SyncContext& context, const fs::path& path) {
  return walk_for_links(*context.local, context.root, path, &context.known_folders.no_link);
}

namespace {

// The part file as the store writes it, remembering why a write failed so the pass can
// name the file in its message.
// A large body is written behind its arrival. Every `kWindow` bytes the system is
// asked to start writing the window out; every `kSyncStep` bytes, when a runner of
// background work is given, the file is synced there while the body goes on arriving
// (one sync at a time). The sync before the rename then finds little left: a disk
// that acknowledges writes from its cache only flushes it on a sync, and one flush of
// the whole file at the end would cost as much as the download of a large one.
class SyncsBehind {
public:
  SyncsBehind(std::function<void(std::function<void()>)> run, WritableFile& file)
      : m_run(std::move(run)), m_file(file) {}
  ~SyncsBehind() { wait(); }
  SyncsBehind(const SyncsBehind&) = delete;
  SyncsBehind& operator=(const SyncsBehind&) = delete;

  void start() {
    if (!m_run) return;
    {
      std::lock_guard lock(m_state->mutex);
      if (m_state->busy) return;
      m_state->busy = true;
    }
    m_run([state = m_state, file = &m_file] {
      (void)file->sync(); // only a head start: the sync before the rename reports failures
      std::lock_guard lock(state->mutex);
      state->busy = false;
      state->done.notify_all();
    });
  }
  // Returns once no sync of the file runs: the file may then be closed or removed.
  void wait() {
    std::unique_lock lock(m_state->mutex);
    m_state->done.wait(lock, [&] { return !m_state->busy; });
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool busy = false;
  };
  std::function<void(std::function<void()>)> m_run;
  WritableFile& m_file;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

struct NotedWrites final : WritableFile {
  static constexpr std::uint64_t kWindow = 8u << 20;
  static constexpr std::uint64_t kSyncStep = 16u << 20;
  WritableFile& file;
  SyncsBehind& behind;
  std::error_code failure;
  std::uint64_t written = 0;
  std::uint64_t window = 0; // where the window being filled starts
  std::uint64_t synced_step = 0;
  NotedWrites(WritableFile& f, SyncsBehind& b) : file(f), behind(b) {}
  FsResult<void> append(std::string_view bytes) override {
    auto appended = file.append(bytes);
    if (!appended) {
      failure = appended.error();
      return appended;
    }
    written += bytes.size();
    if (written - window >= kWindow) {
      file.write_behind(window, written - window, false);
      window = written;
    }
    if (written - synced_step >= kSyncStep) {
      behind.start();
      synced_step = written;
    }
    return appended;
  }
  FsResult<void> sync() override { return file.sync(); }
  FsResult<void> close() override { return file.close(); }
};

// Whether the vault still holds the listed version, `length` bytes long: a HEAD, and
// when it leaves the length or the date out, or gives another (a compressed form's), the
// file's own listing, the source of the fields compared.
Result<bool> still_listed(SyncContext& context, const webdav::DavEntry& entry, std::uint64_t length) {
  if (entry.size && *entry.size != length) return false;
  auto now = context.remote->head(entry.path);
  if (!now) {
    if (now.error().kind() == ErrorKind::NotFound) return false;
    return fail(now.error());
  }
  if (now->size == length && now->lastModified == entry.lastModified) return true;
  auto listed = context.remote->stat(entry.path);
  if (!listed) {
    if (listed.error().kind() == ErrorKind::NotFound) return false;
    return fail(listed.error());
  }
  return *listed && !(*listed)->isDir && (*listed)->size == length && (*listed)->lastModified == entry.lastModified;
}

} // namespace

Result<std::optional<FetchedPart>> fetch_part(SyncContext& context, const webdav::DavEntry& entry,
                                              const fs::path& part, std::optional<unsigned> mode,
                                              const BackgroundRunner& background) {
  LocalFs& local = *context.local;
  // Folders are made below the root only, never the root itself: a folder taken away
  // during the pass (to the bin, a drive pulled out) would come back holding these
  // downloads and their rows, and the real one, once back, would read as emptied.
  if (auto root = check_root(context); !root) return fail(root.error());
  const fs::path folder = part.parent_path();
  auto& made_folders = context.known_folders.made;
  bool through_link = false;
  auto make_folder = [&]() -> Result<void> {
    if (auto made = local.make_folders(folder); !made) {
      if ((through_link = blocked_by_link(made.error(), folder))) return {};
      return fail(AppError::other(fmt::format("création de {} : {}", folder.string(), system_text(made.error()))));
    }
    made_folders.insert(folder.native());
    return {};
  };
  if (!made_folders.contains(folder.native()))
    if (auto made = make_folder(); !made) return fail(made.error());
  if (through_link) return std::optional<FetchedPart>();
  auto file = local.create(part);
  if (!file && file.error() == std::errc::no_such_file_or_directory) {
    // The folder made earlier in this pass was taken away since: made again, as any
    // download into a missing folder would.
    made_folders.erase(folder.native());
    if (auto root = check_root(context); !root) return fail(root.error());
    if (auto made = make_folder(); !made) return fail(made.error());
    if (through_link) return std::optional<FetchedPart>();
    file = local.create(part);
  }
  if (!file) {
    if (blocked_by_link(file.error(), part)) return std::optional<FetchedPart>();
    if (file.error() == std::errc::file_exists) {
      log::info(log::target::sync, "{} : fichier partiel déjà pris — repris à la prochaine passe", entry.path);
      return std::optional<FetchedPart>();
    }
    return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(file.error()))));
  }
  auto made = (*file)->info();
  if (!made) {
    (*file).reset();
    return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(made.error()))));
  }
  SyncsBehind behind(background, **file);
  auto drop = [&] {
    behind.wait();
    (*file).reset();
    drop_own_part(local, part, *made);
  };
  DownloadMeter meter(entry.name, context.events);
  NotedWrites writes(**file, behind);
  // Whether every piece came with the answer's announced length: without one, a cut
  // reads as the body's end.
  bool announced = false, unannounced = false;
  auto got = context.remote->download(entry.path, writes, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    (total ? announced : unannounced) = true;
    meter(done, total);
  });
  if (!got) {
    drop();
    if (writes.failure)
      return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(writes.failure))));
    return fail(got.error());
  }
  // An answer without a length that broke off reads as a whole body; the listing says
  // how long the file was. A shorter body is no version of it.
  if (entry.size && *got < *entry.size) {
    drop();
    log::info(log::target::sync, "{} : reçu {} octets sur {} — repris à la prochaine passe", entry.path, *got,
              *entry.size);
    return std::optional<FetchedPart>();
  }
  // Nor can the length tell a whole body from the front of a longer version written
  // since the listing, cut where the listed one ended: the vault must still hold the
  // listed version.
  if (*got > 0 && (unannounced || !announced)) {
    auto listed = still_listed(context, entry, *got);
    if (!listed || !*listed) drop();
    if (!listed) return fail(listed.error());
    if (!*listed) {
      log::info(log::target::sync, "{} : modifié dans le drive pendant la passe — repris à la prochaine passe",
                entry.path);
      return std::optional<FetchedPart>();
    }
  }
  if (mode) (void)(*file)->set_mode(*mode);
  if (writes.window > 0) (*file)->write_behind(writes.window, writes.written - writes.window, false);
  behind.wait();
  auto written = (*file)->info();
  if (!written) {
    auto error = written.error();
    drop();
    return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(error))));
  }
  return std::optional<FetchedPart>(FetchedPart{*written, std::move(*file)});
}

std::error_code seal_part(WritableFile& file) {
  // The content must be on the disk before its name is: a crash after the rename must
  // never leave a truncated document where the old one was.
  if (auto synced = file.sync(); !synced) return synced.error();
  if (auto closed = file.close(); !closed) return closed.error();
  return {};
}

FileInfo closed_part_info(LocalFs& local, const fs::path& part, const FileInfo& made) {
  auto now = local.lstat(part);
  if (now && now->kind == FileKind::File && now->device == made.device && now->inode == made.inode) return *now;
  return made;
}

Result<std::optional<FileInfo>> fetch_to_part(SyncContext& context, const webdav::DavEntry& entry, const fs::path& part,
                                              std::optional<unsigned> mode) {
  auto fetched = fetch_part(context, entry, part, mode);
  if (!fetched) return fail(fetched.error());
  if (!*fetched) return std::optional<FileInfo>();
  if (auto error = seal_part(*(*fetched)->file)) {
    (*fetched)->file.reset();
    drop_own_part(*context.local, part, (*fetched)->info);
    return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(error))));
  }
  return std::optional<FileInfo>(closed_part_info(*context.local, part, (*fetched)->info));
}

namespace {

bool vanished(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// The new name must be on the disk before the row that describes it: a row that survived
// a power cut without its rename would make the old local content look like an edit and
// send it over the vault's newer version.
Result<Placed> sync_name(LocalFs& local, const fs::path& target, NameSync name_sync) {
  if (name_sync == NameSync::Later) return Placed::Done;
  if (auto synced = local.sync_folder(target.parent_path()); !synced)
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(synced.error()))));
  return Placed::Done;
}

} // namespace

Result<Placed> place_part(SyncContext& context, const fs::path& part, const FileInfo& fetched, const fs::path& target,
                          Replace replace, NameSync name_sync) {
  LocalFs& local = *context.local;
  if (auto root = check_root(context); !root) {
    drop_own_part(local, part, fetched);
    return fail(root.error());
  }
  // A name can be taken over once it is free: only the file this download made is named.
  if (!still_ours(local, part, fetched)) return Placed::Vanished;
  if (auto renamed = local.rename(part, target, replace); !renamed) {
    drop_own_part(local, part, fetched);
    if (blocked_by_link(renamed.error(), target)) return Placed::Blocked;
    if (replace == Replace::No && renamed.error() == std::errc::file_exists) return Placed::NameTaken;
    if (vanished(renamed.error())) return Placed::Vanished;
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(renamed.error()))));
  }
  return sync_name(local, target, name_sync);
}

namespace {

// Whether the target still is what the scan saw (absent, or the same size and time).
bool unchanged_since_scan(LocalFs& local, const fs::path& target, const std::optional<LocalEntry>& seen) {
  auto now = local.lstat(target);
  if (!now) return !seen && now.error() == std::errc::no_such_file_or_directory;
  if (!seen || seen->is_dir || now->kind != FileKind::File) return false;
  return now->size == seen->size && std::max<std::int64_t>(now->mtime, 0) == seen->mtime;
}

std::optional<std::int64_t> signed_size(const std::optional<std::uint64_t>& size) {
  if (size && *size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*size);
  return std::nullopt;
}

} // namespace

Result<void> record_download(SyncContext& context, const webdav::DavEntry& entry, const FileInfo& placed) {
  return state::upsert_entry(context.db, download_row(entry, placed));
}

Result<Outcome> place_download(SyncContext& context, const webdav::DavEntry& entry, const fs::path& part,
                               const FileInfo& fetched, const fs::path& target, const std::optional<LocalEntry>& seen,
                               NameSync name_sync) {
  Result<Placed> placed = Placed::Changed;
  if (!unchanged_since_scan(*context.local, target, seen))
    drop_own_part(*context.local, part, fetched);
  else if (!seen)
    // Nothing was there: a file made there since is someone's new document.
    placed = place_part(context, part, fetched, target, Replace::No, name_sync);
  else
    placed = swap_in(context, part, fetched, target, *seen, name_sync);
  if (!placed) return fail(placed.error());
  switch (*placed) {
  case Placed::Done: return Outcome::Done;
  case Placed::Blocked: break; // logged where the link was met
  case Placed::NameTaken:
    log::info(log::target::sync, "{} : créé pendant la passe — repris à la prochaine passe", entry.path);
    break;
  case Placed::Vanished:
    log::info(log::target::sync, "{} : disparu pendant la passe — repris à la prochaine passe", entry.path);
    break;
  case Placed::Changed:
    log::info(log::target::sync, "{} : modifié pendant la passe — repris à la prochaine passe", entry.path);
    break;
  }
  return Outcome::Deferred;
}

state::EntryRow download_row(const webdav::DavEntry& entry, const FileInfo& placed) {
  // The part file's own size and time: a rename keeps both, and a save that lands on the
  // name after the rename then differs from the row and is sent at the next pass.
  FileMeta meta = meta_of(placed);
  return {entry.path, false, signed_size(entry.size), entry.lastModified, meta.size, meta.mtime};
}

Result<Placed> swap_in(SyncContext& context, const fs::path& part, const FileInfo& fetched, const fs::path& target,
                       const LocalEntry& seen, NameSync name_sync) {
  LocalFs& local = *context.local;
  if (auto root = check_root(context); !root) {
    drop_own_part(local, part, fetched);
    return fail(root.error());
  }
  auto write_error = [&](const std::error_code& error) {
    return fail(AppError::other(fmt::format("écriture de {} : {}", target.string(), system_text(error))));
  };
  if (!still_ours(local, part, fetched)) return Placed::Vanished;
  // The document swapped out waits under a name that never passes for a stale part file:
  // should the swap back fail, it is found again as a person's version, not removed.
  const fs::path kept = kept_path_of(target, fetched.inode);
  if (auto renamed = local.rename(part, kept, Replace::No); !renamed) {
    drop_own_part(local, part, fetched);
    if (blocked_by_link(renamed.error(), target)) return Placed::Blocked;
    if (vanished(renamed.error())) return Placed::Vanished;
    return write_error(renamed.error());
  }
  // The two names swap in one step, so a save landing between the last look at the
  // target and the swap is found on the old side afterwards instead of being replaced.
  auto exchanged = local.rename(kept, target, Replace::Exchange);
  if (!exchanged) {
    if (exchanged.error() != std::errc::invalid_argument) {
      drop_own_part(local, kept, fetched);
      if (blocked_by_link(exchanged.error(), target)) return Placed::Blocked;
      if (vanished(exchanged.error())) return Placed::Vanished;
      return write_error(exchanged.error());
    }
    // A file system that cannot swap (FUSE, network folders): a look right before a
    // plain replacement, so only a save landing in that instant can be replaced.
    if (!unchanged_since_scan(local, target, seen)) {
      drop_own_part(local, kept, fetched);
      return Placed::Changed;
    }
    if (auto replaced = local.rename(kept, target, Replace::Yes); !replaced) {
      drop_own_part(local, kept, fetched);
      if (blocked_by_link(replaced.error(), target)) return Placed::Blocked;
      if (vanished(replaced.error())) return Placed::Vanished;
      return write_error(replaced.error());
    }
    return sync_name(local, target, name_sync);
  }
  auto old = local.lstat(kept);
  if (old && old->kind == FileKind::File && old->size == seen.size &&
      std::max<std::int64_t>(old->mtime, 0) == seen.mtime) {
    (void)local.remove_file(kept);
    return sync_name(local, target, name_sync);
  }
  // A save came first: it goes back under its name, and this download waits. Whatever
  // the kept name holds afterwards, unless it is this download as it came down, is a
  // person's version (saved in place into the download while it stood under the name).
  if (auto back = local.rename(kept, target, Replace::Exchange); back && untouched_since_made(local, kept, fetched)) {
    (void)local.remove_file(kept);
    return Placed::Changed;
  }
  if (auto copy = keep_as_copy(context, kept, target); !copy) return fail(copy.error());
  return Placed::Changed;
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

Result<Outcome> sync_upload(SyncContext& context, std::string_view path, const webdav::DavEntry* listed) {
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
  auto condition = write_condition(context, path, listed);
  if (!condition) return fail(condition.error());
  if (!*condition) return Outcome::Deferred;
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
    return fail(sent.error());
  }
  // What the vault got may mix both versions. The row then knows no local version, so
  // the next pass sends the file again.
  FileMeta sent_meta = meta_of(*info);
  if (rewritten) {
    log::info(log::target::sync, "{} : modifié pendant l'envoi — renvoyé à la prochaine passe", path);
    sent_meta = FileMeta{};
  }
  if (auto recorded = record_transfer(context, path, sent_meta, info->size); !recorded) return fail(recorded.error());
  return Outcome::Done;
}

Result<void> record_transfer(SyncContext& context, std::string_view path, const std::optional<FileMeta>& sent,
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
    if ((*entry)->size && *(*entry)->size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      remote_size = static_cast<std::int64_t>(*(*entry)->size);
    remote_mtime = (*entry)->lastModified;
  }
  FileMeta meta = sent ? *sent : local_file_meta(*context.local, *local_path);
  return state::upsert_entry(context.db, {std::string(path), false, remote_size, remote_mtime, meta.size, meta.mtime});
}

} // namespace lodera::sync
