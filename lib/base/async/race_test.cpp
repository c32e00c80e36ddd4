/*
 * Checks how races end: who wins, what the losers report, and what a cancelled, failed or
 * timed-out race returns. Tasks run through block_on() on a runtime with a fake clock, so
 * hour-long sleeps end by cancellation and not by waiting. Where the clock must move while
 * block_on() holds the test thread, a second thread waits until the expected sleepers are
 * registered and then advances it.
 */
#include "base/async/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/semaphore.h"
#include "base/async/test_support.h"
#include "base/async/timer.h"

namespace kest::async {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;

// Each way a losing task can be waiting; the race must end all of them without the
// clock moving or anyone sending.
struct LoserCase {
  const char* name;
  std::function<Task<Result<>>()> wait;
};

TEST(Race, CancelsLosersAtTheirWait) {
  FakeRuntime f;
  Notify notify;
  Channel<int> channel(1);
  // With no permits, acquire() can end only by cancellation during the race.
  Semaphore semaphore(0);
  const LoserCase cases[] = {
      {"sleep", [] { return sleep_for(3600s); }},
      {"notify", [&] { return notify.notified(); }},
      {"channel recv",
       [&]() -> Task<Result<>> {
         auto r = co_await channel.recv();
         if (!r) co_return unexpected<Error>(r.error());
         co_return fail("got a value");
       }},
      {"semaphore",
       [&]() -> Task<Result<>> {
         auto r = co_await semaphore.acquire();
         if (!r) co_return unexpected<Error>(r.error());
         co_return fail("got a permit");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<>> loser;
    auto won = f.rt().block_on([&]() -> Task<Result<RaceWinner<int>>> {
      // The waiting contestant is listed first, so it starts first and is already at its wait when
      // the second one finishes.
      co_return co_await race(
          [&]() -> Task<int> {
            loser = co_await c.wait();
            co_return 1;
          }(),
          []() -> Task<int> { co_return 2; }());
    }());
    ASSERT_TRUE(won) << won.error().chain();
    EXPECT_EQ(won->index, 1u);
    EXPECT_EQ(won->value, 2);
    // The race awaited its loser, so the loser's result is set by now.
    ASSERT_TRUE(loser.has_value());
    ASSERT_FALSE(*loser);
    EXPECT_TRUE(is_cancelled(loser->error())) << loser->error().chain();
  }
  EXPECT_EQ(f.clock->sleepers(), 0u);
  // The cancelled waiters took nothing: the primitives still work.
  notify.notify_one();
  semaphore.add_permits(1);
  EXPECT_TRUE(semaphore.try_acquire());
  // notified() leaves its cancelled waiter in the queue, so notify_one() above has to pass over it
  // and store the permit that is taken here.
  EXPECT_TRUE(f.rt().block_on(notify.notified()));
}

TEST(Race, FirstToFinishWinsWithItsValue) {
  FakeRuntime f;
  std::thread driver([&] {
    // All three must be asleep before the clock moves, or the single advance might come too early
    // to wake anyone.
    ASSERT_TRUE(f.clock->wait_for_sleepers(3, 10s));
    // Reaches only the 20 s deadline; the sleeps of 30 s and 40 s have to end by cancellation.
    f.clock->advance(20s);
  });
  auto won = f.rt().block_on([&]() -> Task<Result<RaceWinner<std::string>>> {
    auto after = [](std::chrono::seconds d, std::string name) -> Task<std::string> {
      (void)co_await sleep_for(d);
      co_return name;
    };
    co_return co_await race(after(30s, "thirty"), after(20s, "twenty"), after(40s, "forty"));
  }());
  driver.join();
  ASSERT_TRUE(won);
  EXPECT_EQ(won->index, 1u);
  EXPECT_EQ(won->value, "twenty");
  EXPECT_EQ(f.clock->sleepers(), 0u);
}

TEST(Race, StartsFromTheFirstOrFromARandomContestant) {
  FakeRuntime f;
  auto run = [&](RaceStart start) {
    return f.rt().block_on([&]() -> Task<Result<RaceWinner<void>>> {
      std::vector<Task<>> tasks;
      // Each task finishes as soon as it runs, so the winner is whichever was started first.
      for (int i = 0; i < 3; ++i) tasks.push_back([]() -> Task<> { co_return; }());
      co_return co_await race(std::move(tasks), start);
    }());
  };
  std::set<size_t> first, random;
  // With three equally likely starts, the chance that 200 rounds miss one of them is at most about
  // 3 * (2/3)^200, which is negligible.
  for (int i = 0; i < 200; ++i) {
    auto a = run(RaceStart::first);
    auto b = run(RaceStart::random);
    ASSERT_TRUE(a && b);
    first.insert(a->index);
    random.insert(b->index);
  }
  EXPECT_EQ(first, (std::set<size_t>{0}));
  EXPECT_EQ(random, (std::set<size_t>{0, 1, 2}));
}

TEST(Race, FailuresComeBackAsErrors) {
  FakeRuntime f;
  auto empty = f.rt().block_on(race(std::vector<Task<int>>{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "race of no tasks");

  auto thrown = f.rt().block_on([]() -> Task<Result<RaceWinner<int>>> {
    co_return co_await race(
        []() -> Task<int> {
          throw std::runtime_error("contestant broke");
          // Never reached, but it makes the lambda a coroutine, so the throw happens inside the
          // race and not while its arguments are built.
          co_return 0;
        }(),
        []() -> Task<int> {
          (void)co_await sleep_for(3600s);
          co_return 1;
        }());
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().chain(), "race contestant failed: contestant broke");
}

TEST(Race, ACancelledRaceCancelsAndAwaitsAllItsContestants) {
  FakeRuntime f;
  std::atomic<int> ended{0};
  auto sleeper = [](std::atomic<int>& ended) -> Task<int> {
    (void)co_await sleep_for(3600s);
    // Counts a sleeper whether its sleep ran out or was cancelled, since the sleep's result is
    // ignored.
    ++ended;
    co_return 0;
  };
  std::optional<Result<RaceWinner<int>>> inner;
  auto outer = f.rt().block_on([&]() -> Task<Result<RaceWinner<int>>> {
    co_return co_await race(
        [&]() -> Task<int> {
          // Stored from inside because the outer race reports just its winner, and this contestant
          // loses.
          inner = co_await race(sleeper(ended), sleeper(ended));
          co_return 0;
        }(),
        []() -> Task<int> { co_return 1; }());
  }());
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->index, 1u);
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(*inner);
  EXPECT_TRUE(is_cancelled(inner->error()));
  // Both ended before the outer race returned: it awaited this loser, whose inner race awaited its
  // two sleepers.
  EXPECT_EQ(ended.load(), 2);
}

// A loser blocked in one call on the blocking pool never ends when cancelled: an
// awaiting race would wait for it for ever, a dropping one ends with its winner, and
// so does a dropping race that is itself cancelled.
TEST(Race, DroppedLosersAreNotWaitedFor) {
  FakeRuntime f;
  // Shared ownership, because the dropped jobs go on reading the flag after the race that started
  // them has returned.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto blocked = [](std::shared_ptr<std::atomic<bool>> released) -> Task<int> {
    std::function<int()> job = [released] {
      while (!released->load()) std::this_thread::sleep_for(1ms);
      return 0;
    };
    (void)co_await Runtime::current()->blocking(std::move(job));
    co_return 0;
  };
  auto won = f.rt().block_on([&]() -> Task<Result<RaceWinner<int>>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(blocked(released));
    tasks.push_back([]() -> Task<int> { co_return 1; }());
    co_return co_await race(std::move(tasks), RaceStart::first, RaceLosers::dropped);
  }());
  ASSERT_TRUE(won) << won.error().chain();
  EXPECT_EQ(won->index, 1u);
  EXPECT_FALSE(released->load());

  std::optional<Result<RaceWinner<int>>> inner;
  auto outer = f.rt().block_on([&]() -> Task<Result<RaceWinner<int>>> {
    co_return co_await race(
        [&]() -> Task<int> {
          std::vector<Task<int>> tasks;
          tasks.push_back(blocked(released));
          tasks.push_back(blocked(released));
          inner = co_await race(std::move(tasks), RaceStart::first, RaceLosers::dropped);
          co_return 0;
        }(),
        []() -> Task<int> { co_return 1; }());
  }());
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->index, 1u);
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE(is_cancelled(inner->error()));
  // The blocked jobs end now and let the runtime go.
  released->store(true);
}

TEST(Race, WithTimeoutGivesTheValueOrTimesOut) {
  FakeRuntime f;
  // Runs `task` under a 5 s deadline while the test thread moves the clock past it.
  auto past_deadline = [&](auto task) {
    std::thread driver([&] {
      // The two sleepers are the task's own 60 s sleep and the 5 s limit; both must be registered
      // before the clock moves.
      ASSERT_TRUE(f.clock->wait_for_sleepers(2, 10s));
      f.clock->advance(5s);
    });
    auto result = f.rt().block_on(with_timeout(5s, std::move(task)));
    driver.join();
    return result;
  };
  // A plain int cannot say that it was cancelled, so the 1 returned after the cut-short sleep
  // gives way to the timeout.
  auto late = past_deadline([]() -> Task<int> {
    (void)co_await sleep_for(60s);
    co_return 1;
  }());
  ASSERT_FALSE(late);
  EXPECT_TRUE(is_timed_out(late.error()));
  EXPECT_EQ(late.error().message(), "timed out");

  // A Result task that gives up when cancelled times out; one whose work still
  // completes reports that work instead of a timeout.
  auto gave_up = past_deadline([]() -> Task<Result<int>> {
    auto r = co_await sleep_for(60s);
    if (!r) co_return unexpected<Error>(r.error());
    co_return 1;
  }());
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(is_timed_out(gave_up.error()));
  // The timer wins here too, but the task still stores its 5 before the race returns, and a
  // successful Result is kept over the timeout.
  auto completed = past_deadline([]() -> Task<Result<int>> {
    (void)co_await sleep_for(60s);
    co_return 5;
  }());
  ASSERT_TRUE(completed);
  EXPECT_EQ(*completed, 5);

  auto quick = f.rt().block_on(with_timeout(5s, []() -> Task<int> { co_return 7; }()));
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);
  // The 5 s timer that lost to the quick task was cancelled and took its entry off the clock.
  EXPECT_EQ(f.clock->sleepers(), 0u);
}

}  // namespace
}  // namespace kest::async
