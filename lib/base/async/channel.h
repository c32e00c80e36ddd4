// Channel<T>: a many-to-many queue between tasks, bounded (senders wait for room) or
// unbounded. After close() receivers drain what is queued, then see the end. Thread-safe;
// share it by reference or shared_ptr, and keep it alive while tasks wait on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/race.h"
#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::async {

template <class T>
class Channel {
 public:
  static constexpr size_t unbounded = std::numeric_limits<size_t>::max();

  // A channel holding at most `capacity` values (at least 1), or `unbounded`.
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` when there is room; moves from it only on success. Fails with an
  // EAGAIN error when full and closed_error() when closed.
  Result<> try_send(T&& value);
  // Waits for room, at most `timeout` (timed_out_error()); fails when closed or cancelled.
  Task<Result<>> send(T value, std::chrono::nanoseconds timeout);
  // Waits for room as long as it takes; fails when closed or cancelled.
  Task<Result<>> send(T value);

  // The next value; nullopt once the channel is closed and drained.
  Task<Result<std::optional<T>>> recv();
  std::optional<T> try_recv();

  // Refuses new values and wakes every waiter. Idempotent.
  void close();
  bool closed() const;
  size_t size() const;

 private:
  void wake_one(std::deque<std::shared_ptr<detail::Wakeup>>& waiters) {
    while (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      if (w->wake()) return;
    }
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::deque<std::shared_ptr<detail::Wakeup>> receivers_;
  std::deque<std::shared_ptr<detail::Wakeup>> senders_;
};

// ---- implementation ----

template <class T>
Result<> Channel<T>::try_send(T&& value) {
  std::lock_guard lock(mutex_);
  if (closed_) return unexpected<Error>(closed_error());
  if (queue_.size() >= capacity_) return fail(Error("channel is full").set_errno(EAGAIN));
  queue_.push_back(std::move(value));
  wake_one(receivers_);
  return {};
}

template <class T>
Task<Result<>> Channel<T>::send(T value) {
  while (true) {
    std::shared_ptr<detail::Wakeup> w;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return unexpected<Error>(closed_error());
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(value));
        wake_one(receivers_);
        co_return Result<>{};
      }
      w = detail::Wakeup::make();
      senders_.push_back(w);
    }
    if (!co_await w->wait()) {
      // A wake that raced the cancellation is passed on to the next sender.
      std::lock_guard lock(mutex_);
      if (queue_.size() < capacity_) wake_one(senders_);
      co_return unexpected<Error>(cancelled_error());
    }
  }
}

template <class T>
Task<Result<>> Channel<T>::send(T value, std::chrono::nanoseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return unexpected<Error>(closed_error());
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(value));
      wake_one(receivers_);
      co_return Result<>{};
    }
  }
  co_return co_await with_timeout(timeout, send(std::move(value)));
}

template <class T>
Task<Result<std::optional<T>>> Channel<T>::recv() {
  while (true) {
    std::shared_ptr<detail::Wakeup> w;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        std::optional<T> out(std::move(queue_.front()));
        queue_.pop_front();
        wake_one(senders_);
        co_return out;
      }
      if (closed_) co_return std::optional<T>();
      w = detail::Wakeup::make();
      receivers_.push_back(w);
    }
    if (!co_await w->wait()) {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) wake_one(receivers_);
      co_return unexpected<Error>(cancelled_error());
    }
  }
}

template <class T>
std::optional<T> Channel<T>::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  std::optional<T> out(std::move(queue_.front()));
  queue_.pop_front();
  wake_one(senders_);
  return out;
}

template <class T>
void Channel<T>::close() {
  std::deque<std::shared_ptr<detail::Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(receivers_);
    for (auto& s : senders_) waiters.push_back(std::move(s));
    senders_.clear();
  }
  for (auto& w : waiters) w->wake();
}

template <class T>
bool Channel<T>::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

template <class T>
size_t Channel<T>::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace kest::async
