/*
 * Computes retry waits without keeping state: a loop feeds its last delay to backoff() for the
 * next one and passes a delay through jitter() for the time to sleep. jitter() only draws the
 * random number; the arithmetic sits in jitter_with(), which gives the same result for the same
 * draw.
 */
#include "retry/retry.h"

#include <cmath>
#include <cstdint>

#include "base/crypto/random.h"

namespace ksfs_mount::retry {

namespace {
constexpr std::chrono::nanoseconds kBackoffCap = std::chrono::seconds(30);
}

std::chrono::nanoseconds backoff(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // Compared before doubling so that no delay overflows.
  if (delay > kBackoffCap / 2) return kBackoffCap;
  return delay * 2;
}

std::chrono::nanoseconds jitter_with(std::chrono::nanoseconds delay, uint64_t r) {
  if (delay <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // Integer division rounds down: 3 ns gives half = 1 and a limit of 1 below, so the result is 1
  // or 2.
  const std::chrono::nanoseconds half = delay / 2;
  const double u = static_cast<double>(r) / 18446744073709551616.0;  // 2^64
  const double half_seconds = std::chrono::duration<double>(half).count();
  auto extra = std::chrono::nanoseconds(static_cast<int64_t>(std::floor(half_seconds * u * 1e9)));
  // Double rounding may reach the half delay itself; the result stays below `delay`.
  const std::chrono::nanoseconds limit = delay - half - std::chrono::nanoseconds(1);
  if (extra > limit) extra = limit;
  if (extra < std::chrono::nanoseconds::zero()) extra = std::chrono::nanoseconds::zero();
  return half + extra;
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay) {
  const auto bytes = kest::crypto::random_bytes(16);
  uint64_t r = 0;
  // Builds the number from bytes[7] down to bytes[0], which ends up lowest.
  for (int i = 7; i >= 0; --i) r = (r << 8) | bytes[i];
  return jitter_with(delay, r);
}

}  // namespace ksfs_mount::retry
