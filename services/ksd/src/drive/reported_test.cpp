// The follow child's lines read into their records: defaults, nulls where allowed,
// ranges, unknown keys skipped at every level, and whole lines refused.
#include "drive/reported.h"

#include <gtest/gtest.h>

namespace ksd::drive {
namespace {

// The three keys a status must have. The quarter second is exact in a double, so the test can
// compare it with ==.
const std::string kMin = "\"updated\":1700000000.25,\"pending\":0,\"failing\":false";

// `status` is spliced between the inner braces and `rest` after them, so a non-empty `rest` has to
// bring its own leading comma.
std::string line(const std::string& status, const std::string& rest = "") {
  return "{\"id\":\"v1\",\"status\":{" + status + "}" + rest + "}";
}

TEST(FollowLines, ReadAsTheHostToolWritesThem) {
  auto only_id = FollowLine::parse("{\"id\":\"v1\"}");
  ASSERT_TRUE(only_id);
  EXPECT_EQ(only_id->id, "v1");
  EXPECT_FALSE(only_id->status);
  EXPECT_FALSE(only_id->repair_blocked);
  EXPECT_FALSE(only_id->stopping);

  // A null status reads like an absent one, and the line's own flags are still taken.
  auto null_status = FollowLine::parse("{\"id\":\"v1\",\"status\":null,\"repairBlocked\":true,\"stopping\":true}");
  ASSERT_TRUE(null_status);
  EXPECT_FALSE(null_status->status);
  EXPECT_TRUE(null_status->stopping);

  auto minimal = FollowLine::parse(line(kMin));
  ASSERT_TRUE(minimal);
  ASSERT_TRUE(minimal->status);
  // The designated initializer leaves the other fields at their defaults, so this one comparison
  // checks the default of each key that kMin omits.
  EXPECT_EQ(*minimal->status, (Reported{.updated = 1700000000.25}));

  // Unknown keys sit at three levels: "extra" in a hold, "later" in the status and "unknown" on
  // the line. The negative ids and "keptNs" show that those fields are signed, unlike the counts.
  auto full = FollowLine::parse(line(
      "\"updated\":17,\"pending\":2,\"failing\":true,\"ended\":true,\"refused\":1,\"refusal\":\"no room\","
      "\"rules\":null,\"held\":3,\"heldChanges\":4,\"holds\":[{\"id\":-5,\"repository\":\"r\",\"files\":6,"
      "\"bytes\":7,\"state\":\"held\",\"extra\":[1]}],\"recovery\":8,\"recoveryFiles\":[{\"id\":-9,\"kind\":\"file\","
      "\"path\":null,\"length\":10,\"keptNs\":-11}],\"updateRequired\":true,\"quotaHeld\":true,\"closed\":true,"
      "\"later\":{\"x\":null}",
      ",\"repairBlocked\":true,\"unknown\":1"));
  ASSERT_TRUE(full) << full.error().chain();
  // `repair_blocked` is expected inside the status although the text gives it outside, because
  // parse copies it in.
  const Reported expected{.updated = 17,
                          .pending = 2,
                          .failing = true,
                          .ended = true,
                          .refused = 1,
                          .refusal = "no room",
                          .rules = std::nullopt,
                          .held = 3,
                          .held_changes = 4,
                          .holds = {{-5, "r", 6, 7, "held"}},
                          .recovery = 8,
                          .recovery_files = {{-9, "file", std::nullopt, 10, -11, std::nullopt}},
                          .update_required = true,
                          .quota_held = true,
                          .closed = true,
                          .repair_blocked = true};
  EXPECT_EQ(*full->status, expected);
}

TEST(FollowLines, EachFaultMakesTheWholeLineUnreadable) {
  // Most entries break a readable line in one place, so a failure points to its rule. The large
  // numbers are one past the limit: 18446744073709551616 is 2^64, too big for uint64_t, and
  // 9223372036854775808 is 2^63, too big for a signed hold id.
  const std::vector<std::string> bad = {
      line("\"updated\":1,\"pending\":0"),                            // no failing
      line(kMin + ",\"refused\":null"),                               // null where none is allowed
      line(kMin + ",\"holds\":null"),
      line("\"updated\":1,\"pending\":-1,\"failing\":false"),         // negative unsigned
      line("\"updated\":1,\"pending\":1.5,\"failing\":false"),        // fraction
      line("\"updated\":1,\"pending\":1e2,\"failing\":false"),        // exponent
      line("\"updated\":1,\"pending\":18446744073709551616,\"failing\":false"),  // out of range
      line("\"updated\":\"1\",\"pending\":0,\"failing\":false"),      // wrong type
      line(kMin + ",\"pending\":1"),                                  // duplicate key
      line(kMin + ",\"recoveryFiles\":[{\"id\":1,\"kind\":\"f\",\"length\":1}]"),  // kept file without keptNs
      line(kMin + ",\"holds\":[{\"id\":1,\"repository\":\"r\",\"files\":1,\"bytes\":1}]"),  // hold without state
      line(kMin + ",\"holds\":[{\"id\":9223372036854775808,\"repository\":\"r\",\"files\":1,\"bytes\":1,\"state\":\"s\"}]"),
      "{\"status\":null}",                                            // no id
      "{\"id\":\"v1\",\"stopping\":\"yes\"}",
      "{\"id\":\"v1\"} trailing",
      "{\"id\":\"v1\"",
      "[\"v1\"]",
      "",
  };
  for (const std::string& text : bad) EXPECT_FALSE(FollowLine::parse(text)) << text;
  // The same limits from the inside: 2^64 - 1 for an unsigned count and -2^63 for a signed id
  // still read. `updated` is a plain double, so a time before the epoch is accepted.
  const std::vector<std::string> good = {
      line(kMin + ",\"refusal\":null,\"ended\":null"),
      line("\"updated\":-3,\"pending\":18446744073709551615,\"failing\":false"),
      line(kMin + ",\"holds\":[{\"id\":-9223372036854775808,\"repository\":\"r\",\"files\":1,\"bytes\":1,\"state\":\"s\"}]"),
  };
  for (const std::string& text : good) EXPECT_TRUE(FollowLine::parse(text)) << text;
}

// Both lines carry a status. Only the first sets the flag, which must then show inside the status;
// in the second it stays false.
TEST(FollowLines, TheRepairFlagIsLostWithoutAStatus) {
  auto with = FollowLine::parse(line(kMin, ",\"repairBlocked\":true"));
  ASSERT_TRUE(with && with->status);
  EXPECT_TRUE(with->status->repair_blocked);
  auto without = FollowLine::parse(line(kMin));
  ASSERT_TRUE(without && without->status);
  EXPECT_FALSE(without->status->repair_blocked);
}

}  // namespace
}  // namespace ksd::drive
