// Timers on the current runtime's clock (the real clock outside a runtime), and a
// deadline for any task.
#pragma once

#include <chrono>

#include "base/async/clock.h"
#include "base/async/task.h"

namespace kest::async {

// The clock of the runtime whose thread calls this, or the real clock.
Clock& current_clock();

Task<Result<>> sleep_for(std::chrono::nanoseconds d);
Task<Result<>> sleep_until(Clock::steady_time deadline);

}  // namespace kest::async
