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

  unsigned m_count; // read and changed on the pass's thread only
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
};

// One sync of the whole disk; `error` is written by the worker that runs it and read
// once the workers are idle.
struct Settler::DiskSync {
  std::error_code error;
};

// A batch whose files have their names, waiting for its folders' syncs (or the whole
// disk's) before its rows: each folder with the files named in it.
struct Settler::Named {
  struct Folder {
    fs::path path;
    std::error_code sync_error;
    std::vector<state::EntryRow> rows;
    std::vector<webdav::DavEntry> entries;
  };
  std::vector<std::shared_ptr<Folder>> folders;
  std::shared_ptr<DiskSync> disk; // the sync that brings these names to the disk, if one does
};

Settler::Settler(SyncContext& context, Settled settled)
    : m_context(context), m_settled(std::move(settled)),
      m_workers(std::make_unique<Workers>(context.settling.workers, context.settling.start_thread)),
      m_whole_disk(context.local->syncs_whole_disk(context.root)) {}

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
  if (m_whole_disk) {
    // Its bytes go to the disk with the rest of its batch, in one sync.
    if (auto closed = waiting->fetched.file->close(); !closed) waiting->seal_error = closed.error();
  } else {
    m_workers->run([waiting] { waiting->seal_error = seal_part(*waiting->fetched.file); });
  }
  if (m_batch.size() >= m_context.settling.batch_files ||
      std::chrono::steady_clock::now() - m_batch_start >= m_context.settling.batch_age)
    return close_batch();
  return {};
}

Result<void> Settler::before_transfer(std::optional<std::uint64_t> size) {
  constexpr std::uint64_t kLarge = 8u << 20;
  const bool large = size && *size >= kLarge;
  if (!m_batch.empty() && (large || std::chrono::steady_clock::now() - m_batch_start >= m_context.settling.batch_age)) {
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
  Result<void> status = close_batch();
  // Syncing the whole disk, the last batches are still on their way: their names once
  // their bytes are synced, their rows once their names are.
  while (m_whole_disk && (!m_sealing.empty() || m_named)) {
    auto closed = close_batch();
    if (status && !closed) status = closed;
  }
  auto written = write_named();
  if (status && !written) status = written;
  return status;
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
  if (auto written = state::upsert_entries(m_context.db, rows); !written) return written;
  for (const auto& folder : named->folders)
    if (!folder->sync_error)
      for (const auto& entry : folder->entries) m_settled(entry, Outcome::Done);
  return status;
}

Result<void> Settler::close_batch() {
  // The syncs of this batch's part files, and of the names of the batch named before.
  m_workers->wait();
  Result<void> status = write_named();
  LocalFs& local = *m_context.local;
  if (!m_whole_disk) {
    auto named = place(std::exchange(m_batch, {}), {}, status);
    if (!named) return status;
    for (const auto& folder : named->folders)
      m_workers->run([sync = folder, &local] {
        if (auto synced = local.sync_folder(sync->path); !synced) sync->sync_error = synced.error();
      });
    m_named = std::move(named);
    return status;
  }
  // The bytes of the batch closed before are on the disk now (the sync started then is
  // done): they take their names. Then one sync brings those names and the bytes of
  // this batch to the disk together, while the next batch comes down.
  const std::error_code disk_error = m_sealing_sync ? m_sealing_sync->error : std::error_code{};
  auto named = place(std::exchange(m_sealing, {}), disk_error, status);
  m_sealing = std::exchange(m_batch, {});
  m_sealed_at = std::chrono::steady_clock::now();
  m_sealing_sync.reset();
  if (!named && m_sealing.empty()) return status;
  auto sync = std::make_shared<DiskSync>();
  if (named) {
    named->disk = sync;
    m_named = std::move(named);
  }
  if (!m_sealing.empty()) m_sealing_sync = sync;
  m_workers->run([sync, &local, root = m_context.root] {
    if (auto synced = local.sync_whole_disk(root); !synced) sync->error = synced.error();
  });
  return status;
}

std::unique_ptr<Settler::Named> Settler::place(std::vector<std::shared_ptr<Waiting>> batch,
                                               const std::error_code& disk_error, Result<void>& status) {
  auto keep_first = [&](AppError error) {
    if (status) status = fail(std::move(error));
  };
  std::map<fs::path, std::shared_ptr<Named::Folder>> folders;
  LocalFs& local = *m_context.local;
  for (auto& waiting : batch) {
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
    if (!folder) folder = std::make_shared<Named::Folder>(Named::Folder{waiting->target.parent_path(), {}, {}, {}});
    folder->rows.push_back(download_row(waiting->entry, info));
    folder->entries.push_back(std::move(waiting->entry));
  }
  if (folders.empty()) return nullptr;
  auto named = std::make_unique<Named>();
  for (auto& [path, folder] : folders) named->folders.push_back(folder);
  return named;
}

} // namespace lodera::sync
