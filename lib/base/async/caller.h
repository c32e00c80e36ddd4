// detail::CallerQueue and CallerExecutor: the executor of a task polled on the thread
// that waits for it (Runtime::run_here). While the wait lasts, every step of the task
// runs on that thread; a step that comes after it ended goes to the runtime's workers.
// The task's timers and I/O objects belong to the runtime's loop, whose workers drive
// them and hand each completion back through this executor.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace kest::async::detail {

class CallerQueue {
 public:
  explicit CallerQueue(asio::io_context& loop) : loop_(loop) {}

  asio::io_context& loop() const { return loop_; }

  template <class F>
  void push(F&& f) {
    std::unique_lock lock(mutex_);
    if (open_) {
      steps_.emplace_back(std::forward<F>(f));
      ready_.notify_one();
      return;
    }
    auto after = this->after();
    lock.unlock();
    asio::post(after, std::forward<F>(f));
  }

  // Runs steps on the calling thread until end(); then hands what is left to the workers.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (steps_.empty()) {
        if (ended_) break;
        ready_.wait(lock);
        continue;
      }
      Step step = std::move(steps_.front());
      steps_.pop_front();
      lock.unlock();
      step();  // what the step held goes with it, before the lock is taken
      lock.lock();
      if (ended_) break;
    }
    open_ = false;
    if (steps_.empty()) return;
    std::deque<Step> left;
    left.swap(steps_);
    auto after = this->after();
    lock.unlock();
    for (auto& step : left) asio::post(after, std::move(step));
  }

  // The task ended (from any thread): run() returns after the step it is in.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    ready_.notify_one();
  }

 private:
  // A move-only step.
  class Step {
   public:
    Step() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Step>>>
    Step(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() {
      auto impl = std::move(impl_);
      impl->call();
    }

   private:
    struct Concept {
      virtual ~Concept() = default;
      virtual void call() = 0;
    };
    template <class F>
    struct Model final : Concept {
      explicit Model(F f) : f(std::move(f)) {}
      void call() override { f(); }
      F f;
    };
    std::unique_ptr<Concept> impl_;
  };

  using Strand = asio::strand<asio::io_context::executor_type>;
  // The one strand of the steps that come after the end, made when the first does (a
  // strand must not outlive its loop, and most queues never need one). Under mutex_.
  Strand after() {
    if (!after_) after_.emplace(asio::make_strand(loop_));
    return *after_;
  }

  asio::io_context& loop_;
  std::optional<Strand> after_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Step> steps_;
  bool open_ = true;
  bool ended_ = false;
};

class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerQueue> queue) : queue_(std::move(queue)) {}

  // Timers, waits and I/O objects made from this executor live on the runtime's loop.
  asio::execution_context& query(asio::execution::context_t) const noexcept { return queue_->loop(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CallerExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    queue_->push(std::forward<F>(f));
  }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ == b.queue_; }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ != b.queue_; }

 private:
  std::shared_ptr<CallerQueue> queue_;
};

}  // namespace kest::async::detail
