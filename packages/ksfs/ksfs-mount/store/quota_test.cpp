// The quota hold and the access refusals on a real store, across reopening, read back
// with sqlite3.
#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;
using namespace std::chrono_literals;

// Converts as the store does, so an expected time can be compared with the raw column text.
int64_t ns_of(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The clock moves 60 seconds between the refusals, so a start time taken from the second one would
// show in both the row and the published value.
TEST(Quota, ARepeatedRefusalKeepsTheFirstTimeAndTakesTheNewestWords) {
  Drive d;
  EXPECT_EQ(d.store->quota_hold(), std::nullopt);
  const auto first = d.clock.system_now();
  ASSERT_TRUE(d.store->hold_for_quota("STORAGE_REFUSED: full", 4));
  // Later counts are checked relative to this one, so the test does not depend on where counting
  // starts.
  const uint64_t after_first = d.store->quota_refusals();
  d.clock.advance(60s);
  ASSERT_TRUE(d.store->hold_for_quota("STORAGE_REFUSED: still full", 9));
  EXPECT_EQ(d.store->quota_refusals(), after_first + 1);
  EXPECT_EQ(d.state("SELECT id, detail, since_ns, seq, refusal FROM quota_hold;"),
            "1|STORAGE_REFUSED: still full|" + std::to_string(ns_of(first)) + "|9|" +
                std::to_string(after_first + 1) + "\n");
  EXPECT_EQ(d.store->quota_hold(), (QuotaHold{"STORAGE_REFUSED: still full", first, 9, after_first + 1}));

  ASSERT_TRUE(d.store->release_quota());
  EXPECT_EQ(d.store->quota_hold(), std::nullopt);
  EXPECT_EQ(d.state("SELECT count(*) FROM quota_hold;"), "0\n");
}

TEST(Quota, AFailedWriteLeavesThePublishedValue) {
  Drive d;
  ASSERT_TRUE(d.store->hold_for_quota("first", 1));
  // The first hold has already inserted the row, so the second takes the upsert's update branch,
  // and this trigger aborts it.
  ASSERT_EQ(d.state("CREATE TRIGGER refuse BEFORE UPDATE ON quota_hold BEGIN SELECT RAISE(ABORT, 'no'); END;"),
            "");
  EXPECT_FALSE(d.store->hold_for_quota("second", 2));
  // The channel still shows the first hold because it is set only after a successful write.
  EXPECT_EQ(d.store->quota_hold()->detail, "first");
  EXPECT_EQ(d.store->quota_refusals(), 2u);  // the count rose all the same
}

TEST(Quota, ReleasingWithoutAHoldRunsNoStatement) {
  Drive d;
  // A row the store never published stays: release touched nothing.
  ASSERT_EQ(d.state("INSERT INTO quota_hold VALUES (1, 'x', 0, 1, 1);"), "");
  ASSERT_TRUE(d.store->release_quota());
  EXPECT_EQ(d.state("SELECT count(*) FROM quota_hold;"), "1\n");
}

// Runs the same refusals with and without pending work, so the one difference between the cases is
// the intent that the create leaves behind.
TEST(Quota, ReopeningKeepsTheHoldOnlyWhilePendingWorkRemains) {
  struct Case {
    const char* name;
    bool pending;
  };
  for (const Case& c : {Case{"no pending work", false}, Case{"an unsettled intent", true}}) {
    SCOPED_TRACE(c.name);
    Drive d;
    if (c.pending) ASSERT_TRUE(d.store->create(d.root, "a", Kind::file(), 0644));
    const auto since = d.clock.system_now();
    ASSERT_TRUE(d.store->hold_for_quota("STORAGE_REFUSED: full", 7));
    // The second refusal makes the stored number 2, which a count restarted by the reopening could
    // not match by chance.
    ASSERT_TRUE(d.store->hold_for_quota("STORAGE_REFUSED: full", 7));
    d.reopen();
    // The hold is not assumed to return with the reopening; restore_quota is called for it, and
    // here it also decides whether the row survives.
    ASSERT_TRUE(d.store->restore_quota());
    if (!c.pending) {
      EXPECT_EQ(d.store->quota_hold(), std::nullopt);
      EXPECT_EQ(d.state("SELECT count(*) FROM quota_hold;"), "0\n");
      continue;
    }
    EXPECT_EQ(d.store->quota_hold(), (QuotaHold{"STORAGE_REFUSED: full", since, 7, 2}));
    EXPECT_EQ(d.store->quota_refusals(), 2u);
    // A refusal after the restore continues both histories: the count goes from 2 to 3 and the
    // start time is still the one from before the reopening.
    ASSERT_TRUE(d.store->hold_for_quota("STORAGE_REFUSED: full", 8));
    EXPECT_EQ(d.store->quota_refusals(), 3u);
    EXPECT_EQ(d.state("SELECT since_ns, refusal FROM quota_hold;"), std::to_string(ns_of(since)) + "|3\n");
  }
}

TEST(Quota, ANegativeStoredTimeReadsAsTheEpoch) {
  Drive d;
  // The create leaves an intent, without which restore_quota would delete the row instead of
  // publishing it.
  ASSERT_TRUE(d.store->create(d.root, "a", Kind::file(), 0644));
  ASSERT_EQ(d.state("INSERT INTO quota_hold VALUES (1, 'x', -5, 3, 4);"), "");
  ASSERT_TRUE(d.store->restore_quota());
  // A default time_point is the epoch, the result of clamping -5 to 0, while the sequence 3 and
  // refusal 4 come through unchanged.
  EXPECT_EQ(d.store->quota_hold(), (QuotaHold{"x", std::chrono::system_clock::time_point(), 3, 4}));
}

// "z" is refused before "a", so the expected list, ordered by time, differs from an ordering by
// name.
TEST(Access, TheFirstRefusalTimeStaysAndSurvivesReopening) {
  Drive d;
  const int64_t t0 = ns_of(d.clock.system_now());
  ASSERT_TRUE(d.store->access_refused("w", "z"));
  d.clock.advance(1s);
  ASSERT_TRUE(d.store->access_refused("w", "a"));
  ASSERT_TRUE(d.store->access_refused("w", "z"));  // again: the first time stays
  // One second on the test clock is 1'000'000'000 nanoseconds; the repeated refusal of "z" leaves
  // its t0 untouched.
  const std::vector<AccessLost> lost{{"w", "z", t0}, {"w", "a", t0 + 1'000'000'000}};
  EXPECT_EQ(d.store->access_lost(), lost);
  // Refusals alone created these rows, so their acknowledged sequence is 0.
  EXPECT_EQ(d.state("SELECT repo_id, access_refused_ns, acked_seq FROM repos ORDER BY repo_id;"),
            "a|" + std::to_string(t0 + 1'000'000'000) + "|0\nz|" + std::to_string(t0) + "|0\n");

  d.reopen();
  // Unlike the quota hold, the refusals are back after reopening without a restore call in the
  // test.
  EXPECT_EQ(d.store->access_lost(), lost);
  ASSERT_TRUE(d.store->access_returned("w", "z"));
  EXPECT_EQ(d.store->access_lost(), (std::vector<AccessLost>{{"w", "a", t0 + 1'000'000'000}}));
  // The row of "z" is still there with its time set to NULL; access returning does not delete the
  // repository.
  EXPECT_EQ(d.state("SELECT repo_id, access_refused_ns IS NULL FROM repos ORDER BY repo_id;"), "a|0\nz|1\n");

  // Returning a repository that was never refused writes nothing.
  ASSERT_EQ(d.state("CREATE TRIGGER refuse BEFORE UPDATE ON repos BEGIN SELECT RAISE(ABORT, 'no'); END;"), "");
  EXPECT_TRUE(d.store->access_returned("w", "never"));
}

}  // namespace
}  // namespace ksfs_mount::store
