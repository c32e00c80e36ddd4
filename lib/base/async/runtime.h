// Runtime: the multi-threaded event loop every daemon task runs on, with a pool for
// blocking calls and the clock its timers read. Create once; any thread may spawn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/post.hpp>

#include "base/async/caller.h"
#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/async/wakeup.h"

namespace kest::async {

// The name of the runtime's worker and blocking-pool threads.
inline constexpr const char* kWorkerThreadName = "runtime-worker";

struct RuntimeOptions {
  // Worker threads; 0 takes the hardware concurrency.
  size_t workers = 0;
  // Threads of the blocking pool; 0 takes max(4, workers).
  size_t blocking_threads = 0;
  // The clock timers read; null takes the real clock.
  std::shared_ptr<Clock> clock;
  // Where idle processors halt, a thread asleep in its loop takes tens of microseconds to
  // wake, about as long as a step of a task: with this set, one worker and one pool thread
  // at a time, having run something, keep looking for more for a moment before they
  // sleep (one core busy while work comes in a stream; none once it stops).
  bool watch = false;
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  // Stops and joins every thread (see shutdown).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime whose worker or pool thread calls this, or null.
  static Runtime* current();
  bool in_runtime_thread() const;

  Clock& clock() { return *clock_; }
  size_t workers() const { return workers_.size(); }
  // A new strand on the event loop: tasks started on it never run two steps at once.
  Executor make_strand() { return asio::make_strand(io_); }
  asio::io_context& io_context() { return io_; }

  // Starts `task` on a new strand and forgets it; an exception it throws is dropped.
  template <class T>
  void spawn(Task<T> task) {
    auto quiet = [](Task<T> inner) -> Task<> {
      co_await asio::this_coro::throw_if_cancelled(false);
      std::exception_ptr failure;
      try {
        co_await std::move(inner);
      } catch (...) {
        failure = std::current_exception();
      }
      report_panic(failure);
    };
    asio::co_spawn(make_strand(), quiet(std::move(task)), asio::detached);
  }

  // Runs `task` to its end from a thread outside the runtime and returns its result
  // (a Result task's own Result). Refused from a runtime thread, where it would stall
  // a worker; a task that throws or is dropped at shutdown comes back as an error.
  template <class T>
  detail::AsResult<T> block_on(Task<T> task);

  // Like block_on, but `task` is polled on the calling thread, which sleeps between its
  // steps; the tasks it spawns run on the workers, and a step of it still pending when
  // it ends (a dropped race loser's) goes there too. While it runs, current() is this
  // runtime on the calling thread, and the task's blocking calls run on that thread,
  // which waits for them anyway, rather than on the pool.
  template <class T>
  detail::AsResult<T> run_here(Task<T> task);

  // Runs `fn` on the blocking pool and resumes the caller with its result (a Result
  // returned by fn is passed through). An exception from fn, or cancellation before fn
  // finishes, comes back as an error. fn runs to its end even when cancelled. A step of
  // a task run_here polls runs fn at once on its own thread.
  template <class F, class R = std::invoke_result_t<F&>>
  Task<detail::AsResult<R>> blocking(F fn);

  // Stops the event loop, joins the workers, then lets running blocking jobs finish and
  // joins the pool; queued jobs and suspended tasks are dropped. Idempotent. Called from
  // a runtime thread it only stops the loop, and the destructor does the rest.
  void shutdown();

 private:
  Runtime() = default;
  Result<> start(RuntimeOptions options);
  // Runs `io`'s handlers until it stops, watching as RuntimeOptions::watch says when
  // `watching` (one thread at a time holds it) is given.
  static void serve(asio::io_context& io, std::atomic<bool>* watching);
  static constexpr std::chrono::microseconds kWatch{200};
  bool stopped() {
    std::lock_guard lock(shutdown_mutex_);
    return stopped_;
  }

  // Declared so that the clock outlives the loop and the loop outlives the pool: tasks
  // dropped at destruction may still touch both.
  std::shared_ptr<Clock> clock_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // The blocking pool: a queue of its own, served by its own threads.
  asio::io_context pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_work_;
  std::vector<std::thread> pool_threads_;
  std::vector<std::thread> workers_;
  std::atomic<bool> watching_ = false;
  std::atomic<bool> pool_watching_ = false;
  std::mutex shutdown_mutex_;
  bool stopped_ = false;
};

// ---- implementation ----

namespace detail {
Error runtime_thread_error();
Error dropped_error();
void enter_runtime_thread(Runtime* runtime);
// The runtime whose task the calling thread polls in run_here, for that wait's length.
Runtime*& polled_here();
// Makes `runtime` the calling thread's current one for its life, then restores the last.
class EnteredRuntime {
 public:
  explicit EnteredRuntime(Runtime* runtime);
  ~EnteredRuntime();
  EnteredRuntime(const EnteredRuntime&) = delete;
  EnteredRuntime& operator=(const EnteredRuntime&) = delete;

 private:
  Runtime* last_;
};

// `task`'s value as a Result; a cancellation of the caller does not throw into it.
template <class T>
Task<AsResult<T>> as_result(Task<T> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return AsResult<T>{};
  } else {
    co_return AsResult<T>(co_await std::move(task));
  }
}
}  // namespace detail

template <class T>
detail::AsResult<T> Runtime::block_on(Task<T> task) {
  using Out = detail::AsResult<T>;
  if (current() != nullptr) return unexpected<Error>(detail::runtime_thread_error());
  if (stopped()) return unexpected<Error>(detail::dropped_error());
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Out> out;
  };
  auto state = std::make_shared<State>();
  // Sets the result once: on completion, or "dropped" when the handler dies unused.
  struct Reporter {
    std::shared_ptr<State> state;
    Reporter(std::shared_ptr<State> s) : state(std::move(s)) {}
    Reporter(Reporter&& other) noexcept = default;
    ~Reporter() {
      if (state) set(unexpected<Error>(detail::dropped_error()));
    }
    void set(Out value) {
      std::lock_guard lock(state->mutex);
      if (!state->out) state->out.emplace(std::move(value));
      state->done.notify_all();
    }
  };
  asio::co_spawn(make_strand(), detail::as_result(std::move(task)),
                 [reporter = Reporter(state)](std::exception_ptr e, Out out) mutable {
                   if (e) {
                     report_panic(e);
                     reporter.set(unexpected<Error>(Error(detail::describe_exception(e))));
                   } else {
                     reporter.set(std::move(out));
                   }
                   reporter.state.reset();
                 });
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return state->out.has_value(); });
  return std::move(*state->out);
}

template <class T>
detail::AsResult<T> Runtime::run_here(Task<T> task) {
  using Out = detail::AsResult<T>;
  if (current() != nullptr) return unexpected<Error>(detail::runtime_thread_error());
  if (stopped()) return unexpected<Error>(detail::dropped_error());
  auto queue = std::make_shared<detail::CallerQueue>(io_);
  auto out = std::make_shared<std::optional<Out>>();
  // Sets the result once, on completion or as "dropped" when the handler dies unused
  // (the runtime shut down under a waiting task), and ends the caller's run.
  struct Reporter {
    std::shared_ptr<std::optional<Out>> out;
    std::shared_ptr<detail::CallerQueue> queue;
    Reporter(std::shared_ptr<std::optional<Out>> o, std::shared_ptr<detail::CallerQueue> q)
        : out(std::move(o)), queue(std::move(q)) {}
    Reporter(Reporter&& other) noexcept = default;
    ~Reporter() {
      if (out) set(unexpected<Error>(detail::dropped_error()));
    }
    void set(Out value) {
      out->emplace(std::move(value));
      queue->end();
      out.reset();
      queue.reset();
    }
  };
  {
    detail::EnteredRuntime entered(this);
    Runtime* const polled = std::exchange(detail::polled_here(), this);
    asio::co_spawn(Executor(detail::CallerExecutor(queue)), detail::as_result(std::move(task)),
                   [reporter = Reporter(out, queue)](std::exception_ptr e, Out value) mutable {
                     if (e) {
                       report_panic(e);
                       reporter.set(unexpected<Error>(Error(detail::describe_exception(e))));
                     } else {
                       reporter.set(std::move(value));
                     }
                   });
    queue->run();
    detail::polled_here() = polled;
  }
  return std::move(**out);
}

template <class F, class R>
Task<detail::AsResult<R>> Runtime::blocking(F fn) {
  using Out = detail::AsResult<R>;
  if (detail::polled_here() == this) {
    // The thread that polls this task waits for fn in any case: no hop to the pool.
    std::optional<Out> out;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.emplace();
      } else {
        out.emplace(fn());
      }
    } catch (...) {
      report_panic(std::current_exception());
      out.emplace(unexpected<Error>(
          Error(detail::describe_exception(std::current_exception())).context("blocking job failed")));
    }
    { [[maybe_unused]] F spent = std::move(fn); }  // what fn held goes before the caller goes on
    co_return std::move(*out);
  }
  struct Job {
    std::mutex mutex;
    bool cancelled = false;
    std::optional<Out> out;
    std::shared_ptr<detail::Wakeup> finished = detail::Wakeup::make();
    std::shared_ptr<detail::Wakeup> drained = detail::Wakeup::make();
  };
  auto job = std::make_shared<Job>();
  // A job the pool drops unrun at shutdown still wakes its waiter, whose resumption the
  // stopped loop then drops: the waiting task goes with the runtime instead of waiting
  // forever on a job nobody holds (and keeping what it holds).
  struct Unrun {
    std::shared_ptr<Job> job;
    explicit Unrun(std::shared_ptr<Job> j) : job(std::move(j)) {}
    Unrun(Unrun&& other) noexcept = default;
    ~Unrun() {
      if (!job) return;
      {
        std::lock_guard lock(job->mutex);
        job->out.emplace(unexpected<Error>(detail::dropped_error()));
      }
      job->finished->wake();
      job->drained->wake();
    }
  };
  // fn and what it holds are destroyed before the waiter is woken: a caller that goes
  // on once the job is done finds everything the job held let go.
  asio::post(pool_, [this, unrun = Unrun(job), fn = std::optional<F>(std::move(fn))]() mutable {
    auto job = std::move(unrun.job);
    detail::enter_runtime_thread(this);
    bool skip;
    {
      std::lock_guard lock(job->mutex);
      skip = job->cancelled;
    }
    Out out = unexpected<Error>(cancelled_error());
    if (!skip) {
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          out = Out{};
        } else {
          out = Out((*fn)());
        }
      } catch (...) {
        report_panic(std::current_exception());
        out = unexpected<Error>(
            Error(detail::describe_exception(std::current_exception())).context("blocking job failed"));
      }
    }
    try {
      fn.reset();
    } catch (...) {
      report_panic(std::current_exception());
    }
    {
      std::lock_guard lock(job->mutex);
      job->out.emplace(std::move(out));
    }
    job->finished->wake();
    job->drained->wake();
  });
  // Cancellation marks the job; the wait goes on until fn is done with what it uses.
  if (!co_await job->finished->async_wait(/*cancellable=*/true)) {
    co_await asio::this_coro::throw_if_cancelled(false);
    {
      std::lock_guard lock(job->mutex);
      job->cancelled = true;
    }
    co_await job->drained->async_wait(/*cancellable=*/false);
    co_return unexpected<Error>(cancelled_error());
  }
  std::lock_guard lock(job->mutex);
  co_return std::move(*job->out);
}

}  // namespace kest::async
