/*
 * Hands out counted permits, with the free count and the queue of waiters guarded by one mutex.
 * What a waiter asked for is deducted by serve_locked() as it wakes it, so acquire() does not
 * touch the count again after the wait.
 */
#include "base/async/semaphore.h"

namespace kest::async {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Permit::release() {
  if (owner_ && count_ > 0) owner_->add_permits(count_);
  // Clearing the owner makes a second release(), or the destructor after it, do nothing.
  owner_ = nullptr;
  count_ = 0;
}

std::optional<Permit> Semaphore::try_acquire(size_t count) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ < count) return std::nullopt;
  available_ -= count;
  return Permit(this, count);
}

Task<Result<Permit>> Semaphore::acquire(size_t count) {
  std::shared_ptr<detail::Wakeup> w;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && available_ >= count) {
      available_ -= count;
      co_return Permit(this, count);
    }
    w = detail::Wakeup::make();
    waiters_.push_back({count, w});
  }
  // A successful wake means the permits were set aside for us.
  if (!co_await w->wait()) {
    // Our place in line is gone; those behind us may now fit.
    std::lock_guard lock(mutex_);
    serve_locked();
    co_return unexpected<Error>(cancelled_error());
  }
  co_return Permit(this, count);
}

void Semaphore::add_permits(size_t count) {
  std::lock_guard lock(mutex_);
  available_ += count;
  serve_locked();
}

size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::serve_locked() {
  while (!waiters_.empty()) {
    auto& front = waiters_.front();
    if (!front.wakeup->waiting()) {  // cancelled
      waiters_.pop_front();
      continue;
    }
    // A front waiter that does not fit blocks the rest: with 1 free and 2 wanted, a request for 1
    // behind it waits too.
    if (available_ < front.count) break;
    if (front.wakeup->wake()) available_ -= front.count;
    waiters_.pop_front();
  }
}

}  // namespace kest::async
