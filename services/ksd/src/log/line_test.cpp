#include "log/line.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ksd::log {
namespace {

TEST(KsdLogLine, RedactsEveryTokenAfterBearer) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"authorization: Bearer abc.def", "authorization: Bearer [redacted]"},
      {"Bearer a, Bearer b", "Bearer [redacted], Bearer [redacted]"},
      {R"({"authorization":"Bearer tok123","x":1})", R"({"authorization":"Bearer [redacted]","x":1})"},
      {"ends with Bearer ", "ends with Bearer [redacted]"},
      {"Bearer  two spaces", "Bearer [redacted] two spaces"},
      {"bearer lower", "bearer lower"},
      {"Bearer\ttab", "Bearer\ttab"},
      {"xBearer inside'quoted", "xBearer [redacted]'quoted"},
      {"Bearer tok\nnext", "Bearer [redacted]\nnext"},
      {"Bearer tok\xC2\xA0nbsp", "Bearer [redacted]\xC2\xA0nbsp"},
      {"Bearer tok\xE3\x80\x80ideographic", "Bearer [redacted]\xE3\x80\x80ideographic"},
      {"Bearer tok\xE2\x80\xA8sep", "Bearer [redacted]\xE2\x80\xA8sep"},
      {"Bearer t\xC3\xA9s\xE2\x80\x8Bzwsp", "Bearer [redacted]"},  // U+200B is not white space
      {"no credential", "no credential"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST(KsdLogLine, TimeIsUtcWithMillisecondsCut) {
  using namespace std::chrono;
  system_clock::time_point t{milliseconds(1772355907042) + microseconds(999)};
  EXPECT_EQ(timestamp(t), "2026-03-01T09:05:07.042Z");
  EXPECT_EQ(timestamp(system_clock::time_point{} - seconds(5)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(KsdLogLine, LineHasPrefixRedactedMessageAndNewline) {
  using namespace std::chrono;
  system_clock::time_point t{milliseconds(1772355907042)};
  std::string expected =
      "2026-03-01T09:05:07.042Z ksd[" + std::to_string(::getpid()) + "] token Bearer [redacted]\n";
  EXPECT_EQ(make_line(t, "token Bearer secret"), expected);
  EXPECT_TRUE(make_line(t, "ends\n").ends_with("ends\n\n"));
}

}  // namespace
}  // namespace ksd::log
