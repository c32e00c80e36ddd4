// Clock: the time source every timer reads. RealClock is the system's; FakeClock is
// advanced by tests so that long waits run in microseconds. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <condition_variable>

#include "base/async/task.h"

namespace kest::async {

namespace detail {
class Wakeup;
}

class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual steady_time now() const = 0;
  virtual system_time system_now() const = 0;
  // Waits until `deadline`; fails with cancelled_error() when the task is cancelled.
  virtual Task<Result<>> sleep_until(steady_time deadline) = 0;
};

class RealClock final : public Clock {
 public:
  steady_time now() const override;
  system_time system_now() const override;
  Task<Result<>> sleep_until(steady_time deadline) override;
};

// The process-wide real clock.
Clock& real_clock();

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed steady time and at `system_start` on the system clock.
  explicit FakeClock(system_time system_start = system_time(std::chrono::seconds(1'700'000'000)));

  steady_time now() const override;
  system_time system_now() const override;
  Task<Result<>> sleep_until(steady_time deadline) override;

  // Moves time forward by `d` and wakes every sleeper that is due, earliest first.
  void advance(std::chrono::nanoseconds d);
  // The number of tasks sleeping on this clock now.
  size_t sleepers() const;
  // The times the sleeping tasks wait for, earliest first: a test tells a wait it is
  // about from a call's time limit that sleeps beside it.
  std::vector<steady_time> deadlines() const;
  // Blocks the calling (test) thread until at least `count` tasks sleep on this clock
  // or `real_timeout` passes on the real clock; returns whether they did.
  bool wait_for_sleepers(size_t count, std::chrono::milliseconds real_timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::nanoseconds offset_{0};
  steady_time steady_start_;
  system_time system_start_;
  uint64_t next_id_ = 0;
  std::map<std::pair<steady_time, uint64_t>, std::shared_ptr<detail::Wakeup>> sleepers_;
};

}  // namespace kest::async
