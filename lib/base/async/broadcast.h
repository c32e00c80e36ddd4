// Broadcast<T>: every subscriber receives every value sent after it subscribed. The
// sender never waits: the last `capacity` values are kept, and a subscriber that fell
// further behind is told how many it missed (Lagged) before it gets the oldest kept.
// Thread-safe; the Broadcast must outlive its receivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::async {

// The notice of a receiver that fell behind: `missed` values were dropped for it.
struct Lagged {
  uint64_t missed = 0;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged>;

template <class T>
class Broadcast {
 public:
  class Receiver;

  explicit Broadcast(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Sends to every receiver; returns how many receivers there are.
  size_t send(T value) {
    std::vector<std::shared_ptr<detail::Wakeup>> waiters;
    size_t receivers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return 0;
      ring_.push_back(std::move(value));
      ++next_;
      if (ring_.size() > capacity_) ring_.pop_front();
      waiters.swap(waiters_);
      receivers = receivers_;
    }
    for (auto& w : waiters) w->wake();
    return receivers;
  }
  // A receiver of every value sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return Receiver(this, next_);
  }
  // Receivers drain what they have not read, then see the end.
  void close() {
    std::vector<std::shared_ptr<detail::Wakeup>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->wake();
  }

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), next_(other.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (owner_) {
        std::lock_guard lock(owner_->mutex_);
        --owner_->receivers_;
      }
    }

    // The next value or a lag notice; nullopt once closed and drained.
    Task<Result<std::optional<BroadcastItem<T>>>> recv() {
      while (true) {
        std::shared_ptr<detail::Wakeup> w;
        {
          std::lock_guard lock(owner_->mutex_);
          if (auto item = take_locked()) co_return item;
          if (owner_->closed_) co_return std::optional<BroadcastItem<T>>();
          w = detail::Wakeup::make();
          owner_->waiters_.push_back(w);
        }
        if (!co_await w->wait()) co_return unexpected<Error>(cancelled_error());
      }
    }
    std::optional<BroadcastItem<T>> try_recv() {
      std::lock_guard lock(owner_->mutex_);
      return take_locked();
    }

   private:
    friend class Broadcast;
    Receiver(Broadcast* owner, uint64_t next) : owner_(owner), next_(next) {}

    std::optional<BroadcastItem<T>> take_locked() {
      const uint64_t oldest = owner_->next_ - owner_->ring_.size();
      if (next_ < oldest) {
        Lagged lag{oldest - next_};
        next_ = oldest;
        return BroadcastItem<T>(lag);
      }
      if (next_ == owner_->next_) return std::nullopt;
      return BroadcastItem<T>(std::in_place_index<0>, owner_->ring_[next_++ - oldest]);
    }

    Broadcast* owner_;
    uint64_t next_;
  };

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::deque<T> ring_;
  uint64_t next_ = 0;  // sequence number of the next value sent
  size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<detail::Wakeup>> waiters_;
};

}  // namespace kest::async
