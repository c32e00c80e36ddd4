// Retry delays of the engine's loops: a doubling back-off capped at 30 s and a jitter
// that spreads a delay uniformly over [d/2, d). Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace ksfs_mount::retry {

// The next delay of a doubling back-off: twice `delay`, at most 30 s.
std::chrono::nanoseconds backoff(std::chrono::nanoseconds delay);

// A fresh random delay in [delay/2, delay); zero for zero.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay);

// `jitter` with the random draw given: `r` read as the fraction r / 2^64.
std::chrono::nanoseconds jitter_with(std::chrono::nanoseconds delay, uint64_t r);

}  // namespace ksfs_mount::retry
