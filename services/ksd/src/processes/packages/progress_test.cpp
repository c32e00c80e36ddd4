/*
 * Checks the number formatting, the shared counters and the watch loop around an asynchronous
 * task. The loop runs on a second thread with a fake clock, so a tick happens only when a test
 * moves the clock. Waiting until the loop sleeps again is the sign that the last tick has been
 * dealt with, and the log and the check counter are compared after that. The waiting task ends
 * when it is released or aborted.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/async/notify.h"
#include "base/files/read.h"
#include "base/files/temporary_directory.h"

namespace ksd::processes::packages {
namespace {

using namespace std::chrono_literals;
using kest::async::Task;

TEST(Progress, MegabytesHaveOneDecimal) {
  // 49,999 and 50,000 lie on either side of the rounding step. The largest value leaves 51,615
  // after its whole tenths and is rounded up without overflowing.
  const std::pair<uint64_t, std::string> cases[] = {
      {123'456'789, "123.5 MB"}, {0, "0.0 MB"},           {1'473'741'824, "1473.7 MB"},
      {12'345'678, "12.3 MB"},   {49'999, "0.0 MB"},       {50'000, "0.1 MB"},
      {UINT64_MAX, "18446744073709.6 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(megabytes(bytes), text) << bytes;
}

TEST(Progress, ADownloadCountsOnceWithItsLatestBytesAndCopiesShare) {
  Progress progress;
  Progress copy = progress;
  // Download 7 is reported twice and counts with 12,000,000 only; with the 345,678 of download 8
  // that makes 12,345,678, whichever copy reported it.
  progress.downloaded(7, 1'000'000);
  copy.downloaded(7, 12'000'000);
  copy.downloaded(8, 345'678);
  for (int i = 0; i < 3; ++i) copy.linked();
  EXPECT_EQ(progress.read(), (std::pair<uint64_t, uint64_t>{12'345'678, 3}));
  EXPECT_EQ(progress_line(12'345'678, 3, 17), "Downloaded 12.3 MB; installed 3 of 17 packages\n");
}

class WatchedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = logs::Log::open(dir_.path() / "command.log", 4096);
    ASSERT_TRUE(log);
    log_.emplace(std::move(*log));
    settings_.clock = clock_;
  }
  std::string log_text() { return kest::files::read_bounded(dir_.path() / "command.log", 1 << 20).value_or(""); }
  // A task that waits until the test releases it, noting when its frame is gone.
  WatchedTask waiting() {
    return [this]() -> Task<kest::Result<>> { return wait(&release_, &ended_); };
  }
  // Static, with pointers as parameters, so the coroutine's frame does not depend on the lambda
  // that started it.
  static Task<kest::Result<>> wait(kest::async::Notify* release, std::atomic<bool>* ended) {
    // The destructor runs when the task returns and also when its suspended frame is destroyed, so
    // the flag proves that the task is really gone.
    struct Mark {
      std::atomic<bool>* flag;
      ~Mark() { flag->store(true); }
    } mark{ended};
    auto released = co_await release->notified();
    if (!released) co_return kest::fail(released.error());
    co_return kest::Result<>();
  }
  // Moves the fake clock by one tick once the watch loop sleeps on it.
  void tick() {
    // An advance before the loop has gone to sleep would be lost: the sleep would then count from
    // the later time.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
    clock_->advance(200ms);
  }

  // Ticks while the loop sleeps, until the run has ended (at most 5 s of real time).
  template <class F>
  bool ticks_until_ready(F& future) {
    for (int i = 0; i < 5000; ++i) {
      if (future.wait_for(0s) == std::future_status::ready) return true;
      // Unlike tick, this does not insist on a sleeper, since the loop may be closing down and
      // never sleep again.
      if (clock_->sleepers() > 0) clock_->advance(200ms);
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  kest::files::TemporaryDirectory dir_ = *kest::files::TemporaryDirectory::create("kest-run-");
  std::optional<logs::Log> log_;
  std::shared_ptr<kest::async::FakeClock> clock_ = std::make_shared<kest::async::FakeClock>();
  RunSettings settings_;
  kest::async::Notify release_;
  std::atomic<bool> ended_{false};
  std::atomic<int> checks_{0};
  // Runs on the thread that calls run while the test reads the count, hence the atomic counter.
  StopCheck counting_ = [this]() -> kest::Result<bool> {
    ++checks_;
    return false;
  };
};

TEST_F(WatchedRun, ATaskThatEndsAtOnceIsNeitherCheckedNorReported) {
  // The outer lambda is no coroutine; it only calls the inner one and passes its task on, and
  // neither captures anything.
  WatchedTask quick = []() -> Task<kest::Result<>> { return []() -> Task<kest::Result<>> { co_return kest::Result<>(); }(); };
  ProgressView view{Progress(), &*log_, 4, std::nullopt};
  auto out = run(quick, view, counting_, settings_);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_FALSE(*out);
  // The clock is never moved here, so the timer cannot win and the loop leaves on the task's end
  // before its first check.
  EXPECT_EQ(checks_.load(), 0);
  EXPECT_EQ(log_text(), "");

  WatchedTask failing = []() -> Task<kest::Result<>> { return []() -> Task<kest::Result<>> { co_return kest::fail("hash mismatch"); }(); };
  auto failed = run(failing, std::nullopt, counting_, settings_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "hash mismatch");
}

TEST_F(WatchedRun, AnInstallWritesAProgressLineEverySecondAndChecksEveryTick) {
  ProgressView view{Progress(), &*log_, 17, std::nullopt};
  // A copy taken before the run still feeds the lines, because copies share their counters.
  Progress progress = view.progress;
  auto running = std::async(std::launch::async, [&] { return run(waiting(), view, counting_, settings_); });
  progress.downloaded(1, 2'000'000);
  progress.downloaded(1, 12'000'000);
  progress.downloaded(2, 345'678);
  for (int i = 0; i < 3; ++i) progress.linked();
  // Four ticks make 800 ms, short of the 1,000 ms for a line; the fifth reaches it exactly.
  for (int i = 0; i < 4; ++i) tick();
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  EXPECT_EQ(log_text(), "");
  tick();
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  EXPECT_EQ(log_text(), "Downloaded 12.3 MB; installed 3 of 17 packages\n");
  EXPECT_EQ(checks_.load(), 5);
  // With the clock standing still, only the release can end the current wait, so the count of five
  // checks is settled.
  release_.notify_one();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto out = running.get();
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_FALSE(*out);
}

TEST_F(WatchedRun, ASolveWritesNothingWhileItWaits) {
  auto running = std::async(std::launch::async, [&] { return run(waiting(), std::nullopt, counting_, settings_); });
  // Ten ticks are 2 s, time enough for two lines if the run had a view.
  for (int i = 0; i < 10; ++i) tick();
  // The tenth tick is checked once the loop sleeps again; a release before that may win
  // the race against the tick.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  release_.notify_one();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(log_text(), "");
  EXPECT_GE(checks_.load(), 10);
}

TEST_F(WatchedRun, AStopAbortsTheTaskAndAFailingCheckIsTheError) {
  std::atomic<bool> stop{false};
  StopCheck check = [&]() -> kest::Result<bool> { return stop.load(); };
  auto running = std::async(std::launch::async, [&] { return run(waiting(), std::nullopt, check, settings_); });
  // The first tick is answered with no, so the stop comes while the task is already being watched.
  tick();
  stop = true;
  // It is open whether the pending check sees the new value, so the clock is moved until the run
  // ends.
  ASSERT_TRUE(ticks_until_ready(running));
  auto out = running.get();
  ASSERT_TRUE(out) << out.error().chain();
  // A filled optional means stopped; an empty one would mean that the task had ended by itself.
  ASSERT_TRUE(*out);
  // The task was never released, so only the abort can have ended it, and it was gone before run
  // returned.
  EXPECT_TRUE(ended_.load());

  // Both runs use the same flag, so it is cleared before the second.
  ended_ = false;
  StopCheck failing = []() -> kest::Result<bool> { return kest::fail("the journal is gone"); };
  auto broken = std::async(std::launch::async, [&] { return run(waiting(), std::nullopt, failing, settings_); });
  ASSERT_TRUE(ticks_until_ready(broken));
  auto error = broken.get();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "the journal is gone");
  EXPECT_TRUE(ended_.load());
}

}  // namespace
}  // namespace ksd::processes::packages
