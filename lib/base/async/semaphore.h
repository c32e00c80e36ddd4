// Semaphore: a count of permits that tasks take and give back, served first come first
// served. A Permit gives its permits back when it goes. Thread-safe; the Semaphore must
// outlive its permits and waiters.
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

class Semaphore;

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  ~Permit() { release(); }

  size_t count() const { return count_; }
  // Gives the permits back now.
  void release();
  // Keeps the permits taken for good.
  void forget() {
    owner_ = nullptr;
    count_ = 0;
  }

 private:
  friend class Semaphore;
  Permit(Semaphore* owner, size_t count) : owner_(owner), count_(count) {}
  Semaphore* owner_ = nullptr;
  size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // `count` permits now, or nullopt when they are not free (or others wait before us).
  std::optional<Permit> try_acquire(size_t count = 1);
  // Waits for `count` permits in turn; fails when cancelled.
  Task<Result<Permit>> acquire(size_t count = 1);
  void add_permits(size_t count);
  size_t available() const;

 private:
  friend class Permit;
  struct Waiter {
    size_t count;
    std::shared_ptr<detail::Wakeup> wakeup;
  };
  // Hands free permits to waiters in order; called with the lock held.
  void serve_locked();

  mutable std::mutex mutex_;
  size_t available_;
  std::deque<Waiter> waiters_;
};

}  // namespace kest::async
