/*
 * Waiters queue under the mutex and are woken from the front.
 */
#include "base/async/notify.h"

namespace kest::async {

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // A waiter whose wake() returns false is passed over, so the notification reaches the next one
    // or becomes the permit.
    if (w->wake()) return;
  }
  permit_ = true;
}

Task<Result<>> Notify::notified() {
  std::shared_ptr<detail::Wakeup> w;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return Result<>{};
    }
    w = detail::Wakeup::make();
    waiters_.push_back(w);
  }
  if (!co_await w->wait()) co_return unexpected<Error>(cancelled_error());
  co_return Result<>{};
}

}  // namespace kest::async
