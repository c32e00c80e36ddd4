/*
 * Pins the back-off and the jitter to exact nanoseconds where the input decides the result, and
 * checks only range and spread where the draw is random.
 */
#include "retry/retry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace ksfs_mount::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Retry, BackoffDoublesUpToThirtySeconds) {
  struct Case {
    nanoseconds delay, next;
  };
  // 15 s is exactly half the cap and still doubles; 16 s is over it and jumps to the cap.
  // nanoseconds::max() would overflow if it were doubled before the comparison.
  const Case cases[] = {
      {milliseconds(50), milliseconds(100)},
      {milliseconds(600), milliseconds(1200)},
      {milliseconds(14900), milliseconds(29800)},
      {seconds(15), seconds(30)},
      {seconds(16), seconds(30)},
      {seconds(30), seconds(30)},
      {seconds(3600), seconds(30)},
      {nanoseconds::max(), seconds(30)},
      {nanoseconds(0), nanoseconds(0)},
      {nanoseconds(1), nanoseconds(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff(c.delay), c.next) << c.delay.count();
}

TEST(Retry, BackoffSequenceFromFiftyMilliseconds) {
  // 25600 ms is more than 15 s, so the next step is 30000 and not 51200, and it stays there.
  const int64_t expected_ms[] = {50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000};
  nanoseconds d = milliseconds(50);
  for (int64_t ms : expected_ms) {
    EXPECT_EQ(d, milliseconds(ms));
    d = backoff(d);
  }
}

TEST(Retry, JitterEndsOfTheDraw) {
  struct Case {
    nanoseconds delay;
    uint64_t r;
    nanoseconds expected;
  };
  // UINT64_MAX rounds to 2^64 as a double, so the fraction becomes 1 and the extra for 1 s is a
  // full 500 ms; the clamp takes off the last nanosecond.
  const Case cases[] = {
      {seconds(1), 0, milliseconds(500)},
      {seconds(1), uint64_t{1} << 63, milliseconds(750)},
      {seconds(1), UINT64_MAX, seconds(1) - nanoseconds(1)},
      {seconds(3), 0, milliseconds(1500)},
      {seconds(3), UINT64_MAX, seconds(3) - nanoseconds(1)},
      {nanoseconds(1), UINT64_MAX, nanoseconds(0)},
      {nanoseconds(3), UINT64_MAX, nanoseconds(2)},
      {nanoseconds(0), UINT64_MAX, nanoseconds(0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jitter_with(c.delay, c.r), c.expected) << c.delay.count() << " " << c.r;
}

TEST(Retry, JitterDrawsFreshlyWithinHalfToWhole) {
  const nanoseconds delays[] = {seconds(1), seconds(3), seconds(600), milliseconds(50)};
  for (nanoseconds d : delays) {
    std::set<int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const nanoseconds j = jitter(d);
      EXPECT_GE(j, d / 2);
      EXPECT_LT(j, d);
      seen.insert(j.count());
    }
    // Even 50 ms leaves 25 million possible values, so 200 fresh draws hardly ever repeat; 150
    // leaves ample room for chance.
    EXPECT_GT(seen.size(), 150u) << "draws repeat for " << d.count();
  }
  EXPECT_EQ(jitter(nanoseconds(1)), nanoseconds(0));
  EXPECT_EQ(jitter(nanoseconds(0)), nanoseconds(0));
}

}  // namespace
}  // namespace ksfs_mount::retry
