#include "sync/settle.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "sync/observe.hpp"
#include "sync/pass.hpp"

namespace lodera::sync {

namespace fs = std::filesystem;

// Threads that run the syncs, in the order given, started as the first jobs come (a
// pass without downloads starts none). With none allowed, each job runs at once on the
// thread that gives it.
class Settler::Workers {
public:
  explicit Workers(unsigned count) : m_count(count) {}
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
    if (m_threads.size() < m_count) m_threads.emplace_back([this] { serve(); });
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

  const unsigned m_count;
  std::mutex m_mutex;
  std::condition_variable m_wake, m_idle;
  std::deque<std::function<void()>> m_jobs;
  std::size_t m_unfinished = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

// A complete part file waiting for its name. `sealed` is written by the worker that
// syncs it and read once the workers are idle.
struct Settler::Waiting {
  webdav::DavEntry entry;
  fs::path target;
  std::optional<LocalEntry> seen;
  fs::path part;
  FetchedPart fetched;
  std::error_code sealed;
};

// A batch whose files have their names, waiting for its folders' syncs before its rows.
struct Settler::Named {
  struct Folder {
    fs::path path;
    std::error_code synced;
  };
  std::vector<std::shared_ptr<Folder>> folders;
  std::vector<state::EntryRow> rows;
  std::vector<webdav::DavEntry> entries;
  std::vector<fs::path> targets; // where each row's file was named
};

Settler::Settler(SyncContext& context, Settled settled)
    : m_context(context), m_settled(std::move(settled)),
      m_workers(std::make_unique<Workers>(context.settling.workers)) {}

Settler::~Settler() {
  m_workers->wait();
  for (const auto& waiting : m_batch) {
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
  m_workers->run([waiting] { waiting->sealed = seal_part(*waiting->fetched.file); });
  if (m_batch.size() >= m_context.settling.batch_files ||
      std::chrono::steady_clock::now() - m_batch_start >= m_context.settling.batch_age)
    return close_batch();
  return {};
}

Result<void> Settler::before_transfer(std::optional<std::uint64_t> size) {
  constexpr std::uint64_t kLarge = 8u << 20;
  if (!m_batch.empty() && ((size && *size >= kLarge) ||
                           std::chrono::steady_clock::now() - m_batch_start >= m_context.settling.batch_age))
    return close_batch();
  if (m_named && m_workers->idle()) return write_named();
  return {};
}

Result<void> Settler::finish() {
  auto closed = close_batch();
  auto written = write_named();
  if (!closed) return closed;
  return written;
}

BackgroundRunner Settler::background() {
  if (m_context.settling.workers == 0) return {};
  return [this](std::function<void()> job) { m_workers->run(std::move(job)); };
}

Result<void> Settler::write_named() {
  if (!m_named) return {};
  m_workers->wait();
  auto named = std::move(m_named);
  std::set<fs::path> linked;
  for (const auto& folder : named->folders) {
    // A folder replaced by a link since its files were named: they went with the folder,
    // and the next pass finds them where they are.
    if (blocked_by_link(folder->synced, folder->path)) {
      linked.insert(folder->path);
      continue;
    }
    if (folder->synced)
      // The names may not be on the disk: no row may say they are. The files stay, and
      // the next pass finds them equal on both sides.
      return fail(AppError::other(
          fmt::format("écriture de {} : {}", folder->path.string(), system_text(folder->synced))));
  }
  if (!linked.empty()) {
    for (std::size_t i = named->rows.size(); i-- > 0;)
      if (linked.contains(named->targets[i].parent_path())) {
        named->rows.erase(named->rows.begin() + static_cast<std::ptrdiff_t>(i));
        named->entries.erase(named->entries.begin() + static_cast<std::ptrdiff_t>(i));
      }
  }
  if (auto written = state::upsert_entries(m_context.db, named->rows); !written) return written;
  for (const auto& entry : named->entries) m_settled(entry);
  return {};
}

Result<void> Settler::close_batch() {
  // The syncs of this batch's part files, and of the folders of the batch named before.
  m_workers->wait();
  Result<void> status = write_named();
  if (m_batch.empty()) return status;

  auto batch = std::move(m_batch);
  m_batch.clear();
  auto named = std::make_unique<Named>();
  std::set<fs::path> folders;
  LocalFs& local = *m_context.local;
  for (auto& waiting : batch) {
    waiting->fetched.file.reset();
    FileInfo& info = waiting->fetched.info;
    if (!status) {
      drop_own_part(local, waiting->part, info);
      continue;
    }
    if (waiting->sealed) {
      drop_own_part(local, waiting->part, info);
      status = fail(AppError::other(
          fmt::format("écriture de {} : {}", waiting->part.string(), system_text(waiting->sealed))));
      continue;
    }
    info = closed_part_info(local, waiting->part, info);
    auto placed = place_download(m_context, waiting->entry, waiting->part, info, waiting->target, waiting->seen,
                                 NameSync::Later);
    if (!placed) {
      status = fail(placed.error());
      continue;
    }
    if (*placed != Outcome::Done) continue;
    folders.insert(waiting->target.parent_path());
    named->rows.push_back(download_row(waiting->entry, info));
    named->entries.push_back(std::move(waiting->entry));
    named->targets.push_back(waiting->target);
  }
  for (const auto& folder : folders) {
    auto sync = std::make_shared<Named::Folder>(Named::Folder{folder, {}});
    named->folders.push_back(sync);
    m_workers->run([sync, &local] {
      if (auto synced = local.sync_folder(sync->path); !synced) sync->synced = synced.error();
    });
  }
  if (!named->rows.empty()) m_named = std::move(named);
  return status;
}

} // namespace lodera::sync
