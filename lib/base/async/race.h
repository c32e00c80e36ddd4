// race: runs several tasks at once; the first to finish wins and the others are
// cancelled at their next wait and, unless dropped, awaited. Call from a task on a
// strand (every task the Runtime, a TaskSet or block_on starts is): the contestants
// share it.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "base/async/task.h"
#include "base/async/timer.h"
#include "base/async/wakeup.h"
#include "base/crypto/random.h"

namespace kest::async {

// Which contestant starts first: the first listed, or one chosen at random (the rest
// follow in list order, wrapping round), so that none is favoured when several are ready.
enum class RaceStart { first, random };

// What becomes of the losers once they are cancelled: awaited, so that the race ends
// only after them, or dropped, so that it ends with its winner and leaves them to end
// on their own (a loser blocked in one call may never end). Dropped losers must own
// everything they use.
enum class RaceLosers { awaited, dropped };

// The winner's position in the list and, for non-void tasks, its value.
template <class T>
struct RaceWinner {
  size_t index = 0;
  T value;
};
template <>
struct RaceWinner<void> {
  size_t index = 0;
};

// Fails when `tasks` is empty, when the winner threw, or with cancelled_error() when
// the racing task itself was cancelled (every contestant is then cancelled, and
// awaited unless dropped).
template <class T>
Task<Result<RaceWinner<T>>> race(std::vector<Task<T>> tasks, RaceStart start = RaceStart::first,
                                 RaceLosers losers = RaceLosers::awaited);

template <class T, class... More>
Task<Result<RaceWinner<T>>> race(Task<T> first, Task<T> second, More... more) {
  std::vector<Task<T>> tasks;
  tasks.push_back(std::move(first));
  tasks.push_back(std::move(second));
  (tasks.push_back(std::move(more)), ...);
  return race(std::move(tasks), RaceStart::first, RaceLosers::awaited);
}

// Runs `task` with a deadline `d` on the current clock and gives its result (a Result
// task's own Result); fails with timed_out_error() when the deadline comes first and
// the task is cancelled. A Result task that still succeeds (or fails otherwise) while
// being cancelled reports that, so that work done is never reported as timed out.
template <class T>
Task<detail::AsResult<T>> with_timeout(std::chrono::nanoseconds d, Task<T> task);

// ---- implementation ----

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct RaceState {
  std::mutex mutex;
  size_t remaining = 0;
  std::optional<size_t> winner;
  std::optional<RaceValue<T>> value;
  std::exception_ptr failure;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<bool> finished;
  std::shared_ptr<Wakeup> done = Wakeup::make();
  std::shared_ptr<Wakeup> drained = Wakeup::make();

  // Emits cancellation to every contestant still running. Runs on the race's strand.
  void cancel_running() {
    std::vector<asio::cancellation_signal*> targets;
    {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < signals.size(); ++i)
        if (!finished[i]) targets.push_back(signals[i].get());
    }
    for (auto* signal : targets) signal->emit(asio::cancellation_type::terminal);
  }
};

template <class T>
Task<RaceValue<T>> race_contestant(Task<T> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace detail

template <class T>
Task<Result<RaceWinner<T>>> race(std::vector<Task<T>> tasks, RaceStart start, RaceLosers losers) {
  if (tasks.empty()) co_return fail("race of no tasks");
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != asio::cancellation_type::none) co_return unexpected<Error>(cancelled_error());

  auto ex = co_await asio::this_coro::executor;
  const size_t n = tasks.size();
  auto state = std::make_shared<detail::RaceState<T>>();
  state->remaining = n;
  state->finished.assign(n, false);
  for (size_t i = 0; i < n; ++i) state->signals.push_back(std::make_unique<asio::cancellation_signal>());

  const size_t first = start == RaceStart::random ? static_cast<size_t>(crypto::random_u64() % n) : 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (first + k) % n;
    const bool drop = losers == RaceLosers::dropped;
    auto on_done = [state, i, drop](std::exception_ptr e, detail::RaceValue<T> value) {
      bool won = false, last = false;
      {
        std::lock_guard lock(state->mutex);
        state->finished[i] = true;
        if (!state->winner) {
          state->winner = i;
          if (e)
            state->failure = e;
          else
            state->value.emplace(std::move(value));
          won = true;
        }
        last = --state->remaining == 0;
      }
      if (won) state->cancel_running();
      if (won && drop) state->done->wake();
      if (last) {
        state->done->wake();
        state->drained->wake();
      }
    };
    asio::co_spawn(ex, detail::race_contestant<T>(std::move(tasks[i])),
                   asio::bind_cancellation_slot(state->signals[i]->slot(), std::move(on_done)));
  }

  if (!co_await state->done->async_wait(/*cancellable=*/true)) {
    // The race itself was cancelled: stop every contestant and wait for them all,
    // unless they are dropped.
    co_await asio::this_coro::throw_if_cancelled(false);
    state->cancel_running();
    if (losers == RaceLosers::awaited) co_await state->drained->async_wait(/*cancellable=*/false);
    co_return unexpected<Error>(cancelled_error());
  }
  std::lock_guard lock(state->mutex);
  if (state->failure) {
    report_panic(state->failure);
    co_return fail(Error(detail::describe_exception(state->failure)).context("race contestant failed"));
  }
  RaceWinner<T> winner;
  winner.index = *state->winner;
  if constexpr (!std::is_void_v<T>) winner.value = std::move(*state->value);
  co_return winner;
}

template <class T>
Task<detail::AsResult<T>> with_timeout(std::chrono::nanoseconds d, Task<T> task) {
  static_assert(!std::is_void_v<T>, "with_timeout needs a task with a value; use Task<Result<>>");
  using Out = detail::AsResult<T>;
  auto finished = std::make_shared<std::optional<T>>();
  auto wrap = [](Task<T> inner, std::shared_ptr<std::optional<T>> finished) -> Task<int> {
    finished->emplace(co_await std::move(inner));
    co_return 0;
  };
  auto timer = [](std::chrono::nanoseconds d) -> Task<int> {
    (void)co_await sleep_for(d);
    co_return 1;
  };
  auto winner = co_await race(wrap(std::move(task), finished), timer(d));
  if (!winner) co_return unexpected<Error>(std::move(winner).error());
  if (!*finished) co_return unexpected<Error>(timed_out_error());
  if constexpr (detail::IsResult<T>::value) {
    if (winner->index != 0 && !**finished && is_cancelled((*finished)->error()))
      co_return unexpected<Error>(timed_out_error());
  } else {
    if (winner->index != 0) co_return unexpected<Error>(timed_out_error());
  }
  co_return Out(std::move(**finished));
}

}  // namespace kest::async
