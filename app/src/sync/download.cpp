// Downloading: a vault file into a part file of its own, written out while it arrives.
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

void DownloadMeter::operator()(std::uint64_t done, std::optional<std::uint64_t> total) {
  std::uint64_t percent = (total && *total != 0) ? done * 100 / *total : 0;
  if (percent == m_last) return;
  m_last = percent;
  if (m_events) m_events->progress({m_name, TransferDirection::Down, done, total});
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
  std::error_code write_error;
  std::uint64_t written = 0;
  std::uint64_t window = 0; // where the window being filled starts
  std::uint64_t synced_step = 0;
  NotedWrites(WritableFile& f, SyncsBehind& b) : file(f), behind(b) {}
  FsResult<void> append(std::string_view bytes) override {
    auto appended = file.append(bytes);
    if (!appended) {
      write_error = appended.error();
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

bool answered_gone(const AppError& error) {
  return error.kind() == ErrorKind::NotFound || (error.kind() == ErrorKind::Http && error.status() == 410);
}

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

Result<std::optional<FetchedPart>> fetch_part(SyncContext& context, const webdav::DavEntry& entry, const fs::path& part,
                                              std::optional<unsigned> mode, const BackgroundRunner& background) {
  LocalFs& local = *context.local;
  // Folders are made below the root only, never the root itself: a folder taken away
  // during the pass (to the bin, a drive pulled out) would come back holding these
  // downloads and their rows, and the real one, once back, would read as emptied.
  if (auto root = check_root(context); !root) return fail(root.error());
  const fs::path folder = part.parent_path();
  auto& made_folders = context.known_folders.made;
  // A link in the way, or a folder name this disk cannot hold: the file waits.
  bool stopped = false;
  auto make_folder = [&]() -> Result<void> {
    if (auto made = local.make_folders(folder); !made) {
      if ((stopped = blocked_by_link(made.error(), folder))) return {};
      if ((stopped = unholdable_name(context, made.error(), folder, parent_key(entry.path, context.zone)))) return {};
      return fail(AppError::other(fmt::format("création de {} : {}", folder.string(), system_text(made.error()))));
    }
    made_folders.insert(folder.native());
    return {};
  };
  if (!made_folders.contains(folder.native()))
    if (auto made = make_folder(); !made) return fail(made.error());
  if (stopped) return std::optional<FetchedPart>();
  auto file = local.create(part);
  if (!file && unholdable_name(context, file.error(), part, entry.path)) return std::optional<FetchedPart>();
  if (!file && file.error() == std::errc::no_such_file_or_directory) {
    // The folder made earlier in this pass was taken away since: made again, as any
    // download into a missing folder would.
    made_folders.erase(folder.native());
    if (auto root = check_root(context); !root) return fail(root.error());
    if (auto made = make_folder(); !made) return fail(made.error());
    if (stopped) return std::optional<FetchedPart>();
    file = local.create(part);
  }
  if (!file) {
    if (blocked_by_link(file.error(), part)) return std::optional<FetchedPart>();
    if (unholdable_name(context, file.error(), part, entry.path)) return std::optional<FetchedPart>();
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
    if (writes.write_error)
      return fail(AppError::other(fmt::format("écriture de {} : {}", part.string(), system_text(writes.write_error))));
    // Moved or deleted in the vault since the listing (by another computer): the next
    // pass sees where it went.
    if (answered_gone(got.error())) {
      log::info(log::target::sync, "{} : supprimé du drive pendant la passe — repris à la prochaine passe", entry.path);
      return std::optional<FetchedPart>();
    }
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

} // namespace lodera::sync
