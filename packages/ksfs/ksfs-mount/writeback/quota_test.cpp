// Quota starvation and repository parking on the store's fake clock: which starved
// generations may go, probe and parking delays, and what feeding leaves known.
#include <gtest/gtest.h>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;
using Code = ::grpc::StatusCode;

// Exercises starvation, parking and refusal records through a Bench whose clock moves only when a
// test advances it, so waits can be checked as exact ranges. The tests feed made-up statuses into
// the writeback, then read its tables directly or query the store's database. The text after
// QUOTA_EXHAUSTED carries the needed and available bytes; an empty one stands for a refusal
// without amounts.
Status quota(const std::string& rest) {
  return remote::make_status(Code::RESOURCE_EXHAUSTED, "QUOTA_EXHAUSTED" + rest);
}

// Takes starved_mutex because the method reads the starved table without locking it.
std::set<Key> starving(Writeback& w, Starving mode = Starving::probe) {
  std::lock_guard lock(w.starved_mutex);
  return w.starving(mode);
}

nanoseconds probe_in(Writeback& w, const std::string& repo) {
  std::lock_guard lock(w.shortfalls_mutex);
  return w.shortfalls.at(repo).next_probe - w.now();
}

struct Quota : ::testing::Test {
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(b.start(true)); }
  Writeback& w() { return *b.writeback; }
  void advance(nanoseconds d) { b.drive->clock.advance(d); }
  Bench b;
};

TEST_F(Quota, KnownBytesDecideWhatMayGoAndOneProbeAtATime) {
  EXPECT_EQ(w().starve({1, 1}, 10, "r", quota(": needed=5000 available=3000: full")), 10u);
  // The result is the least sequence still starved, so it stays 10 while {1, 1} waits.
  EXPECT_EQ(w().starve({2, 1}, 11, "r", quota(": needed=2000 available=3000: full")), 10u);
  EXPECT_EQ(w().starve({3, 1}, 12, "r", quota(": needed=4000 available=3000: full")), 10u);
  // 2000 fits in 3000; the others wait for their probe.
  EXPECT_EQ(starving(w()), (std::set<Key>{{1, 1}, {3, 1}}));
  EXPECT_EQ(starving(w(), Starving::all).size(), 3u);
  EXPECT_TRUE(starving(w(), Starving::none).empty());
  // Feeding takes its need from the known bytes; too much forgets them.
  w().fed({{2, 1}});
  EXPECT_EQ(w().shortfalls.at("r").available, std::optional<uint64_t>(1000));
  w().fed({{3, 1}});
  EXPECT_EQ(w().shortfalls.at("r").available, std::nullopt);
  // Unknown bytes: a probe, the least need first.
  EXPECT_TRUE(starving(w()).empty());
  // Being let through as a probe does not remove an entry; only feeding does.
  EXPECT_EQ(w().starved.size(), 1u);
}

TEST_F(Quota, WithoutAShortfallNothingGoesBeforeTheProbeThenTheOldest) {
  w().starve({5, 1}, 21, "r", quota(""));
  // The lower sequence has the lower key but is added second, so insertion order cannot explain
  // the pick.
  w().starve({4, 1}, 20, "r", quota(""));
  w().starve({6, 1}, 30, "other", quota(""));
  EXPECT_EQ(w().starved.at({4, 1}).needed, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w().shortfalls.at("r").available, std::optional<uint64_t>(0));
  // No time has passed, so no probe is due, and a need of the maximum value never fits in 0 bytes.
  EXPECT_EQ(starving(w()).size(), 3u);
  // Well past both waits: "r" starved twice and waits under 100ms, "other" under 50ms.
  advance(std::chrono::seconds(1));
  // One probe per repository: the smallest sequence among equal needs.
  EXPECT_EQ(starving(w()), (std::set<Key>{{5, 1}}));
  // An allowance change forgets what was known: a probe for each at once.
  w().starve({7, 1}, 40, "third", quota(": needed=1 available=0:"));
  // A need of 1 does not fit in 0, and the clock has not moved since this repository starved.
  EXPECT_EQ(starving(w()).count({7, 1}), 1u);
  w().allowed();
  EXPECT_EQ(starving(w()).count({7, 1}), 0u);
}

TEST_F(Quota, ProbeDelaysDoubleWhileTheRepositoryStarves) {
  w().starve({1, 1}, 1, "r", quota(""));
  EXPECT_GE(probe_in(w(), "r"), 25ms);
  EXPECT_LT(probe_in(w(), "r"), 50ms);
  w().starve({2, 1}, 2, "r", quota(""));
  // The first key still starves, so the base delay doubles from 50ms to 100ms and jitter places
  // the probe in its upper half.
  EXPECT_GE(probe_in(w(), "r"), 50ms);
  EXPECT_LT(probe_in(w(), "r"), 100ms);
  // Emptying the repository restarts the delay, although its shortfall entry remains.
  w().fed({{1, 1}, {2, 1}});
  w().starve({3, 1}, 3, "r", quota(""));
  EXPECT_GE(probe_in(w(), "r"), 25ms);
  EXPECT_LT(probe_in(w(), "r"), 50ms);
  // The counter adds up refusals; feeding does not lower it.
  EXPECT_EQ(w().starve_count.load(), 3u);
}

TEST_F(Quota, TheQuotaHoldGoesWithTheLastStarvedGeneration) {
  ASSERT_TRUE(b.store().hold_for_quota("full", 1));
  w().starve({1, 1}, 1, "r", quota(""));
  // Succeeds without releasing, as the query below shows, because one key still starves.
  ASSERT_TRUE(w().release_quota());
  EXPECT_EQ(b.state("SELECT detail, seq FROM quota_hold;"), "full|1\n");
  w().fed({{1, 1}});
  ASSERT_TRUE(w().release_quota());
  EXPECT_FALSE(b.store().quota_hold());
  EXPECT_EQ(b.state("SELECT count(*) FROM quota_hold;"), "0\n");
}

TEST_F(Quota, ParkingBacksOffAndHonoursRetryAfter) {
  const Status busy = remote::make_status(Code::UNAVAILABLE, "busy", {{"x-kest-error-code", "busy"}});
  auto until = [&] {
    std::lock_guard lock(w().parked_mutex);
    return w().parked_repos.at("r").until - w().now();
  };
  w().park("r", busy);
  EXPECT_GE(until(), 25ms);
  EXPECT_LT(until(), 50ms);
  EXPECT_EQ(w().parked("r"), busy);
  w().park("r", busy);
  EXPECT_GE(until(), 50ms);
  EXPECT_LT(until(), 100ms);
  // The second wait is strictly below 100ms, so this step is enough to end it.
  advance(100ms);
  EXPECT_EQ(w().parked("r"), std::nullopt);
  // The lapsed entry stays, which lets the next park continue the backoff.
  EXPECT_EQ(w().parked_repos.count("r"), 1u);
  w().park("r", remote::make_status(Code::UNAVAILABLE, "later", {{"retry-after", "10"}}));
  // Exact, not a range: the requested ten seconds exceed the jittered delay, and the clock stands
  // still between the calls.
  EXPECT_EQ(until(), std::chrono::seconds(10));
  EXPECT_FALSE(w().lost_access.load());
  w().park("x", remote::make_status(Code::PERMISSION_DENIED, "no"));
  EXPECT_TRUE(w().lost_access.load());
}

TEST_F(Quota, OnlyDefiniteRefusalsRecordLostAccess) {
  // Success alone proves little here, since a skipped record also succeeds; the query after both
  // calls shows that neither repository was marked.
  ASSERT_TRUE(w().refused("ws", "a", remote::make_status(Code::UNAVAILABLE, "down")));
  ASSERT_TRUE(w().refused("ws", "b", quota(": needed=1 available=0:")));
  EXPECT_EQ(b.state("SELECT workspace_id || '/' || repo_id FROM repos WHERE access_refused_ns IS NOT NULL;"), "");
  ASSERT_TRUE(w().refused("ws", "c", remote::make_status(Code::PERMISSION_DENIED, "no")));
  EXPECT_EQ(b.state("SELECT workspace_id || '/' || repo_id FROM repos WHERE access_refused_ns IS NOT NULL;"), "ws/c\n");
}

}  // namespace
}  // namespace ksfs_mount::writeback
