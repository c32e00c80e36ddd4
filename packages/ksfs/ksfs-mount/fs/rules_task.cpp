#include "fs/rules_task.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/async/wakeup.h"

namespace ksfs_mount::fs {

namespace {

using kest::async::Task;

// Completes when a batch arrives; fails when the broadcast ended or on cancellation.
Task<kest::Result<>> batch_arrives(store::Store::Batches::Receiver& receiver) {
  auto receiving = receiver.recv();
  auto item = co_await std::move(receiving);
  if (!item) co_return kest::unexpected(item.error());
  if (!*item) co_return kest::fail("the invalidations ended");
  co_return kest::Result<>{};
}

// One turn handed to the task's own thread: its result and the wake-ups of its end.
struct Job {
  std::mutex mutex;
  bool cancelled = false;
  std::optional<Answer<>> out;
  std::shared_ptr<kest::async::detail::Wakeup> finished = kest::async::detail::Wakeup::make();
  std::shared_ptr<kest::async::detail::Wakeup> drained = kest::async::detail::Wakeup::make();
};

// Runs one turn on the task's own thread and resumes with its result; none when the
// task was cancelled meanwhile (a turn under way is waited for) or the turn threw.
Task<std::optional<Answer<>>> turn_on(asio::thread_pool& road, std::shared_ptr<Fs> engine) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto job = std::make_shared<Job>();
  asio::post(road, [job, engine = std::move(engine)] {
    bool skip;
    {
      std::lock_guard lock(job->mutex);
      skip = job->cancelled;
    }
    std::optional<Answer<>> out;
    if (!skip) {
      try {
        out = engine->rules_turn();
      } catch (...) {
        kest::async::report_panic(std::current_exception());
      }
    }
    {
      std::lock_guard lock(job->mutex);
      job->out = std::move(out);
    }
    job->finished->wake();
    job->drained->wake();
  });
  if (!co_await job->finished->async_wait(/*cancellable=*/true)) {
    {
      std::lock_guard lock(job->mutex);
      job->cancelled = true;
    }
    co_await job->drained->async_wait(/*cancellable=*/false);
    co_return std::nullopt;
  }
  std::lock_guard lock(job->mutex);
  co_return std::move(job->out);
}

}  // namespace

Task<void> rules_task(std::shared_ptr<Fs> engine) {
  auto* runtime = kest::async::Runtime::current();
  if (!runtime) co_return;
  // A turn waits for listings and reads that need the runtime's blocking pool, so it
  // runs on a thread of its own, never on one of that pool.
  asio::thread_pool road(1);
  auto own = engine->store().invalidations();
  for (;;) {
    auto turning = turn_on(road, engine);
    auto turn = co_await std::move(turning);
    if (!turn) co_return;  // cancelled
    const bool failed = !*turn;

    const Spaces spaces = engine->spaces();
    enum Event { Changed, Batch, Retry, Settle, Save };
    std::vector<Event> events{Changed, Batch};
    std::vector<Task<kest::Result<>>> waits;
    waits.push_back(engine->rules_changed().notified());
    waits.push_back(batch_arrives(own));
    if (failed) {
      events.push_back(Retry);
      waits.push_back(kest::async::sleep_for(kRulesRetry));
    } else if (!spaces.stale.empty()) {
      events.push_back(Settle);
      waits.push_back(kest::async::sleep_for(kRulesSettle));
    }
    if (spaces.unsaved_since) {
      // Measured on the store's clock, slept on the runtime's.
      const auto due = *spaces.unsaved_since + kRulesSaveDelay - engine->store().clock().now();
      events.push_back(Save);
      waits.push_back(kest::async::sleep_for(std::max(due, std::chrono::nanoseconds::zero())));
    }
    auto racing = kest::async::race(std::move(waits), kest::async::RaceStart::random);
    auto woke = co_await std::move(racing);
    if (!woke || !woke->value) co_return;  // cancelled, or the broadcast ended
    if (events[woke->index] == Save) {
      auto save = [engine] { return engine->save_rules_held(); };
      auto saving = runtime->blocking(std::move(save));
      auto saved = co_await std::move(saving);
      if (!saved) co_return;
    }
  }
}

}  // namespace ksfs_mount::fs
