// The write-back task: its waits on a fake clock (idle, woken, the delete guard's next
// due, failing passes backing off), and the whole road of captures to stored uploads
// against the fake-file-service program.
#include <gtest/gtest.h>

#include "writeback/test_support.h"

namespace ksfs_mount::writeback {
namespace {

using namespace testing;

struct RunLoop : ::testing::Test {
  void TearDown() override {
    if (b.runtime) b.runtime->shutdown();
  }
  void start(bool offline = true) {
    ASSERT_NO_FATAL_FAILURE(b.start(offline, true, clock));
  }
  void spawn() {
    b.runtime->spawn(Writeback::run(b.writeback, Signals{&wake, &progress, &reason, &access, true}));
  }
  // Waits (on the real clock) until progress reaches `count`; false when it does not.
  bool reaches(uint64_t count, std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (progress.get() < count)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(2ms);
    return true;
  }
  // Waits until the loop sleeps on the fake clock, then moves it on.
  void advance(nanoseconds d) {
    ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
    clock->advance(d);
  }
  // Nothing happens for a while of real time.
  bool stays(uint64_t count) {
    std::this_thread::sleep_for(100ms);
    return progress.get() == count;
  }

  std::shared_ptr<kest::async::FakeClock> clock = std::make_shared<kest::async::FakeClock>();
  kest::async::Notify wake, access;
  kest::async::Watch<uint64_t> progress{0};
  kest::async::Watch<std::optional<std::string>> reason{std::nullopt};
  Bench b;
};

TEST_F(RunLoop, AnIdlePassWaitsTwoSecondsUnlessWoken) {
  ASSERT_NO_FATAL_FAILURE(start());
  spawn();
  ASSERT_TRUE(reaches(1));
  advance(1999ms);
  EXPECT_TRUE(stays(1));
  advance(1ms);
  ASSERT_TRUE(reaches(2));
  // A wake-up during the wait starts the next pass at once.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  wake.notify_one();
  ASSERT_TRUE(reaches(3));
  EXPECT_EQ(reason.get(), std::nullopt);
}

TEST_F(RunLoop, TheNextDeferredDeleteShortensTheWait) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A published folder removed while the guard defers deletes for 300 ms.
  auto& s = b.store();
  s.guard_deletes(store::DeleteGuardSettings{.settle = 300ms});
  auto dir = s.create(b.drive->root, "d", store::Kind::directory(), 0755);
  ASSERT_TRUE(dir);
  const uint64_t seq = s.intents()->back().seq;
  std::vector<store::Member> members{{store::Member::IntentSeq{seq}}};
  auto id = s.freeze_batch(members, {{seq, store::Op::Create}}, "s", "r", std::vector<uint8_t>{1});
  ASSERT_TRUE(id && *id);
  store::Settled answer;
  answer.accepted_seq = 2;
  answer.node_ids = {{seq, "n-d"}};
  ASSERT_TRUE(s.settle_batch(**id, answer));
  ASSERT_TRUE(s.remove(b.drive->root, "d", true));
  spawn();
  ASSERT_TRUE(reaches(1));
  advance(300ms);
  EXPECT_TRUE(stays(1));
  advance(1ms);
  ASSERT_TRUE(reaches(2));
}

TEST_F(RunLoop, FailingPassesBackOffAndShowTheirReason) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const auto file = b.file("a.bin", std::string(70'000, 'a'));
  ASSERT_NO_FATAL_FAILURE(b.hashed(file));
  b.service.control(
      R"({"fault": {"method": "IssueRetryScope", "code": 13, "message": "scopes are broken", "times": 10}})");
  spawn();
  ASSERT_TRUE(reaches(1));
  // A pass counts its progress before it shows its reason: read once it sleeps.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(reason.get(), std::optional<std::string>("scopes are broken"));
  // Waits of 50 to 100 ms, then 100 to 200 ms.
  uint64_t passes = 1;
  for (const auto [least, most] : {std::pair(50ms, 100ms), std::pair(100ms, 200ms), std::pair(200ms, 400ms)}) {
    advance(least - 1ms);
    EXPECT_TRUE(stays(passes)) << least.count();
    advance(most - least + 1ms);
    ASSERT_TRUE(reaches(++passes)) << most.count();
  }
}

TEST_F(RunLoop, CapturesAreHashedAndTheirPartsUploaded) {
  clock.reset();
  ASSERT_NO_FATAL_FAILURE(b.start(false, true));
  const auto big = b.file("big.bin", std::string(8 * 1'048'576 + 1, 'B'));
  const auto small = b.file("small.bin", std::string(100'000, 's'));
  const auto inline_file = b.file("inline.txt", "goes inline");
  spawn();
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::string waiting;
  while (std::chrono::steady_clock::now() < end) {
    waiting = b.state("SELECT count(*) FROM generations WHERE phase IN ('local_ready', 'beginning', 'begun');");
    if (waiting == "0\n" && json_lines(b.service.dir / "puts.jsonl").size() == 3) break;
    wake.notify_one();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(waiting, "0\n");
  EXPECT_EQ(json_lines(b.service.dir / "puts.jsonl").size(), 3u);
  EXPECT_EQ(reason.get(), std::nullopt);
  EXPECT_GT(progress.get(), 2u);
  (void)big, (void)small, (void)inline_file;
}

}  // namespace
}  // namespace ksfs_mount::writeback
