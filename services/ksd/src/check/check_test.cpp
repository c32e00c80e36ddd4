/*
 * Pins the exact text of the report line and of the usage error, without running a command.
 */
#include "check/check.h"

#include <gtest/gtest.h>

namespace ksd::check {
namespace {

TEST(CheckTest, ReportLineHasTheKeysInOrder) {
  EXPECT_EQ(report_line(true, false),
            "{\"jail\":true,\"plain\":false,\"plain_error\":\"PLAIN_LINUX_ONLY\"}\n");
  EXPECT_EQ(report_line(false, false),
            "{\"jail\":false,\"plain\":false,\"plain_error\":\"PLAIN_LINUX_ONLY\"}\n");
  EXPECT_EQ(report_line(true, true),
            "{\"jail\":true,\"cuda\":false,\"plain\":false,\"plain_error\":\"PLAIN_LINUX_ONLY\"}\n");
}

// A lone "--", a command without "--" and an unknown option all fail the first check in run,
// before the proxy or a temporary directory is set up.
TEST(CheckTest, OtherWordsAreAUsageError) {
  for (const auto& words : {std::vector<std::string>{"--"}, std::vector<std::string>{"ls"},
                            std::vector<std::string>{"-x", "ls"}}) {
    auto result = run(words);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), usage);
  }
}

}  // namespace
}  // namespace ksd::check
