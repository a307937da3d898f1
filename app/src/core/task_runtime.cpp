#include "core/task_runtime.hpp"

#include <cstdio>
#include <exception>

namespace lodera {

TaskRuntime::TaskRuntime(std::size_t core_workers) {
  if (core_workers == 0) {
    core_workers = std::thread::hardware_concurrency();
    if (core_workers == 0) core_workers = 1;
  }
  m_max_threads = core_workers + kMaxBlocking;
  std::lock_guard guard(m_mutex);
  for (std::size_t i = 0; i < core_workers; ++i) m_threads.emplace_back([this] { worker_loop(); });
}

std::unique_ptr<TaskRuntime> TaskRuntime::fixed(std::size_t workers) {
  auto runtime = std::make_unique<TaskRuntime>(workers == 0 ? 1 : workers);
  std::lock_guard guard(runtime->m_mutex);
  runtime->m_max_threads = runtime->m_threads.size();
  return runtime;
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::shutdown() {
  {
    std::lock_guard guard(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_stop.notify_all();
  // A task still running may queue more and so start a worker: joined in the next round.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(m_mutex);
      if (m_threads.empty()) {
        m_stopped = true;
        return;
      }
      threads.swap(m_threads);
    }
    for (auto& thread : threads) thread.join();
  }
}

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::unique_lock guard(m_mutex);
    if (m_stopped) {
      guard.unlock();
      task = nullptr; // what it holds goes outside the lock
      return;
    }
    // While stopping, a worker is started when none is left to drain the queue.
    if (m_stopping && m_idle == 0 && m_threads.size() < m_max_threads)
      m_threads.emplace_back([this] { worker_loop(); });
    m_queue.push_back(std::move(task));
    // Every worker may be blocked in a long task; grow rather than starve the queue.
    if (m_idle < m_queue.size() && m_threads.size() < m_max_threads) {
      m_threads.emplace_back([this] { worker_loop(); });
    }
  }
  m_wake.notify_one();
}

bool TaskRuntime::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_mutex);
  return !m_stop.wait_for(lock, duration, [this] { return m_stopping; });
}

std::size_t TaskRuntime::thread_count() {
  std::lock_guard guard(m_mutex);
  return m_threads.size();
}

std::size_t TaskRuntime::queued() {
  std::lock_guard guard(m_mutex);
  return m_queue.size();
}

void TaskRuntime::worker_loop() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    --m_idle;
    if (m_queue.empty()) return; // stopping and drained
    auto task = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tâche interrompue : %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tâche interrompue\n");
    }
    lock.lock();
  }
}

TransferQueue::TransferQueue(std::size_t workers) : m_workers(TaskRuntime::fixed(workers)) {}

TransferQueue::~TransferQueue() { shutdown(); }

void TransferQueue::shutdown() {
  {
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [this] { return m_in_flight == 0; });
    m_stopped = true;
  }
  m_workers->shutdown();
}

void TransferQueue::submit(std::string turn, std::function<void()> task) {
  {
    std::unique_lock guard(m_mutex);
    if (m_stopped) {
      guard.unlock();
      task = nullptr;
      return;
    }
    ++m_in_flight;
  }
  if (turn.empty()) {
    start(std::move(turn), std::move(task));
    return;
  }
  {
    std::lock_guard guard(m_mutex);
    auto [line, free] = m_lines.try_emplace(turn);
    if (!free) {
      line->second.push_back(std::move(task));
      return;
    }
  }
  start(std::move(turn), std::move(task));
}

void TransferQueue::start(std::string turn, std::function<void()> task) {
  // The turn is handed on even when the task throws (the runtime reports and goes on).
  struct Release {
    TransferQueue* queue;
    std::string turn;
    ~Release() {
      if (!turn.empty()) queue->finished(turn);
      // Last: once none is in flight, `shutdown` may go on and the queue with it.
      std::lock_guard guard(queue->m_mutex);
      if (--queue->m_in_flight == 0) queue->m_drained.notify_all();
    }
  };
  m_workers->spawn([this, turn = std::move(turn), task = std::move(task)]() mutable {
    Release release{this, std::move(turn)};
    task();
  });
}

void TransferQueue::finished(const std::string& turn) {
  std::function<void()> next;
  {
    std::lock_guard guard(m_mutex);
    auto line = m_lines.find(turn);
    if (line == m_lines.end()) return;
    if (line->second.empty()) {
      m_lines.erase(line);
      return;
    }
    next = std::move(line->second.front());
    line->second.pop_front();
  }
  start(turn, std::move(next));
}

} // namespace lodera
