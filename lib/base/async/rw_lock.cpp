/*
 * Grants shared and exclusive holds to tasks from a reader count, a writer flag and one queue, all
 * under a plain mutex. A request is granted at once only if it fits and nobody is queued;
 * otherwise its coroutine parks on a Wakeup with the mutex let go. Releases, downgrades and
 * cancelled waits run serve_locked(), which counts the hold for the waiter it wakes, so the woken
 * task just wraps it in a guard.
 */
#include "base/async/rw_lock.h"

namespace kest::async {

SharedGuard& SharedGuard::operator=(SharedGuard&& other) noexcept {
  if (this != &other) {
    // The old hold goes back before the other is taken over; the self check keeps a self-move from
    // dropping it.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void SharedGuard::unlock() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release_shared();
}

ExclusiveGuard& ExclusiveGuard::operator=(ExclusiveGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void ExclusiveGuard::unlock() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release_exclusive();
}

SharedGuard ExclusiveGuard::downgrade() && {
  // Emptying this guard first keeps its destructor from releasing the hold again. The guard must
  // still hold the lock.
  auto* lock = std::exchange(lock_, nullptr);
  lock->downgrade();
  return SharedGuard(lock);
}

std::optional<SharedGuard> RwLock::try_shared() {
  std::lock_guard lock(mutex_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return SharedGuard(this);
}

std::optional<ExclusiveGuard> RwLock::try_exclusive() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return ExclusiveGuard(this);
}

Task<Result<SharedGuard>> RwLock::shared() {
  std::shared_ptr<detail::Wakeup> w;
  {
    std::lock_guard lock(mutex_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return SharedGuard(this);
    }
    w = detail::Wakeup::make();
    waiters_.push_back({false, w});
  }
  if (!co_await w->wait()) {
    std::lock_guard lock(mutex_);
    serve_locked();
    co_return unexpected<Error>(cancelled_error());
  }
  co_return SharedGuard(this);
}

Task<Result<ExclusiveGuard>> RwLock::exclusive() {
  std::shared_ptr<detail::Wakeup> w;
  {
    std::lock_guard lock(mutex_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      co_return ExclusiveGuard(this);
    }
    w = detail::Wakeup::make();
    waiters_.push_back({true, w});
  }
  if (!co_await w->wait()) {
    std::lock_guard lock(mutex_);
    serve_locked();
    co_return unexpected<Error>(cancelled_error());
  }
  co_return ExclusiveGuard(this);
}

void RwLock::release_shared() {
  std::lock_guard lock(mutex_);
  --readers_;
  serve_locked();
}

void RwLock::release_exclusive() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  serve_locked();
}

void RwLock::downgrade() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  // Both changes happen under one mutex hold, and with readers_ now at least 1 a writer at the
  // front stays queued.
  ++readers_;
  serve_locked();
}

void RwLock::serve_locked() {
  while (!waiters_.empty()) {
    auto& front = waiters_.front();
    if (!front.wakeup->waiting()) {  // cancelled
      waiters_.pop_front();
      continue;
    }
    if (writer_) break;
    if (front.exclusive) {
      if (readers_ > 0) break;
      // wake() returns false if the wait was cancelled since the check above; the hold is then not
      // counted and the next waiter gets its turn.
      if (front.wakeup->wake()) writer_ = true;
    } else {
      if (front.wakeup->wake()) ++readers_;
    }
    waiters_.pop_front();
  }
}

}  // namespace kest::async
