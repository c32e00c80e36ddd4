// detail::Wakeup: a one-shot meeting point between one waiting task and any thread
// that wakes it; the building block of every waiting primitive here. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <unordered_map>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/task.h"

namespace kest::async::detail {

// A move-only callable holder for completion handlers.
class UniqueCallback {
 public:
  UniqueCallback() = default;
  template <class F>
  explicit UniqueCallback(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(bool value) {
    auto impl = std::move(impl_);
    impl->call(value);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call(bool value) = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : f(std::move(f)) {}
    void call(bool value) override { f(value); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

class Wakeup;

// The waits parked on one event loop. When the loop shuts down it drops their waiting
// tasks, as it drops every other suspended task, so that no task outlives its loop: a
// wake-up kept alive past the loop then holds no task, and a task waiting on a wake-up
// it owns itself is freed. A wake-up whose last holder is letting it go on another
// thread as the loop shuts down is waited for: its waiting task and its record here
// go before the loop does.
class ParkedWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Records a parked wait; false once the loop has shut down.
  bool park(Wakeup* wakeup, std::weak_ptr<Wakeup> weak) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    parked_[wakeup] = std::move(weak);
    return true;
  }
  void leave(Wakeup* wakeup) {
    std::lock_guard lock(mutex_);
    parked_.erase(wakeup);
    left_.notify_all();
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable left_;
  bool shut_ = false;
  std::unordered_map<Wakeup*, std::weak_ptr<Wakeup>> parked_;
};

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  static std::shared_ptr<Wakeup> make() { return std::make_shared<Wakeup>(); }
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() {
    // The waiting task goes first, while its loop is still there.
    { UniqueCallback waiting = std::move(handler_); }
    if (parked_) parked_->leave(this);
  }

  // Wakes the waiter, now or when it starts waiting. Returns false when it had already
  // been woken or cancelled: then the caller keeps whatever it meant to hand over.
  bool wake() { return finish(State::woken); }
  // Gives up the wait: a later wake() returns false.
  bool cancel() { return finish(State::cancelled); }
  // False once woken or cancelled.
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return state_ == State::waiting;
  }
  bool woken() const {
    std::lock_guard lock(mutex_);
    return state_ == State::woken;
  }

  // The bare operation: a wait that is not `cancellable` returns only when woken. The
  // Wakeup must outlive the wait. Like every operation, it throws when awaited by an
  // already cancelled task that kept asio's throw_if_cancelled on.
  Task<bool> async_wait(bool cancellable) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this, cancellable](auto handler) { start(std::move(handler), cancellable); },
        asio::use_awaitable);
  }

  // True when woken, false when the waiting task was cancelled (also when it had been
  // cancelled before the wait began).
  Task<bool> wait() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      cancel();
      co_return woken();
    }
    co_return co_await async_wait(true);
  }

 private:
  enum class State { waiting, woken, cancelled };

  template <class Handler>
  void start(Handler handler, bool cancellable) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    std::unique_lock lock(mutex_);
    if (state_ != State::waiting) {
      bool value = state_ == State::woken;
      lock.unlock();
      asio::post(ex, [h = std::move(handler), value]() mutable { std::move(h)(value); });
      return;
    }
    if (cancellable && slot.is_connected()) {
      std::weak_ptr<Wakeup> weak = weak_from_this();
      slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    auto& waits = asio::use_service<ParkedWaits>(asio::query(ex, asio::execution::context));
    if (waits.park(this, weak_from_this())) parked_ = &waits;
    handler_ = UniqueCallback([ex, h = std::move(handler)](bool value) mutable {
      asio::post(ex, [h = std::move(h), value]() mutable { std::move(h)(value); });
    });
  }

  bool finish(State to) {
    UniqueCallback handler;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::waiting) return false;
      state_ = to;
      handler = std::move(handler_);
      unpark();
    }
    if (handler) handler(to == State::woken);
    return true;
  }

  // The loop shuts down: the waiting task is dropped (destroyed, never resumed) and a
  // later wake() returns false.
  void drop() {
    UniqueCallback handler;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::waiting) state_ = State::cancelled;
      handler = std::move(handler_);
      parked_ = nullptr;
    }
  }

  void unpark() {
    if (parked_) parked_->leave(this);
    parked_ = nullptr;
  }

  friend class ParkedWaits;

  mutable std::mutex mutex_;
  State state_ = State::waiting;
  UniqueCallback handler_;
  ParkedWaits* parked_ = nullptr;
};

inline void ParkedWaits::shutdown() {
  std::vector<std::shared_ptr<Wakeup>> live;
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (auto wakeup = it->second.lock()) {
        live.push_back(std::move(wakeup));
        it = parked_.erase(it);
      } else {
        ++it;  // being destroyed: it leaves by itself
      }
    }
  }
  for (auto& wakeup : live) wakeup->drop();
  live.clear();
  std::unique_lock lock(mutex_);
  left_.wait(lock, [&] { return parked_.empty(); });
}

}  // namespace kest::async::detail
