#include "sync/settle.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

// Threads that run the syncs, in the order given, started as the first jobs come (a
// pass without downloads starts none). With none allowed, each job runs at once on the
// thread that gives it; so it does when no thread can be started at all (the system's
// thread limit, memory), and with some started, those serve every job.
class Settler::Workers {
public:
  Workers(unsigned count, SyncContext::Settling::ThreadStart start) : m_count(count), m_start(std::move(start)) {
    m_threads.reserve(count); // a started thread is never lost to a failed push_back
  }
  ~Workers() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads) thread.join();
  }

  void run(std::function<void()> job) {
    if (m_count == 0) {
      job();
      return;
    }
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
      ++m_unfinished;
    }
    if (m_threads.size() < m_count && !start_thread()) {
      std::function<void()> mine;
      {
        std::lock_guard lock(m_mutex);
        mine = std::move(m_jobs.back());
        m_jobs.pop_back();
        --m_unfinished;
      }
      mine();
      return;
    }
    m_wake.notify_one();
  }

  // Lets up to `count` threads serve the jobs from now on, unless none may run or one
  // could not be started.
  void widen(unsigned count) {
    if (m_count == 0 || count <= m_count || m_start_failed) return;
    try {
      m_threads.reserve(count);
    } catch (const std::exception&) {
      return;
    }
    m_count = count;
  }

  // Waits until every job given so far has run.
  void wait() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_unfinished == 0; });
  }

  bool idle() {
    std::lock_guard lock(m_mutex);
    return m_unfinished == 0;
  }

private:
  // Answers whether a thread serves the queue; none can be started any more once one
  // start failed.
  bool start_thread() {
    try {
      m_threads.push_back(m_start([this] { serve(); }));
    } catch (const std::exception& e) {
      log::warn(log::target::sync, "fil d'écriture impossible à démarrer ({}) — la passe continue avec {}", e.what(),
                m_threads.size());
      m_count = static_cast<unsigned>(m_threads.size());
      m_start_failed = true;
    }
    return !m_threads.empty();
  }

  void serve() {
    std::unique_lock lock(m_mutex);
    while (true) {
      m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
      if (m_jobs.empty()) return; // stopping, and nothing left
      auto job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
      if (--m_unfinished == 0) m_idle.notify_all();
    }
  }

  unsigned m_count; // read and changed on the pass's thread only, like m_start_failed
  bool m_start_failed = false;
  SyncContext::Settling::ThreadStart m_start;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_idle;
  std::deque<std::function<void()>> m_jobs;
  std::size_t m_unfinished = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

// A complete part file waiting for its name. `seal_error` is written by the worker that
// syncs it and read once the workers are idle.
struct Settler::Waiting {
  webdav::DavEntry entry;
  fs::path target;
  std::optional<LocalEntry> seen;
  fs::path part;
  FetchedPart fetched;
  std::error_code seal_error;
  bool own_sync = false; // synced on its own (and closed then), not by a sync of the whole disk
};

// A row waiting for the bytes of the version it records. `sync_error` is written by the
// worker that syncs it on its own and read once the workers are idle.
struct Settler::Recording {
  state::EntryRow row;
  std::shared_ptr<ReadableFile> file; // open until a sync covering it is under way
  fs::path local;
  bool name_too = false;
  std::function<void()> written;
  std::error_code sync_error;
  bool own_sync = false;
};

// One sync of the whole disk; `error` and `took` are written by the worker that runs it
// and read once the workers are idle.
struct Settler::DiskSync {
  std::error_code error;
  std::chrono::steady_clock::duration took{};
};

// A batch whose files have their names, waiting for its folders' syncs (or the whole
// disk's) before its rows: each folder with the files named in it.
struct Settler::Named {
  struct Folder {
    fs::path path;
    bool own_sync = false; // synced on its own: not on the disk a sync of the whole disk covers
    std::error_code sync_error;
    std::vector<state::EntryRow> rows;
    std::vector<webdav::DavEntry> entries;
  };
  std::vector<std::shared_ptr<Folder>> folders;
  std::vector<std::shared_ptr<Recording>> recorded;
  std::shared_ptr<DiskSync> disk; // the sync that brings these names to the disk, if one does
};

namespace {

// A sync of the whole disk that takes longer than this waited for more than the pass's
// own files: another program's writes. So does one that would find more than this much
// written and not yet on the disk beside the pass's own bytes.
constexpr auto kSlowDiskSync = std::chrono::milliseconds(1000);
constexpr std::uint64_t kOthersUnwritten = 64u << 20;
constexpr unsigned kBusyDiskWorkers = 16;

} // namespace

Settler::Settler(SyncContext& context, Settled settled)
    : m_context(context), m_settled(std::move(settled)),
      m_workers(std::make_unique<Workers>(context.settling.workers, context.settling.start_thread)),
      m_whole_disk(context.local->syncs_whole_disk(context.root)) {
  if (!m_whole_disk) return;
  // Only the files on the root's own disk are covered by its sync.
  if (auto root = context.local->stat(context.root))
    m_root_device = root->device;
  else
    m_whole_disk = false;
}

Settler::~Settler() {
  m_workers->wait();
  for (const auto* files : {&m_batch, &m_sealing})
    for (const auto& waiting : *files) {
      waiting->fetched.file.reset();
      drop_own_part(*m_context.local, waiting->part, waiting->fetched.info);
    }
}

Result<void> Settler::add(const webdav::DavEntry& entry, fs::path target, std::optional<LocalEntry> seen, fs::path part,
                          FetchedPart fetched) {
  if (m_batch.empty()) m_batch_start = std::chrono::steady_clock::now();
  auto waiting = std::make_shared<Waiting>(
      Waiting{entry, std::move(target), std::move(seen), std::move(part), std::move(fetched), {}});
  m_batch.push_back(waiting);
  // Syncing the whole disk, its bytes go to the disk with the rest of its batch, in one
  // sync; the file stays open until it takes its name, so that it can still be synced
  // on its own should the pass stop syncing the whole disk. A file on another disk
  // mounted below the root is synced on its own, as every file is otherwise.
  if (!m_whole_disk || waiting->fetched.info.device != m_root_device) seal_on_its_own(waiting);
  if (m_batch.size() >= m_context.settling.batch_files ||
      std::chrono::steady_clock::now() - m_batch_start >= m_context.settling.batch_age)
    return close_batch();
  return {};
}

Result<void> Settler::add_row(state::EntryRow row, std::shared_ptr<ReadableFile> file, fs::path local, bool name_too,
                              std::function<void()> written) {
  if (!batch_open()) m_batch_start = std::chrono::steady_clock::now();
  auto recording = std::make_shared<Recording>(
      Recording{std::move(row), std::move(file), std::move(local), name_too, std::move(written), {}, false});
  m_recording.push_back(recording);
  auto info = recording->file->info();
  if (!info || !covers(info->device)) sync_on_its_own(recording);
  if (m_batch.size() + m_recording.size() >= m_context.settling.batch_files ||
      std::chrono::steady_clock::now() - m_batch_start >= m_context.settling.batch_age)
    return close_batch();
  return {};
}

Result<void> Settler::before_transfer(std::optional<std::uint64_t> size) {
  constexpr std::uint64_t kLarge = 8u << 20;
  const bool large = size && *size >= kLarge;
  if (batch_open() && (large || std::chrono::steady_clock::now() - m_batch_start >= m_context.settling.batch_age)) {
    auto closed = close_batch();
    // Syncing the whole disk, the batch just closed takes its names only at the next
    // close: before a long transfer, that close comes at once.
    if (m_whole_disk && large) {
      auto named = close_batch();
      if (closed && !named) return named;
    }
    return closed;
  }
  // A batch whose bytes are on the disk takes its names when no next batch came to close
  // it in time.
  if (m_whole_disk && !m_sealing.empty() && m_batch.empty() &&
      std::chrono::steady_clock::now() - m_sealed_at >= m_context.settling.batch_age && m_workers->idle())
    return close_batch();
  if (m_named && m_workers->idle()) return write_named();
  return {};
}

Result<void> Settler::finish() {
  Result<void> status;
  // Syncing the whole disk, the last batches are still on their way: their names once
  // their bytes are synced, their rows once their names are. A batch left open when the
  // pass stopped syncing the whole disk is closed on its own.
  do {
    auto closed = close_batch();
    if (status && !closed) status = closed;
  } while (batch_open() || !m_sealing.empty() || (m_whole_disk && m_named));
  auto written = write_named();
  if (status && !written) status = written;
  return status;
}

void Settler::seal_on_its_own(const std::shared_ptr<Waiting>& waiting) {
  waiting->own_sync = true;
  m_workers->run([waiting] { waiting->seal_error = seal_part(*waiting->fetched.file); });
}

void Settler::sync_on_its_own(const std::shared_ptr<Recording>& recording) {
  recording->own_sync = true;
  m_workers->run([recording, &local = *m_context.local] {
    auto synced = recording->file->sync();
    if (synced && recording->name_too) synced = local.sync_folder(recording->local.parent_path());
    if (!synced) recording->sync_error = synced.error();
  });
}

std::unique_ptr<Settler::Named> Settler::with_rows(std::unique_ptr<Named> named) {
  if (m_recording.empty()) return named;
  if (!named) named = std::make_unique<Named>();
  for (auto& recording : m_recording) {
    recording->file.reset();
    named->recorded.push_back(std::move(recording));
  }
  m_recording.clear();
  return named;
}

BackgroundRunner Settler::background() {
  if (m_context.settling.workers == 0) return {};
  return [this](std::function<void()> job) { m_workers->run(std::move(job)); };
}

Result<void> Settler::write_named() {
  if (!m_named) return {};
  m_workers->wait();
  auto named = std::move(m_named);
  if (named->disk && named->disk->error)
    for (const auto& folder : named->folders) folder->sync_error = named->disk->error;
  Result<void> status;
  std::vector<state::EntryRow> rows;
  for (const auto& folder : named->folders) {
    if (!folder->sync_error) {
      rows.insert(rows.end(), folder->rows.begin(), folder->rows.end());
      continue;
    }
    // The names may not be on the disk: no row may say they are. The files stay, and the
    // next pass finds them equal on both sides; a folder gone meanwhile, or replaced by a
    // link, took them along.
    const bool link = blocked_by_link(folder->sync_error, folder->path);
    if (link || folder->sync_error == std::errc::no_such_file_or_directory) {
      for (const auto& entry : folder->entries) {
        if (!link)
          log::info(log::target::sync, "{} : disparu pendant la passe — repris à la prochaine passe", entry.path);
        m_settled(entry, Outcome::Deferred);
      }
    } else if (status) {
      status = fail(
          AppError::other(fmt::format("écriture de {} : {}", folder->path.string(), system_text(folder->sync_error))));
    }
  }
  // A row whose version may not be on the disk is not written: the next pass compares
  // both sides again and finds them equal.
  std::vector<std::shared_ptr<Recording>> recorded;
  for (const auto& recording : named->recorded) {
    std::error_code error = recording->sync_error;
    if (!error && !recording->own_sync && named->disk) error = named->disk->error;
    if (!error) {
      rows.push_back(recording->row);
      recorded.push_back(recording);
    } else if (status) {
      status = fail(AppError::other(fmt::format("écriture de {} : {}", recording->local.string(), system_text(error))));
    }
  }
  if (auto written = state::upsert_entries(m_context.db, rows); !written) return written;
  for (const auto& folder : named->folders)
    if (!folder->sync_error)
      for (const auto& entry : folder->entries) m_settled(entry, Outcome::Done);
  for (const auto& recording : recorded)
    if (recording->written) recording->written();
  return status;
}

Result<void> Settler::close_batch() {
  // The syncs of this batch's part files, and of the names of the batch named before.
  m_workers->wait();
  Result<void> status = write_named();
  if (m_whole_disk && !whole_disk_still_cheap()) {
    leave_whole_disk(status);
    return status;
  }
  if (!m_whole_disk) {
    auto named = with_rows(place(std::exchange(m_batch, {}), {}, status));
    if (!named) return status;
    sync_folders(*named);
    m_named = std::move(named);
    return status;
  }
  // The bytes of the batch closed before are on the disk now (the sync started then is
  // done): they take their names. Then one sync brings those names and the bytes of
  // this batch to the disk together, while the next batch comes down.
  const std::error_code disk_error = m_sealing_sync ? m_sealing_sync->error : std::error_code{};
  // The rows of the open batch wait for this sync: their files were read before it starts.
  auto named = with_rows(place(std::exchange(m_sealing, {}), disk_error, status));
  m_sealing = std::exchange(m_batch, {});
  m_sealed_at = std::chrono::steady_clock::now();
  m_sealing_sync.reset();
  if (!named && m_sealing.empty()) return status;
  auto sync = std::make_shared<DiskSync>();
  if (named) {
    named->disk = sync;
    sync_folders(*named);
    m_named = std::move(named);
  }
  if (!m_sealing.empty()) m_sealing_sync = sync;
  m_last_disk_sync = sync;
  m_workers->run([sync, &local = *m_context.local, root = m_context.root] {
    const auto start = std::chrono::steady_clock::now();
    if (auto synced = local.sync_whole_disk(root); !synced) sync->error = synced.error();
    sync->took = std::chrono::steady_clock::now() - start;
  });
  return status;
}

bool Settler::whole_disk_still_cheap() {
  if (m_last_disk_sync && m_last_disk_sync->took >= kSlowDiskSync) return false;
  auto unwritten = m_context.local->unwritten_bytes(m_context.root);
  if (!unwritten) return true;
  std::uint64_t own = 0;
  for (const auto& waiting : m_batch)
    if (!waiting->own_sync) own += waiting->fetched.info.size;
  return *unwritten <= own + kOthersUnwritten;
}

void Settler::leave_whole_disk(Result<void>& status) {
  log::info(log::target::sync, "{} : un autre programme écrit sur ce disque — chaque fichier y est écrit à part",
            lossy_utf8(m_context.root.string()));
  m_whole_disk = false;
  m_last_disk_sync.reset();
  // Each sync then waits for a commit of the disk's journal, which waits for the other
  // program's data written meanwhile: more syncs at once share one commit.
  m_workers->widen(kBusyDiskWorkers);
  // The batch closed before has its bytes on the disk: its names are synced folder by
  // folder. The open batch's files are synced one by one, and it closes as any batch.
  const std::error_code disk_error = m_sealing_sync ? m_sealing_sync->error : std::error_code{};
  m_sealing_sync.reset();
  if (auto named = place(std::exchange(m_sealing, {}), disk_error, status)) {
    sync_folders(*named);
    m_named = std::move(named);
  }
  for (const auto& waiting : m_batch)
    if (!waiting->own_sync) seal_on_its_own(waiting);
  for (const auto& recording : m_recording)
    if (!recording->own_sync) sync_on_its_own(recording);
}

// Starts the syncs of the folders the names went to that no sync of the whole disk
// covers: every one when the pass syncs each file on its own.
void Settler::sync_folders(Named& named) {
  for (const auto& folder : named.folders)
    if (!m_whole_disk || folder->own_sync)
      m_workers->run([sync = folder, &local = *m_context.local] {
        if (auto synced = local.sync_folder(sync->path); !synced) sync->sync_error = synced.error();
      });
}

std::unique_ptr<Settler::Named> Settler::place(std::vector<std::shared_ptr<Waiting>> batch,
                                               const std::error_code& disk_error, Result<void>& status) {
  auto keep_first = [&](AppError error) {
    if (status) status = fail(std::move(error));
  };
  std::map<fs::path, std::shared_ptr<Named::Folder>> folders;
  LocalFs& local = *m_context.local;
  for (auto& waiting : batch) {
    if (!waiting->own_sync && waiting->fetched.file)
      if (auto closed = waiting->fetched.file->close(); !closed && !waiting->seal_error)
        waiting->seal_error = closed.error();
    waiting->fetched.file.reset();
    FileInfo& info = waiting->fetched.info;
    if (const std::error_code& error = waiting->seal_error ? waiting->seal_error : disk_error) {
      drop_own_part(local, waiting->part, info);
      keep_first(AppError::other(fmt::format("écriture de {} : {}", waiting->part.string(), system_text(error))));
      continue;
    }
    info = closed_part_info(local, waiting->part, info);
    auto placed = place_download(m_context, waiting->entry, waiting->part, info, waiting->target, waiting->seen,
                                 NameSync::Later);
    if (!placed) {
      keep_first(placed.error());
      continue;
    }
    if (*placed != Outcome::Done) {
      m_settled(waiting->entry, Outcome::Deferred);
      continue;
    }
    auto& folder = folders[waiting->target.parent_path()];
    if (!folder)
      folder = std::make_shared<Named::Folder>(Named::Folder{waiting->target.parent_path(), false, {}, {}, {}});
    folder->own_sync = folder->own_sync || waiting->own_sync;
    folder->rows.push_back(download_row(waiting->entry, info));
    folder->entries.push_back(std::move(waiting->entry));
  }
  if (folders.empty()) return nullptr;
  auto named = std::make_unique<Named>();
  for (auto& [path, folder] : folders) named->folders.push_back(folder);
  return named;
}

} // namespace lodera::sync
