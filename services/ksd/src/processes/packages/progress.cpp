/*
 * Runs one asynchronous task on a private runtime while the calling thread wakes at each tick to
 * write progress and ask whether to stop. The task leaves its result in a shared Outcome, and the
 * watch loop races that outcome against a timer. Each way out of the loop goes through one closing
 * step that bounds how long the runtime may hold the caller up. Progress is fed from other threads
 * and read by the loop.
 */
#include "progress.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/async/watch.h"

namespace ksd::processes::packages {
namespace {

using kest::async::Task;

// What the watch loop learns of the task.
struct Outcome {
  // Guards the result, which a worker writes and the watching thread takes.
  std::mutex mutex;
  std::optional<kest::Result<>> result;
  kest::async::Watch<bool> done{false};
  asio::cancellation_signal abort;

  void finish(kest::Result<> r) {
    {
      std::lock_guard lock(mutex);
      // The first result stays; a later call changes nothing. It is stored before done is set, so
      // whoever sees done finds a result.
      if (!result) result = std::move(r);
    }
    done.set(true);
  }
};

Task<kest::Result<>> finished(std::shared_ptr<Outcome> outcome) {
  auto changed = co_await outcome->done.changed(0);
  if (!changed) co_return kest::fail(changed.error());
  co_return kest::Result<>();
}

Task<kest::Result<>> sleep(std::chrono::milliseconds d) { co_return co_await kest::async::sleep_for(d); }

// Waits for the task's end or one tick, whichever comes first (looked at in a random
// order when both are ready); true when the task has ended.
Task<kest::Result<bool>> tick(std::shared_ptr<Outcome> outcome, std::chrono::milliseconds period) {
  std::vector<Task<kest::Result<>>> contestants;
  contestants.push_back(finished(outcome));
  contestants.push_back(sleep(period));
  auto won = co_await kest::async::race(std::move(contestants), kest::async::RaceStart::random);
  if (!won) co_return kest::fail(won.error());
  // Index 0 is the task's end because it was pushed first; swapping the two contestants would turn
  // the answer round.
  co_return won->index == 0;
}

}  // namespace

Progress::Progress() : counters_(std::make_shared<Counters>()) {}

void Progress::downloaded(uint64_t download, uint64_t bytes) {
  std::lock_guard lock(counters_->bytes_mutex);
  counters_->bytes[download] = bytes;
}

void Progress::linked() {
  std::lock_guard lock(counters_->linked_mutex);
  ++counters_->linked;
}

std::pair<uint64_t, uint64_t> Progress::read() const {
  // Both locks are held together so that the pair belongs to one moment. The writers take one lock
  // each, so this order cannot deadlock with them.
  std::lock_guard bytes_lock(counters_->bytes_mutex);
  std::lock_guard linked_lock(counters_->linked_mutex);
  uint64_t sum = 0;
  // The sum stops at the largest value instead of wrapping round to a small one.
  for (const auto& [download, bytes] : counters_->bytes)
    sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes;
  return {sum, counters_->linked};
}

std::string megabytes(uint64_t bytes) {
  // Rounds to the nearest tenth: 123,456,789 gives 1234 tenths with 56,789 left over, so 1235 and
  // "123.5 MB". Adding 50,000 before dividing would overflow near the largest value.
  uint64_t tenths = bytes / 100'000 + (bytes % 100'000 >= 50'000 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

std::string progress_line(uint64_t bytes, uint64_t linked, uint64_t total) {
  return "Downloaded " + megabytes(bytes) + "; installed " + std::to_string(linked) + " of " +
         std::to_string(total) + " packages\n";
}

kest::Result<std::optional<Stopped>> run(const WatchedTask& task, std::optional<ProgressView> view,
                                         const StopCheck& stop, const RunSettings& settings) {
  kest::async::RuntimeOptions options;
  options.workers = 2;
  options.clock = settings.clock;
  auto runtime = TRY(kest::async::Runtime::create(options));
  kest::async::Clock& clock = runtime->clock();
  // Counting from the start puts the first line one full interval later, not at the first tick.
  if (view && !view->last_line) view->last_line = clock.now();

  // Shared, because a task that is abandoned at shutdown may still use it after this function has
  // returned.
  auto outcome = std::make_shared<Outcome>();
  auto strand = runtime->make_strand();
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine's frame. The task's maker therefore lives as long as the job it made.
  auto body = [](WatchedTask make, std::shared_ptr<Outcome> out) -> Task<void> {
    auto job = make();
    out->finish(co_await std::move(job));
  };
  asio::co_spawn(strand, body(task, outcome),
                 asio::bind_cancellation_slot(outcome->abort.slot(), [outcome](std::exception_ptr e) {
                   // Reached with an exception when the body threw or was cancelled before it
                   // could store a result; without this the loop would never see an end.
                   if (e) outcome->finish(kest::fail("the task was cancelled or failed"));
                 }));

  // Ends the runtime within `settings.shutdown`: an aborted task ends at its next wait;
  // whatever still runs after that is abandoned to a thread of its own.
  auto close = [&](bool abort) {
    // Measured on the real clock, since a fake one might never reach the deadline. Both waits
    // below share it, so 10 s is the total and not the time for each.
    const auto deadline = std::chrono::steady_clock::now() + settings.shutdown;
    if (abort) {
      // Emitted on the task's own strand, because a cancellation signal must not be used while the
      // task touches its slot on another thread.
      asio::post(strand, [outcome] { outcome->abort.emit(asio::cancellation_type::all); });
      while (!outcome->done.get() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The strand's executor refers to the runtime's loop: let it go before the loop.
    strand = kest::async::Executor();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The runtime moves into this thread, as its shutdown may block past the deadline. After that
    // neither the runtime nor its clock may be used here, so each call of close is followed by a
    // return.
    std::thread closing([rt = std::move(runtime), ended]() mutable {
      rt->shutdown();
      rt.reset();
      ended->store(true);
    });
    while (!ended->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended->load())
      closing.join();
    else
      closing.detach();
  };

  for (;;) {
    auto ended = runtime->block_on(tick(outcome, settings.tick));
    if (!ended) {
      close(true);
      return kest::fail(std::move(ended).error());
    }
    // A finished task is handled before the stop check, so its result counts even if a stop was
    // asked for in the same tick.
    if (*ended) {
      kest::Result<> result;
      {
        std::lock_guard lock(outcome->mutex);
        result = std::move(*outcome->result);
      }
      close(false);
      if (!result) return kest::fail(std::move(result).error());
      return std::optional<Stopped>();
    }
    if (view && clock.now() - *view->last_line >= settings.line_every) {
      // Set to the present and not moved on by one interval, so a late tick delays the next line
      // and does not cause a burst of them.
      view->last_line = clock.now();
      auto [bytes, linked] = view->progress.read();
      // A line that cannot be written is dropped; the install goes on.
      if (view->log) (void)view->log->write(progress_line(bytes, linked, view->total));
    }
    auto said = stop();
    if (!said) {
      close(true);
      return kest::fail(std::move(said).error());
    }
    if (*said) {
      close(true);
      return std::optional<Stopped>(Stopped{});
    }
  }
}

}  // namespace ksd::processes::packages
