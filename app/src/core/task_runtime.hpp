#pragma once
// A pool for detached work: one worker per processor is kept warm, and the pool grows
// on demand, up to the processors plus 512 threads, for tasks that block (HTTP, disk,
// waits). Nobody waits for a task; the destructor waits for queued and running ones.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lodera {

class TaskRuntime {
public:
  static constexpr std::size_t kMaxBlocking = 512;

  explicit TaskRuntime(std::size_t core_workers = 0);
  // A pool of exactly `workers` threads that never grows: a bounded queue for long work
  // such as transfers, so that many of them cannot crowd out everything else.
  static std::unique_ptr<TaskRuntime> fixed(std::size_t workers);
  // `shutdown`.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Queues a detached task. An exception that escapes it is reported on standard error.
  // Once the runtime has shut down, the task is dropped unrun.
  void spawn(std::function<void()> task);

  // Runs what is queued, waits for every task (also those they queue meanwhile) and
  // joins the workers; `sleep_for` answers false from then on. Idempotent; never call it
  // from a task of this runtime.
  void shutdown();

  std::size_t thread_count();
  // Tasks queued and not yet begun.
  std::size_t queued();

  // Waits `duration`; answers false, at once, when the runtime is being destroyed.
  bool sleep_for(std::chrono::milliseconds duration);

private:
  void worker_loop();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_stop;
  std::deque<std::function<void()>> m_queue;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  std::size_t m_max_threads;
  bool m_stopping = false;
  bool m_stopped = false; // every worker joined
};

// The queue of long transfers (downloads, uploads, previews): a few workers of their own,
// so that many transfers cannot crowd out everything else, and one transfer at a time
// per turn (the local file it writes), so that two calls writing one file take turns and
// each answer describes the file it wrote. A transfer whose turn is taken waits in that
// turn's line without holding a worker, and joins the queue when the one before it ends.
class TransferQueue {
public:
  // Three at a time are plenty for one user's documents.
  static constexpr std::size_t kWorkers = 3;

  explicit TransferQueue(std::size_t workers = kWorkers);
  // `shutdown`.
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Queues `task`; an empty `turn` waits for no other transfer. Dropped unrun once the
  // queue has shut down.
  void submit(std::string turn, std::function<void()> task);

  // Waits for queued, waiting and running transfers (also those queued meanwhile), then
  // stops and joins the workers, while every part of this object still stands.
  // Idempotent.
  void shutdown();

private:
  void start(std::string turn, std::function<void()> task);
  void finished(const std::string& turn);

  std::mutex m_mutex;
  std::condition_variable m_drained;
  // The turns taken, each with the transfers waiting for it in arrival order.
  std::map<std::string, std::deque<std::function<void()>>> m_lines;
  std::size_t m_in_flight = 0; // submitted and not yet ended
  bool m_stopped = false;
  std::unique_ptr<TaskRuntime> m_workers;
};

} // namespace lodera
