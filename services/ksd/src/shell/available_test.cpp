/*
 * Checks the jail probe both ways: it must succeed where Landlock ABI 6 or later is present, and
 * report false when a variable marks Landlock unavailable.
 */
#include "shell/available.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sandbox/landlock.h"
#include "platform/sandbox/launcher.h"

namespace ksd::shell {
namespace {

TEST(AvailableTest, JailWorksWhereLandlockDoes) {
  if (kest::platform::sandbox::kernel_abi() < 6) GTEST_SKIP() << "Landlock ABI too old here";
  EXPECT_TRUE(available());
}

TEST(AvailableTest, WithoutLandlockTheJailIsUnavailable) {
  ::setenv(kest::platform::sandbox::probe_variable, "unavailable", 1);
  EXPECT_FALSE(available());
}

}  // namespace
}  // namespace ksd::shell
