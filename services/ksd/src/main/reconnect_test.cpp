/*
 * Checks the arithmetic of the back-off and the text of the line logged when a connection ends.
 * The random fraction and the connection's length are passed in as plain numbers, so the waits can
 * be compared exactly without a clock. The delay of recovery_delay is random, so it is tested by
 * its bounds.
 */
#include "main/reconnect.h"

#include <gtest/gtest.h>

#include "main/connection.h"

namespace ksd {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Code = grpc::StatusCode;

compute::GatewayStatus ended(Code code, compute::Metadata metadata = {}) { return {code, "m", std::move(metadata)}; }

TEST(Backoff, GrowsToTwentyAndBackToOneAfterALongConnection) {
  Backoff b;
  // Waits are V/2 × (1 + f): with f = 0 exactly V/2.
  const double expected[] = {0.5, 1, 2, 4, 8, 10, 10};
  // The value runs 1, 2, 4, 8, 16, 20, 20, and each wait is half of it.
  for (double wait : expected)
    EXPECT_EQ(b.after(ended(Code::UNAVAILABLE), false, seconds(1), 0), std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(wait)));
  // 59 seconds is too short for a reset, so the value is still 20: 10 * 1.999 = 19.99 seconds.
  EXPECT_EQ(b.after(ended(Code::UNAVAILABLE), true, seconds(59), 0.999), nanoseconds(milliseconds(19990)));
  // Past 60 seconds the value restarts at 1, giving 0.5 * 1.5 = 0.75 seconds, and then doubles to
  // 2.
  EXPECT_EQ(b.after(ended(Code::UNAVAILABLE), true, seconds(61), 0.5), milliseconds(750)) << "fresh after 61 s";
  EXPECT_EQ(b.value(), 2u);
}

TEST(Backoff, RefusalsBeforeAWelcomeRaiseTheCap) {
  Backoff refused;
  for (int i = 0; i < 8; ++i) (void)refused.after(ended(Code::UNAUTHENTICATED), false, seconds(1), 0);
  // Eight doublings from 1 give 256, far past the ordinary cap of 20. The next doubling would give
  // 512 and is cut to 300.
  EXPECT_EQ(refused.value(), 256u);
  EXPECT_TRUE(refused.refused());
  EXPECT_EQ(refused.after(ended(Code::UNAUTHENTICATED), false, seconds(1), 0), seconds(128));
  EXPECT_EQ(refused.value(), 300u);
  EXPECT_EQ(refused.after(ended(Code::FAILED_PRECONDITION), false, seconds(1), 0), seconds(150));

  Backoff after_welcome;
  for (int i = 0; i < 8; ++i) (void)after_welcome.after(ended(Code::FAILED_PRECONDITION), true, seconds(1), 0);
  EXPECT_EQ(after_welcome.value(), 20u) << "a precondition failure after a welcome keeps the cap of 20";
}

// Three ends bring the value to 8 before each case. An obeyed hint leaves it there, with "0"
// raised to 1 second and "900" lowered to 600. An ignored one falls back to 8 / 2 = 4 seconds and
// doubles the value to 16.
TEST(Backoff, RetryAfterIsObeyedExactlyAndLeavesTheValue) {
  struct Case {
    Code code;
    std::string text;
    nanoseconds wait;
    uint32_t value_after;
  };
  const Case cases[] = {
      {Code::UNAVAILABLE, "7", seconds(7), 8},          {Code::UNAVAILABLE, "0", seconds(1), 8},
      {Code::UNAVAILABLE, "900", seconds(600), 8},      {Code::UNAVAILABLE, "5s", milliseconds(4000), 16},
      {Code::RESOURCE_EXHAUSTED, "7", milliseconds(4000), 16},
  };
  for (const auto& c : cases) {
    Backoff b;
    for (int i = 0; i < 3; ++i) (void)b.after(ended(Code::UNAVAILABLE), false, seconds(1), 0);
    ASSERT_EQ(b.value(), 8u);
    EXPECT_EQ(b.after(ended(c.code, {{"retry-after", c.text}}), false, seconds(1), 0), c.wait) << c.text;
    EXPECT_EQ(b.value(), c.value_after) << c.text;
  }
}

TEST(RecoveryDelay, LiesInTheLastTenthOfTheInterval) {
  for (int i = 0; i < 200; ++i) {
    for (uint32_t n : {1u, 20u, 300u}) {
      const auto d = recovery_delay(n);
      EXPECT_LE(d, seconds(n));
      // n * 900 milliseconds is nine tenths of n seconds.
      EXPECT_GE(d, milliseconds(n * 900));
    }
  }
}

TEST(EndedLine, CodeErrorCodeAndMessage) {
  EXPECT_EQ(ended_line({Code::UNAUTHENTICATED, "bad credential", {{"x-kest-error-code", "NODE_REVOKED"}}}),
            "Node connection ended: Unauthenticated NODE_REVOKED: bad credential; reconnecting");
  // Without an error code its place stays empty, which leaves the space before the colon.
  EXPECT_EQ(ended_line({Code::UNAVAILABLE, "gateway closed connection", {}}),
            "Node connection ended: Unavailable : gateway closed connection; reconnecting");
  // A code with bytes outside ASCII is dropped whole, not shortened.
  EXPECT_EQ(ended_line({Code::FAILED_PRECONDITION, "x", {{"x-kest-error-code", "caf\xc3\xa9"}}}),
            "Node connection ended: FailedPrecondition : x; reconnecting");
  EXPECT_EQ(camel_code_name(Code::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(camel_code_name(Code::OK), "Ok");
}

}  // namespace
}  // namespace ksd
