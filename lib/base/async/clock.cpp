/*
 * Gives tasks a time source that is either the system's clocks or an offset moved by hand. On the
 * fake clock a sleeping task parks a wakeup in a map ordered by deadline; advance() moves the
 * offset, takes out the entries now due and wakes them. One mutex guards the offset and the map,
 * and the condition variable signals changes to the map so that wait_for_sleepers() can count
 * again.
 */
#include "base/async/clock.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "base/async/wakeup.h"

namespace kest::async {

Clock::steady_time RealClock::now() const { return std::chrono::steady_clock::now(); }
Clock::system_time RealClock::system_now() const { return std::chrono::system_clock::now(); }

Task<Result<>> RealClock::sleep_until(steady_time deadline) {
  auto state = co_await asio::this_coro::cancellation_state;
  // A cancellation delivered before this call would not reach a timer started after it, so it is
  // looked for first.
  if (state.cancelled() != asio::cancellation_type::none) co_return unexpected<Error>(cancelled_error());
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected<Error>(cancelled_error());
  co_return Result<>{};
}

Clock& real_clock() {
  // Never destroyed: a thread still running while the process exits may read it.
  static RealClock* clock = new RealClock;
  return *clock;
}

FakeClock::FakeClock(system_time system_start)
    : steady_start_(steady_time(std::chrono::hours(24))), system_start_(system_start) {}

Clock::steady_time FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_start_ + offset_;
}

Clock::system_time FakeClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_start_ + std::chrono::duration_cast<system_time::duration>(offset_);
}

Task<Result<>> FakeClock::sleep_until(steady_time deadline) {
  auto wakeup = detail::Wakeup::make();
  std::pair<steady_time, uint64_t> key;
  {
    std::lock_guard lock(mutex_);
    // A deadline equal to the current time counts as reached, as in advance(), and is never
    // registered.
    if (deadline <= steady_start_ + offset_) co_return Result<>{};
    // The id keeps sleepers with the same deadline apart in the map and orders them by arrival.
    key = {deadline, next_id_++};
    sleepers_.emplace(key, wakeup);
  }
  changed_.notify_all();
  bool woken = co_await wakeup->wait();
  if (!woken) {
    {
      std::lock_guard lock(mutex_);
      // Does nothing when advance() has already taken the entry out.
      sleepers_.erase(key);
    }
    changed_.notify_all();
    co_return unexpected<Error>(cancelled_error());
  }
  co_return Result<>{};
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<detail::Wakeup>> due;
  {
    std::lock_guard lock(mutex_);
    offset_ += d;
    const auto now = steady_start_ + offset_;
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= now) {
      due.push_back(std::move(sleepers_.begin()->second));
      sleepers_.erase(sleepers_.begin());
    }
  }
  changed_.notify_all();
  // Wakes only after the mutex is released, so nothing that wake() runs can find it held by this
  // thread.
  for (auto& w : due) w->wake();
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::vector<Clock::steady_time> FakeClock::deadlines() const {
  std::lock_guard lock(mutex_);
  std::vector<steady_time> out;
  for (const auto& [key, wakeup] : sleepers_) out.push_back(key.first);
  return out;
}

bool FakeClock::wait_for_sleepers(size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return sleepers_.size() >= count; });
}

}  // namespace kest::async
