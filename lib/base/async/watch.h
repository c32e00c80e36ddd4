// Watch<T>: one current value that tasks read and wait on; each set() makes a new
// version, and changed(seen) waits for a version newer than `seen`. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::async {

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value and wakes every waiter.
  void set(T value) {
    std::vector<std::shared_ptr<detail::Wakeup>> waiters;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->wake();
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The value with its version (0 for the initial value).
  std::pair<T, uint64_t> snapshot() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Waits until the version is newer than `seen` and returns the new version; fails
  // when closed (after the last value) or cancelled.
  Task<Result<uint64_t>> changed(uint64_t seen) {
    while (true) {
      std::shared_ptr<detail::Wakeup> w;
      {
        std::lock_guard lock(mutex_);
        if (version_ > seen) co_return version_;
        if (closed_) co_return unexpected<Error>(closed_error());
        w = detail::Wakeup::make();
        waiters_.push_back(w);
      }
      if (!co_await w->wait()) co_return unexpected<Error>(cancelled_error());
    }
  }

  // Ends every present and future wait that has seen the last version.
  void close() {
    std::vector<std::shared_ptr<detail::Wakeup>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->wake();
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<detail::Wakeup>> waiters_;
};

}  // namespace kest::async
