/*
 * Checks the JSON form of the drive records from both sides: tables of texts that must or must not
 * decode, and full values whose output is compared character by character and then read back. The
 * tables fix which keys are required, which types and ranges are accepted and which words count as
 * answers. The last test covers the decoding of the hexadecimal identity, which involves no JSON.
 */
#include "drive_records.h"

#include <gtest/gtest.h>

namespace kest_drive {
namespace {

using kest::json::Json;

// Unwraps without a check, so it is meant only for texts that are valid JSON; a case that must
// fail has to fail in from_json().
Json parsed(std::string_view text) { return *kest::json::parse(text); }

TEST(DriveRecords, AStatusNeedsItsThreeKeysAndReadsTheRestWhenPresent) {
  // The accepted texts show that null and an unknown key do no harm. The refused ones drop each
  // required key in turn, then try a negative and a fractional count, a date that is text or out
  // of range, a hold without its other keys, and an object where a list belongs.
  const std::pair<std::string, bool> cases[] = {
      {R"({"updated":0,"pending":0,"failing":false})", true},
      {R"({"updated":1.5,"pending":2,"failing":true,"ended":null,"surprise":[1]})", true},
      {R"({"pending":0,"failing":false})", false},
      {R"({"updated":0,"failing":false})", false},
      {R"({"updated":0,"pending":0})", false},
      {R"({"updated":0,"pending":-1,"failing":false})", false},
      {R"({"updated":0,"pending":1.5,"failing":false})", false},
      {R"({"updated":"now","pending":0,"failing":false})", false},
      {R"({"updated":1e300,"pending":0,"failing":false})", false},
      {R"({"updated":0,"pending":0,"failing":false,"holds":[{"id":1}]})", false},
      {R"({"updated":0,"pending":0,"failing":false,"recoveryFiles":{}})", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(DriveMountStatus::from_json(parsed(text)).has_value(), ok) << text;
  // 0 is the first instant of 2001, not of 1970.
  auto s = *DriveMountStatus::from_json(parsed(R"({"updated":0,"pending":0,"failing":false})"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(s.updated.time_since_epoch()).count(), 978'307'200);
  EXPECT_FALSE(s.holds);
  EXPECT_FALSE(s.ended);
}

TEST(DriveRecords, AFullStatusWritesItsKeysInOrderAndReadsBackTheSame) {
  DriveMountStatus s;
  // A quarter second is exact in binary, so the number survives the trip through clock ticks and
  // prints with the same digits.
  s.updated = date_from_seconds(789'012'345.25);
  s.pending = 3;
  s.failing = true;
  s.refused = 1;
  s.refusal = "too large";
  s.held = 4;
  s.held_changes = 2;
  s.holds = std::vector<DriveDeleteHold>{{-7, "repo-1", 4, 4096, "held"}};
  s.recovery = 1;
  // Has a negative time and no detail: the expected text keeps the sign and has no "detail" key.
  s.recovery_files = std::vector<DriveKeptFile>{{9, "unsaved_writes", "a/b.txt", 12, -1'500'000'000, std::nullopt}};
  s.quota_held = true;
  std::string text = *kest::json::dump(s.to_json());
  // The members left unset, such as ended and rules, must not show up in the text, not even as
  // null.
  EXPECT_EQ(text,
            R"({"updated":789012345.25,"pending":3,"failing":true,"refused":1,"refusal":"too large","held":4,)"
            R"("heldChanges":2,"holds":[{"id":-7,"repository":"repo-1","files":4,"bytes":4096,"state":"held"}],)"
            R"("recovery":1,"recoveryFiles":[{"id":9,"kind":"unsaved_writes","path":"a/b.txt","length":12,)"
            R"("keptNs":-1500000000}],"quotaHeld":true})");
  auto back = DriveMountStatus::from_json(parsed(text));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, s);
}

TEST(DriveRecords, DecisionsReadOnlyTheirWords) {
  // Wrong words include one with a capital letter, since matching respects case. "decisions" must
  // be there and not be null, though it may be empty.
  const std::pair<std::string, bool> cases[] = {
      {R"({"decisions":[]})", true},
      {R"({"decisions":[{"hold":1,"repository":"r","answer":"delete"}],"kept":[]})", true},
      {R"({"decisions":[{"hold":1,"repository":"r","answer":"restore"}],"kept":[{"file":2,"keptNs":5,"action":"remove"}]})", true},
      {R"({"decisions":[{"hold":1,"repository":"r","answer":"keep"}]})", false},
      {R"({"decisions":[{"hold":1,"repository":"r","answer":"Delete"}]})", false},
      {R"({"decisions":[],"kept":[{"file":2,"keptNs":5,"action":"keep"}]})", false},
      {R"({"kept":[]})", false},
      {R"({"decisions":null})", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(DriveDeleteDecisions::from_json(parsed(text)).has_value(), ok) << text;
  // A missing "kept" and an empty one have to stay distinguishable after reading.
  auto without = *DriveDeleteDecisions::from_json(parsed(R"({"decisions":[]})"));
  EXPECT_FALSE(without.kept);
  auto empty = *DriveDeleteDecisions::from_json(parsed(R"({"decisions":[],"kept":[]})"));
  ASSERT_TRUE(empty.kept);
  EXPECT_TRUE(empty.kept->empty());
  // The kept decision names only its file and time; its action comes from the member's default and
  // is written as "remove".
  DriveDeleteDecisions d{{{5, "repo", DriveDeleteDecision::Answer::delete_files}}, std::vector<DriveKeptDecision>{{2, 9}}};
  EXPECT_EQ(*kest::json::dump(d.to_json()),
            R"({"decisions":[{"hold":5,"repository":"repo","answer":"delete"}],"kept":[{"file":2,"keptNs":9,"action":"remove"}]})");
  EXPECT_EQ(*DriveDeleteDecisions::from_json(d.to_json()), d);
}

TEST(DriveRecords, ARemovalNeedsOnlyItsFiveCounts) {
  auto bare = DriveRemoval::from_json(
      parsed(R"({"status":66,"changes":3,"bytes":10,"recoveryFiles":0,"recoveryBytes":0})"));
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_EQ(bare->status, 66);
  EXPECT_FALSE(bare->kept_files || bare->size || bare->mounted || bare->example || bare->kept_by || bare->kept_identity);
  EXPECT_FALSE(DriveRemoval::from_json(parsed(R"({"status":0,"changes":0,"bytes":0,"recoveryFiles":0})")));
  // 4294967296 is 2 to the power 32. It does not fit the 32-bit status, and cutting it to 32 bits
  // would give 0, the value for success.
  EXPECT_FALSE(DriveRemoval::from_json(
      parsed(R"({"status":4294967296,"changes":0,"bytes":0,"recoveryFiles":0,"recoveryBytes":0})")));
  // Sets some of the optional members and leaves others, such as kept_bytes and size, absent, so
  // the text shows both that the order holds and that gaps are skipped.
  DriveRemoval full = *bare;
  full.kept_files = 2;
  full.mounted = false;
  full.kept_by = std::map<std::string, uint64_t>{{"raw", 2}};
  full.kept_identity = std::string(64, 'a');
  EXPECT_EQ(*kest::json::dump(full.to_json()),
            R"({"status":66,"changes":3,"bytes":10,"recoveryFiles":0,"recoveryBytes":0,"keptFiles":2,)"
            R"("mounted":false,"keptBy":{"raw":2},"keptIdentity":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(*DriveRemoval::from_json(full.to_json()), full);
  EXPECT_FALSE(DriveRemoval::from_json(parsed(
      R"({"status":0,"changes":0,"bytes":0,"recoveryFiles":0,"recoveryBytes":0,"keptBy":{"raw":-1}})")));
}

TEST(DriveRecords, AKeptIdentityIsSixtyFourHexadecimalDigits) {
  std::string lower;
  // Each step adds one digit counting up and one counting down: "0f", "1e", "2d" and so on to
  // "f0", then the same sixteen pairs again. Every digit thus appears in both the high and the low
  // place.
  for (int i = 0; i < 32; ++i) lower += "0123456789abcdef"[i % 16] + std::string(1, "fedcba9876543210"[i % 16]);
  auto bytes = kept_identity(lower);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x0f);
  EXPECT_EQ((*bytes)[1], 0x1e);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(kept_identity(upper), bytes);
  // The accented letter takes two bytes, so this text is 64 bytes long and passes the length
  // check; only the digit check can refuse it.
  std::string accented = lower.substr(0, 62) + "\xc3\xa9";
  // One digit too few, one too many, a letter just past "f", and the accented text.
  for (const std::string& bad : {lower.substr(0, 63), lower + "0", lower.substr(0, 63) + "g", accented})
    EXPECT_FALSE(kept_identity(bad)) << bad;
}

}  // namespace
}  // namespace kest_drive
