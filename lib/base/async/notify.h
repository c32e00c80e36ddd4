// Notify: wakes one waiting task. With nobody waiting, notify_one() stores a single
// permit that the next notified() takes at once, so a wake-up is never lost. Thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::async {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Waits for a notification (or takes the stored permit); fails when cancelled.
  Task<Result<>> notified();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::deque<std::shared_ptr<detail::Wakeup>> waiters_;
};

}  // namespace kest::async
