// Mutex: an asynchronous lock for state that tasks share across waits; lock() suspends
// the task instead of the thread. Waiters are served in order. Thread-safe.
#pragma once

#include <optional>

#include "base/async/semaphore.h"
#include "base/async/task.h"

namespace kest::async {

// Holds the lock until it goes.
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(Permit permit) : permit_(std::move(permit)) {}
  Permit permit_;
};

class Mutex {
 public:
  Mutex() = default;
  std::optional<MutexGuard> try_lock();
  // Fails when cancelled.
  Task<Result<MutexGuard>> lock();

 private:
  Semaphore semaphore_{1};
};

}  // namespace kest::async
