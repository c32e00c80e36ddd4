/*
 * Runs tasks on worker threads and blocking jobs on a second group of threads, each group serving
 * its own io_context. start() launches both groups, and shutdown() stops and joins the workers
 * before the blocking threads. A thread-local pointer records the runtime a thread is working for,
 * which is how shutdown() notices that it was called from one of its own threads.
 */
#include "base/async/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>


namespace kest::async {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {
Error runtime_thread_error() { return Error("block_on called from a runtime thread").set_errno(EDEADLK); }
Error dropped_error() { return Error("the runtime shut down before the task finished").set_errno(ECANCELED); }
void enter_runtime_thread(Runtime* runtime) {
  // Pool threads are named on their first job, workers when they start.
  static thread_local bool named = false;
  if (!named) {
    ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
    named = true;
  }
  current_runtime = runtime;
}
Runtime*& polled_here() {
  static thread_local Runtime* polled = nullptr;
  return polled;
}
// Keeps the earlier pointer, so nested scopes on one thread each restore what they found.
EnteredRuntime::EnteredRuntime(Runtime* runtime) : last_(current_runtime) { current_runtime = runtime; }
EnteredRuntime::~EnteredRuntime() { current_runtime = last_; }
}  // namespace detail

Runtime* Runtime::current() { return current_runtime; }
bool Runtime::in_runtime_thread() const { return current_runtime == this; }

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  std::unique_ptr<Runtime> runtime(new Runtime());
  TRY(runtime->start(std::move(options)));
  return runtime;
}

Result<> Runtime::start(RuntimeOptions options) {
  size_t workers = options.workers;
  if (workers == 0) workers = std::max<size_t>(1, std::thread::hardware_concurrency());
  size_t blocking = options.blocking_threads;
  // By default 2 workers give 4 blocking threads and 8 workers give 8.
  if (blocking == 0) blocking = std::max<size_t>(4, workers);
  clock_ = options.clock;
  // The real clock belongs to the process, so the shared pointer gets a deleter that does nothing.
  if (!clock_) clock_ = std::shared_ptr<Clock>(&real_clock(), [](Clock*) {});
  const bool watch = options.watch;
  work_.emplace(io_.get_executor());
  pool_work_.emplace(pool_.get_executor());
  try {
    for (size_t i = 0; i < blocking; ++i)
      pool_threads_.emplace_back([this, watch] {
        // Signals go to the process's other threads, never to a blocking job's.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        serve(pool_, watch ? &pool_watching_ : nullptr);
      });
    for (size_t i = 0; i < workers; ++i)
      workers_.emplace_back([this, watch] {
        detail::enter_runtime_thread(this);
        serve(io_, watch ? &watching_ : nullptr);
      });
  } catch (const std::exception& e) {
    shutdown();
    return fail(Error(e.what()).context("starting runtime threads"));
  }
  return {};
}

void Runtime::shutdown() {
  if (in_runtime_thread()) {
    // A runtime thread cannot join itself: stop the loop; the destructor joins.
    io_.stop();
    return;
  }
  {
    std::lock_guard lock(shutdown_mutex_);
    // Lets the destructor run after an explicit shutdown() without stopping and joining twice.
    if (stopped_) return;
    stopped_ = true;
  }
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  pool_work_.reset();
  pool_.stop();
  for (auto& t : pool_threads_)
    if (t.joinable()) t.join();
}

void Runtime::serve(asio::io_context& io, std::atomic<bool>* watching) {
  if (watching == nullptr) {
    io.run();
    return;
  }
  using Steady = std::chrono::steady_clock;
  while (io.run_one() > 0) {
    // One thread at a time holds the flag and polls; the others go straight back to blocking in
    // run_one().
    if (watching->exchange(true, std::memory_order_acquire)) continue;
    auto until = Steady::now() + kWatch;
    // Each handler found restarts the polling window, and the stopped() check ends it early so
    // that shutdown() need not wait it out.
    while (!io.stopped() && Steady::now() < until)
      if (io.poll() > 0) until = Steady::now() + kWatch;
    watching->store(false, std::memory_order_release);
  }
}

Runtime::~Runtime() { shutdown(); }

}  // namespace kest::async
