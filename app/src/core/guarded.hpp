#pragma once
// A value behind its own mutex. A holder that leaves the critical section by an
// exception "poisons" the lock: the value may be half-changed, so every later take is
// fatal rather than letting other threads work on it.

#include <exception>
#include <mutex>
#include <utility>

#include "core/fatal.hpp"

namespace lodera {

inline constexpr const char* kStateLockPoisoned = "state lock poisoned";

template <class T>
class Guarded {
public:
  class Lock {
  public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)), m_exceptions(other.m_exceptions) {}
    ~Lock() {
      if (!m_owner) return;
      if (std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
      m_owner->m_mutex.unlock();
    }
    T& operator*() const { return m_owner->m_value; }
    T* operator->() const { return &m_owner->m_value; }

  private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : m_owner(owner), m_exceptions(std::uncaught_exceptions()) {}
    Guarded* m_owner;
    int m_exceptions;
  };

  explicit Guarded(T value = T{}, const char* poison_message = kStateLockPoisoned)
      : m_value(std::move(value)), m_poison_message(poison_message) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock; fatal when an earlier holder failed while holding it.
  Lock lock() {
    m_mutex.lock();
    if (m_poisoned) {
      m_mutex.unlock();
      fatal(m_poison_message);
    }
    return Lock(this);
  }

  // Copy out under the lock.
  T copy() {
    auto held = lock();
    return *held;
  }

  // Runs fn on the value under the lock and answers its result.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    auto held = lock();
    return std::forward<Fn>(fn)(*held);
  }

  bool poisoned() {
    std::lock_guard guard(m_mutex);
    return m_poisoned;
  }

private:
  std::mutex m_mutex;
  T m_value;
  bool m_poisoned = false;
  const char* m_poison_message;
};

} // namespace lodera
