/*
 * Runs a group of tasks, each on its own strand with its own cancellation signal, and records them
 * by id until they complete. The state sits in a shared block that completion handlers and pending
 * cancellations keep alive, so they may run after the TaskSet is gone. spawn() adds an entry, the
 * completion handler removes it, and the one that empties the map wakes whoever waits in
 * stop_and_wait().
 */
#include "base/async/task_set.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <vector>

namespace kest::async {

struct TaskSet::Shared {
  struct Entry {
    Executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  Executor executor;
  mutable std::mutex mutex;
  bool stopped = false;
  uint64_t next_id = 0;
  std::map<uint64_t, Entry> running;
  std::vector<std::shared_ptr<detail::Wakeup>> idle_waiters;
};

namespace {
Task<> run_member(Task<> task) {
  // Makes waits in the member return an error on cancellation instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}
}  // namespace

TaskSet::TaskSet(Executor executor) : shared_(std::make_shared<Shared>()) { shared_->executor = std::move(executor); }

TaskSet::~TaskSet() { stop(); }

void TaskSet::spawn(Task<> task) {
  uint64_t id;
  Shared::Entry entry;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    id = shared_->next_id++;
    entry.strand = asio::make_strand(shared_->executor);
    entry.signal = std::make_shared<asio::cancellation_signal>();
    shared_->running.emplace(id, entry);
  }
  // The handler holds the signal because the spawned task uses its slot until it completes.
  auto on_done = [shared = shared_, id, signal = entry.signal](std::exception_ptr failure) {
    report_panic(failure);
    std::vector<std::shared_ptr<detail::Wakeup>> waiters;
    {
      std::lock_guard lock(shared->mutex);
      shared->running.erase(id);
      // The waiters are moved out here and woken after the mutex is released.
      if (shared->running.empty()) waiters.swap(shared->idle_waiters);
    }
    for (auto& w : waiters) w->wake();
  };
  asio::co_spawn(entry.strand, run_member(std::move(task)),
                 asio::bind_cancellation_slot(entry.signal->slot(), std::move(on_done)));
}

size_t TaskSet::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running.size();
}

void TaskSet::stop() {
  std::vector<std::pair<uint64_t, Shared::Entry>> entries;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    entries.assign(shared_->running.begin(), shared_->running.end());
  }
  // Cancellation is emitted on each task's strand, where it cannot meet the task mid-step.
  for (auto& [id, entry] : entries) {
    asio::dispatch(entry.strand, [shared = shared_, id = id, signal = entry.signal] {
      {
        std::lock_guard lock(shared->mutex);
        // A task that finished before this ran has already removed its id, so there is nothing
        // left to cancel.
        if (!shared->running.contains(id)) return;
      }
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

Task<> TaskSet::stop_and_wait() {
  // Stopping first bars new members, so the running map can only shrink from here on.
  stop();
  auto w = detail::Wakeup::make();
  {
    std::lock_guard lock(shared_->mutex);
    // Checked under the mutex that completions take to erase themselves, so the last one cannot
    // slip in between this test and the push below.
    if (shared_->running.empty()) co_return;
    shared_->idle_waiters.push_back(w);
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await w->async_wait(/*cancellable=*/false);
}

}  // namespace kest::async
