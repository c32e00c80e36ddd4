/*
 * Exercises errors as callers use them: three small functions pass a failure upwards through TRY
 * and TRY_CONTEXT, and the tests compare the resulting text, code and errno.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = TRY_CONTEXT("doubling", parse_positive(v));
  return x * 2;
}

// Drops the int but still returns the error, showing that TRY works across Result types.
Result<void> check(int v) {
  TRY(doubled(v));
  return {};
}

TEST(Error, TryPassesValuesAndReturnsErrors) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "doubling: not positive");
  EXPECT_TRUE(check(1));
  EXPECT_FALSE(check(0));
}

// The rows cover no cause, one cause and several, and a line break in a cause, whose second line
// must align with the first.
TEST(Error, ReportShapes) {
  struct Case {
    Error error;
    const char* report;
  } cases[] = {
      {Error("plain"), "plain"},
      {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {Error("deep\nsecond").context("mid").context("top"),
       "top\n\nCaused by:\n    0: mid\n    1: deep\n       second"},
      {Error("a\nb").context("top"), "top\n\nCaused by:\n    a\n    b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

// The code is set before wrapping, so this shows that context carries it along.
TEST(Error, ContextKeepsCodeAndErrno) {
  auto e = Error::from_errno("open x", ENOENT).set_code("MISSING").context("loading");
  EXPECT_EQ(e.code(), "MISSING");
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_EQ(e.chain(), "loading: open x: No such file or directory");
  EXPECT_EQ(e.without_causes().chain(), "loading");
}

// The counter proves that the message is not built for a success and is built once for a failure.
TEST(Error, LazyContextRunsOnlyOnFailure) {
  int calls = 0;
  auto ok = with_context(Result<int>(3), [&] { ++calls; return std::string("x"); });
  EXPECT_EQ(calls, 0);
  auto bad = with_context(Result<int>(fail("e")), [&] { ++calls; return std::string("x"); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bad.error().chain(), "x: e");
}

}  // namespace
}  // namespace kest
