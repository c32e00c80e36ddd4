/*
 * Turns a sleep into a deadline on whichever clock applies to the calling thread.
 */
#include "base/async/timer.h"

#include "base/async/runtime.h"

namespace kest::async {

Clock& current_clock() {
  if (auto* runtime = Runtime::current()) return runtime->clock();
  return real_clock();
}

Task<Result<>> sleep_for(std::chrono::nanoseconds d) {
  // Tasks start lazily, so the delay counts from the first run, not from the call.
  Clock& clock = current_clock();
  co_return co_await clock.sleep_until(clock.now() + d);
}

Task<Result<>> sleep_until(Clock::steady_time deadline) { co_return co_await current_clock().sleep_until(deadline); }

}  // namespace kest::async
