/*
 * Checks the conversions against tables of words and expected values, with the edge cases of
 * UTF-8, of the 64-bit range and of empty list pieces.
 */
#include "main/words.h"

#include <gtest/gtest.h>

namespace ksd::words {
namespace {

// The literals with "b" after an escape are split because b is a hex digit and would be read into
// the escape.
TEST(KsdWords, LossyReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte invalid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    // A word is strict exactly when lossy() leaves it unchanged.
    EXPECT_EQ(strict(c.in).has_value(), c.in == c.out) << c.in;
  }
}

// The two longest numbers are the largest uint64_t and that plus one, on either side of the
// overflow test.
TEST(KsdWords, UnsignedTakesOnePlusAndDigitsOnly) {
  struct Case {
    std::string in;
    std::optional<uint64_t> out;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"12x", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unsigned_number(c.in), c.out) << c.in;
}

TEST(KsdWords, ListsKeepEmptyPieces) {
  EXPECT_EQ(*host_list("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  // An empty word is one empty host, not an empty list.
  EXPECT_EQ(*host_list(""), (std::vector<std::string>{""}));
  EXPECT_FALSE(host_list("a,\xFF").has_value());
  EXPECT_EQ(path_list("/a::/b"), (std::vector<std::filesystem::path>{"/a", "", "/b"}));
}

}  // namespace
}  // namespace ksd::words
