// RwLock: an asynchronous read-write lock, first come first served: a reader that comes
// after a waiting writer waits behind it, so writers are never starved. An exclusive
// guard can be turned into a shared one without letting anyone in between. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::async {

class RwLock;

class SharedGuard {
 public:
  SharedGuard(SharedGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  SharedGuard& operator=(SharedGuard&& other) noexcept;
  SharedGuard(const SharedGuard&) = delete;
  ~SharedGuard() { unlock(); }
  void unlock();

 private:
  friend class RwLock;
  friend class ExclusiveGuard;
  explicit SharedGuard(RwLock* lock) : lock_(lock) {}
  RwLock* lock_;
};

class ExclusiveGuard {
 public:
  ExclusiveGuard(ExclusiveGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept;
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ~ExclusiveGuard() { unlock(); }
  void unlock();
  // Turns the exclusive hold into a shared one atomically; waiting readers at the front
  // of the queue come in too.
  SharedGuard downgrade() &&;

 private:
  friend class RwLock;
  explicit ExclusiveGuard(RwLock* lock) : lock_(lock) {}
  RwLock* lock_;
};

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  std::optional<SharedGuard> try_shared();
  std::optional<ExclusiveGuard> try_exclusive();
  // Both fail when cancelled.
  Task<Result<SharedGuard>> shared();
  Task<Result<ExclusiveGuard>> exclusive();

 private:
  friend class SharedGuard;
  friend class ExclusiveGuard;
  struct Waiter {
    bool exclusive;
    std::shared_ptr<detail::Wakeup> wakeup;
  };
  void release_shared();
  void release_exclusive();
  void downgrade();
  // Admits waiters from the front while they fit; called with the lock held.
  void serve_locked();

  std::mutex mutex_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace kest::async
