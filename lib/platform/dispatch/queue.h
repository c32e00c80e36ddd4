// Dispatch queues: blocks of work run on threads of the queue's own. A concurrent queue
// starts each block at once on a thread, growing its threads on demand up to a cap (a
// block holds its thread for as long as it runs, so one long wait never stalls the
// others); blocks beyond the cap wait in the order they came. A serial queue runs one
// block at a time, in order. Idle threads end after a while. Thread-safe; a queue's
// destructor waits for every block handed to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::platform::dispatch {

using Block = std::function<void()>;

struct QueueOptions {
  // Names the queue; its threads carry the label's last dot-separated word.
  std::string label;
  // Blocks that may run at once: 1 is a serial queue.
  size_t max_threads = 64;
  // How long a thread with nothing to do stays before it ends.
  std::chrono::milliseconds idle = std::chrono::seconds(5);
};

class Queue {
 public:
  explicit Queue(QueueOptions options);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Hands a block to the queue; it runs later on one of the queue's threads. A block that
  // throws is reported as a panic and the queue goes on.
  void async(Block block);
  // On a serial queue with nothing queued or running, runs the block at once on the
  // calling thread, as the queue's one block meanwhile (blocks handed to the queue wait
  // for it), and answers true; otherwise answers false without running it. A concurrent
  // queue never runs it here.
  bool run_here(const Block& block);

  const std::string& label() const;
  bool serial() const;
  // Threads alive now, busy or idle.
  size_t threads() const;

 private:
  struct State;
  static void serve(std::shared_ptr<State> s);
  // Under the state's lock, with blocks waiting: an idle thread is woken for them, else a
  // new one started while the cap allows.
  static void wake_locked(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// A concurrent queue: up to `max_threads` blocks at once.
std::unique_ptr<Queue> concurrent(std::string label, size_t max_threads = 64);
// A serial queue: one block at a time, in order.
std::unique_ptr<Queue> serial(std::string label);

// The drive engine's queue, one per process, made on first use: concurrent, labelled
// "com.kest.desktop.drive.engine". It lives until the process ends.
Queue& engine_queue();

// Runs `body` on `queue` and resumes the calling task with its result, or rethrows what
// it threw. The task stays suspended until the body has returned.
template <class R>
kest::async::Task<R> run(Queue& queue, std::function<R()> body) {
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  auto done = kest::async::detail::Wakeup::make();
  queue.async([body = std::move(body), outcome, done] {
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        outcome->value.emplace(true);
      } else {
        outcome->value.emplace(body());
      }
    } catch (...) {
      outcome->failure = std::current_exception();
    }
    done->wake();
  });
  co_await done->async_wait(/*cancellable=*/false);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace kest::platform::dispatch
