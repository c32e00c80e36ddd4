/*
 * Covers the parser with a table of texts, then the metadata reader around it, where the code, the
 * key and the bytes of the value each decide whether there is a wait at all.
 */
#include "remote/retry_after.h"

#include <gtest/gtest.h>

namespace ksfs_mount::remote {
namespace {

using std::chrono::seconds;

TEST(RetryAfter, ReadsTheTextsOfTheRule) {
  struct Case {
    std::string text;
    std::optional<seconds> wait;
  };
  // 18446744073709551615 is the largest 64-bit number, so it parses and is then capped to 600 s,
  // while the longer row of nines overflows and gives none. "007" shows that leading zeros are
  // allowed.
  const Case cases[] = {
      {"7", seconds(7)},         {" 7\t", seconds(7)},      {"+7", seconds(7)},     {"0", seconds(1)},
      {"600", seconds(600)},     {"601", seconds(600)},     {"900", seconds(600)},  {"007", seconds(7)},
      {"99999999999999999999999", std::nullopt},             {"18446744073709551615", seconds(600)},
      {"", std::nullopt},        {"  ", std::nullopt},      {"+", std::nullopt},    {"-1", std::nullopt},
      {"-", std::nullopt},       {"5s", std::nullopt},      {"1.5", std::nullopt},  {"++1", std::nullopt},
      {"1 2", std::nullopt},     {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.text), c.wait) << "text \"" << c.text << "\"";
}

TEST(RetryAfter, OnlyUnavailableWithAsciiMetadataHasOne) {
  // The same good value is used under three codes, so only the code can explain the differing
  // results.
  const std::multimap<std::string, std::string> seven{{"retry-after", "7"}};
  EXPECT_EQ(retry_after(grpc::StatusCode::UNAVAILABLE, seven), seconds(7));
  EXPECT_EQ(retry_after(grpc::StatusCode::RESOURCE_EXHAUSTED, seven), std::nullopt);
  EXPECT_EQ(retry_after(grpc::StatusCode::UNAUTHENTICATED, seven), std::nullopt);
  EXPECT_EQ(retry_after(grpc::StatusCode::UNAVAILABLE, {}), std::nullopt);
  EXPECT_EQ(retry_after(grpc::StatusCode::UNAVAILABLE, {{"retry-after", "7\xc2\xa0"}}), std::nullopt);
  EXPECT_EQ(retry_after(grpc::StatusCode::UNAVAILABLE, {{"x-other", "7"}}), std::nullopt);
}

}  // namespace
}  // namespace ksfs_mount::remote
