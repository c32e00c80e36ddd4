/*
 * Exercises waiting, closing and ordering in Channel, Watch and Broadcast, with one FakeRuntime
 * per test. The test thread enters the runtime through block_on, and the other side of each wait
 * is a spawned task or a plain thread. Timeouts of send() run on the fake clock, which moves only
 * when a test advances it, so the 3600 s limits do not pass; the 20 ms sleeps are real time.
 * Spawned tasks hold references to objects on the test's stack.
 */
#include "base/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/async/broadcast.h"
#include "base/async/test_support.h"
#include "base/async/watch.h"

namespace kest::async {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;

TEST(Channel, AFullChannelMakesItsSenderWaitAndTimeOut) {
  FakeRuntime f;
  Channel<int> channel(1);
  int first = 1, second = 2;
  ASSERT_TRUE(channel.try_send(std::move(first)));
  auto full = channel.try_send(std::move(second));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().sys_errno(), EAGAIN);
  EXPECT_EQ(second, 2);  // not taken

  // block_on occupies the test thread, so a second thread moves the clock. It first waits until
  // the send's timeout is registered; an earlier advance would not count towards it. After 4 s of
  // 5 the sender still sleeps, and one more second reaches the limit.
  std::thread driver([&] {
    ASSERT_TRUE(f.clock->wait_for_sleepers(1, 10s));
    f.clock->advance(4s);
    EXPECT_EQ(f.clock->sleepers(), 1u);  // still waiting
    f.clock->advance(1s);
  });
  auto sent = f.rt().block_on(channel.send(3, 5s));
  driver.join();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(is_timed_out(sent.error()));
  // The value 3 that timed out was not queued; only the 1 from the start is there.
  EXPECT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel.try_recv(), 1);
  EXPECT_EQ(channel.try_recv(), std::nullopt);
}

TEST(Channel, AWaitingSenderGoesOnWhenRoomIsMade) {
  FakeRuntime f;
  Channel<std::string> channel(1);
  auto got = f.rt().block_on([&]() -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    // With room for one value, the senders that find the slot taken wait, and each recv() below
    // frees the slot and wakes one of them.
    for (const char* word : {"a", "b", "c"})
      f.rt().spawn([](Channel<std::string>& ch, std::string w) -> Task<> {
        (void)co_await ch.send(std::move(w), 3600s);
      }(channel, word));
    while (out.size() < 3) {
      auto v = co_await channel.recv();
      if (!v) co_return unexpected<Error>(v.error());
      out.push_back(**v);
    }
    co_return out;
  }());
  ASSERT_TRUE(got);
  // The order in which the three tasks get the slot is not fixed, so the words are sorted before
  // the comparison.
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Channel, CloseLetsReceiversDrainThenEndsEveryWait) {
  FakeRuntime f;
  Channel<int> channel(Channel<int>::unbounded);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(channel.try_send(int(i)));
  channel.close();
  int closed_value = 5;
  auto refused = channel.try_send(std::move(closed_value));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sys_errno(), EPIPE);
  auto drained = f.rt().block_on([&]() -> Task<Result<int>> {
    int count = 0;
    while (true) {
      auto v = co_await channel.recv();
      if (!v) co_return unexpected<Error>(v.error());
      // The outer result carries an error, the inner optional the end of the channel. Values were
      // queued as 0 to 999, so the running count is also the next value expected.
      if (!*v) co_return count;
      if (**v != count) co_return fail("out of order");
      ++count;
    }
  }());
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 1000);

  // A receiver already waiting and a sender already waiting both wake on close.
  Channel<int> waiting(1);
  int one = 1;
  // Filling the only slot forces send(2) to wait, just as recv() has to wait on the channel with
  // nothing in it.
  ASSERT_TRUE(waiting.try_send(std::move(one)));
  Channel<int> empty(1);
  std::atomic<int> ended{0};
  f.rt().spawn([](Channel<int>& ch, std::atomic<int>& ended) -> Task<> {
    auto r = co_await ch.send(2);
    if (!r && r.error().sys_errno() == EPIPE) ++ended;
  }(waiting, ended));
  f.rt().spawn([](Channel<int>& ch, std::atomic<int>& ended) -> Task<> {
    auto r = co_await ch.recv();
    if (r && !*r) ++ended;
  }(empty, ended));
  // Gives both tasks time to reach their wait. The outcomes differ by side: the sender gets EPIPE,
  // the receiver an orderly end without a value.
  std::this_thread::sleep_for(20ms);
  waiting.close();
  empty.close();
  EXPECT_TRUE(testing::eventually([&] { return ended == 2; }));
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  FakeRuntime f(4);
  Channel<int> channel(8);
  std::atomic<long> sum{0};
  std::atomic<int> consumers_done{0};
  for (int c = 0; c < 3; ++c)
    f.rt().spawn([](Channel<int>& ch, std::atomic<long>& sum, std::atomic<int>& done) -> Task<> {
      while (true) {
        auto v = co_await ch.recv();
        if (!v || !*v) break;
        sum += **v;
      }
      ++done;
    }(channel, sum, consumers_done));
  auto produced = f.rt().block_on([&]() -> Task<Result<>> {
    std::vector<Task<Result<>>> producers;
    for (int p = 0; p < 4; ++p)
      producers.push_back([](Channel<int>& ch, int p) -> Task<Result<>> {
        for (int i = 1; i <= 500; ++i) {
          auto r = co_await ch.send(p * 1000 + i, 3600s);
          if (!r) co_return r;
        }
        co_return Result<>{};
      }(channel, p));
    for (auto& t : producers) {
      auto r = co_await std::move(t);
      if (!r) co_return r;
    }
    co_return Result<>{};
  }());
  ASSERT_TRUE(produced) << produced.error().chain();
  // Closing comes after the last send has returned, as a later send would fail. The consumers
  // still drain what is queued, and each adds to sum before it counts itself done, so sum is final
  // once all three have.
  channel.close();
  ASSERT_TRUE(testing::eventually([&] { return consumers_done == 3; }));
  long expected = 0;
  // Producer p sends p * 1000 + 1 to p * 1000 + 500, so no two values are equal. The total is
  // 3501000, and a lost value would lower it.
  for (int p = 0; p < 4; ++p)
    for (int i = 1; i <= 500; ++i) expected += p * 1000 + i;
  EXPECT_EQ(sum.load(), expected);
}

TEST(Watch, ChangedWaitsForANewerVersion) {
  FakeRuntime f;
  Watch<std::string> watch("idle");
  auto [value, version] = watch.snapshot();
  EXPECT_EQ(value, "idle");
  EXPECT_EQ(version, 0u);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    watch.set("busy");
  });
  // Version 0 is the one already seen, so this waits until set() raises it to 1.
  auto next = f.rt().block_on(watch.changed(version));
  setter.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 1u);
  EXPECT_EQ(watch.get(), "busy");
  // Already newer: no wait.
  auto at_once = f.rt().block_on(watch.changed(0));
  ASSERT_TRUE(at_once);
  EXPECT_EQ(*at_once, 1u);
  watch.close();
  // Version 1 is still the latest, so there is nothing newer to return and the close shows as
  // EPIPE.
  auto closed = f.rt().block_on(watch.changed(1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().sys_errno(), EPIPE);
}

TEST(Broadcast, ASlowReceiverLearnsHowManyItMissed) {
  FakeRuntime f;
  Broadcast<int> broadcast(2);
  auto slow = broadcast.subscribe();
  auto fast = broadcast.subscribe();
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(broadcast.send(int(i)), 2u);
    if (i <= 2) {
      auto got = fast.try_recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(std::get<int>(*got), i);
    }
  }
  // Without the close, the loop below would wait for a sixth value once it had drained the ring.
  broadcast.close();
  auto items = f.rt().block_on([&]() -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> out;
    while (true) {
      auto item = co_await slow.recv();
      if (!item) co_return unexpected<Error>(item.error());
      if (!*item) co_return out;
      if (auto* lag = std::get_if<Lagged>(&**item))
        out.push_back("lagged " + std::to_string(lag->missed));
      else
        out.push_back(std::to_string(std::get<int>(**item)));
    }
  }());
  ASSERT_TRUE(items);
  // After five sends the ring holds 4 and 5, and the oldest kept has sequence number 3. slow still
  // stood at 0, so it missed 3 - 0 = 3 values; fast stood at 2 and missed 3 - 2 = 1.
  EXPECT_EQ(*items, (std::vector<std::string>{"lagged 3", "4", "5"}));
  // The fast one missed one value (3) while it stopped reading.
  auto next = fast.try_recv();
  ASSERT_TRUE(next);
  ASSERT_TRUE(std::holds_alternative<Lagged>(*next));
  EXPECT_EQ(std::get<Lagged>(*next).missed, 1u);
}

TEST(Broadcast, AWaitingReceiverWakesOnSend) {
  FakeRuntime f;
  Broadcast<int> broadcast(4);
  // Subscribing comes before the sender starts, because a receiver gets only what is sent after it
  // subscribed. Should the send still run ahead of recv(), the value waits in the ring.
  auto rx = broadcast.subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    broadcast.send(9);
  });
  auto got = f.rt().block_on(rx.recv());
  sender.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<int>(**got), 9);
}

}  // namespace
}  // namespace kest::async
