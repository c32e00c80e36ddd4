// A bounded queue of outgoing stream messages: many senders, one receiver (the call
// that writes them). The queue closes when its last sender is dropped. Every wait is
// bounded by a timeout. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error/error.h"

namespace ksd::compute {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  size_t capacity;
  size_t senders = 0;
  bool receiver_gone = false;
  bool interrupted = false;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }
  QueueSender(const QueueSender& other) : state_(other.state_) { attach(); }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { detach(); }

  // Waits up to `timeout` for room. Fails with "queue full" when none came, and with
  // "queue closed" when the receiver is gone.
  kest::Result<> send(T item, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    const bool room = state_->changed.wait_for(lock, timeout, [&] {
      return state_->receiver_gone || state_->items.size() < state_->capacity;
    });
    if (state_->receiver_gone) return kest::fail("queue closed");
    if (!room) return kest::fail("queue full");
    state_->items.push_back(std::move(item));
    state_->changed.notify_all();
    return {};
  }
  kest::Result<> try_send(T item) { return send(std::move(item), std::chrono::steady_clock::duration::zero()); }

  // Ends this sender's part now instead of at destruction.
  void close() { detach(); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
      state_->changed.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  enum class Outcome { Item, Closed, TimedOut, Interrupted };

  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->changed.notify_all();
  }

  // The next item; Closed once the queue is empty and every sender is gone.
  Outcome pop(std::chrono::steady_clock::duration timeout, std::optional<T>& item) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] {
      return !state_->items.empty() || state_->senders == 0 || state_->interrupted;
    });
    if (!state_->items.empty()) {
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->changed.notify_all();
      return Outcome::Item;
    }
    if (state_->senders == 0) return Outcome::Closed;
    if (state_->interrupted) return Outcome::Interrupted;
    return Outcome::TimedOut;
  }

  // Wakes a waiting pop() and makes later ones return Interrupted at once.
  void interrupt() {
    std::lock_guard lock(state_->mutex);
    state_->interrupted = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue with room for `capacity` items: its first sender and its receiver.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace ksd::compute
