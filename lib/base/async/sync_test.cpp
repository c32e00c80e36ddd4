/*
 * Exercises the waiting primitives and TaskSet on a multi-threaded runtime with a fake clock.
 * Tasks run on the runtime's workers while the test thread sets up contention through the try_
 * calls, and eventually() polls for effects that arrive at no fixed moment. To show that a wait
 * does not finish, still_waits() races it against a short task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/async/rw_lock.h"
#include "base/async/semaphore.h"
#include "base/async/task_set.h"
#include "base/async/test_support.h"
#include "base/async/timer.h"

namespace kest::async {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;

// True when `task` is still waiting after the other contestant finished at once.
template <class T>
bool still_waits(Runtime& rt, Task<T> task) {
  auto won = rt.block_on([](Task<T> t) -> Task<Result<RaceWinner<int>>> {
    co_return co_await race(
        [](Task<T> inner) -> Task<int> {
          (void)co_await std::move(inner);
          co_return 0;
        }(std::move(t)),
        []() -> Task<int> {
          // Each post goes back through the executor, giving the first contestant ten chances to
          // finish before this one does.
          for (int i = 0; i < 10; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          co_return 1;
        }());
  }(std::move(task)));
  // A task that completes wins with index 0, and a failed race counts as not waiting.
  return won && won->index == 1;
}

TEST(Notify, StoresOnePermitSoAnEarlyNotificationIsNotLost) {
  FakeRuntime f;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // permits do not pile up
  EXPECT_TRUE(f.rt().block_on(notify.notified()));
  // The wait before this one used up the single stored permit, so the second notify_one() left
  // nothing behind.
  EXPECT_TRUE(still_waits(f.rt(), notify.notified()));

  std::thread notifier([&] {
    // The pause lets the wait below begin first in the usual case; if the notification still comes
    // earlier, its permit is stored and the wait succeeds all the same.
    std::this_thread::sleep_for(20ms);
    notify.notify_one();
  });
  EXPECT_TRUE(f.rt().block_on(notify.notified()));
  notifier.join();
}

TEST(Semaphore, PermitsAreTakenInTurnAndGivenBackByTheirHolders) {
  FakeRuntime f;
  Semaphore semaphore(2);
  auto a = semaphore.try_acquire(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_FALSE(semaphore.try_acquire());
  a->release();
  EXPECT_EQ(semaphore.available(), 2u);
  std::atomic<bool> big_done{false};
  {
    auto held = semaphore.try_acquire(1);
    ASSERT_TRUE(held);
    // A waiter for two stands first; a later small request does not overtake it.
    f.rt().spawn([](Semaphore& s, std::atomic<bool>& done) -> Task<> {
      auto p = co_await s.acquire(2);
      if (p) done = true;
    }(semaphore, big_done));
    // One permit is free, so try_acquire(1) succeeds until the waiter for two is in the queue; its
    // failure is the sign that the waiter has arrived. A permit taken by an earlier poll goes back
    // at once.
    ASSERT_TRUE(testing::eventually([&] { return !semaphore.try_acquire(1).has_value(); }));
    EXPECT_FALSE(big_done);
  }  // `held` goes back: the waiter gets both
  ASSERT_TRUE(testing::eventually([&] { return big_done.load(); }));
  // Its permits went back when the task ended.
  ASSERT_TRUE(testing::eventually([&] { return semaphore.available() == 2; }));
  // A cancelled waiter leaves the permits for those behind it.
  auto all = semaphore.try_acquire(2);
  ASSERT_TRUE(all);
  EXPECT_TRUE(still_waits(f.rt(), semaphore.acquire(1)));
  // The release passes over the cancelled entry without charging for it, so both permits end up
  // free.
  all->release();
  EXPECT_EQ(semaphore.available(), 2u);
  auto forgotten = semaphore.try_acquire(1);
  forgotten->forget();
  // The forgotten permit never returns: 2 minus 1 leaves 1.
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Mutex, KeepsTasksOnManyThreadsOutOfEachOther) {
  FakeRuntime f(4);
  Mutex mutex;
  int counter = 0;  // guarded by `mutex` only
  auto done = f.rt().block_on([&]() -> Task<Result<>> {
    std::vector<Task<>> workers;
    for (int w = 0; w < 8; ++w)
      f.rt().spawn([](Mutex& m, int& counter) -> Task<> {
        for (int i = 0; i < 200; ++i) {
          auto guard = co_await m.lock();
          if (!guard) co_return;
          int seen = counter;
          // Going back through the executor between the read and the write lets other workers run
          // there. Without the mutex they could read the same value, and increments would be lost.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          counter = seen + 1;
        }
      }(mutex, counter));
    co_return Result<>{};
  }());
  ASSERT_TRUE(done);
  // block_on() returns once the workers are spawned, not when they are done, so the total is
  // polled. The counter is read only under the mutex and must reach 8 workers times 200 rounds,
  // 1600.
  ASSERT_TRUE(testing::eventually([&] {
    auto guard = mutex.try_lock();
    return guard && counter == 1600;
  }));
}

TEST(RwLock, ReadersShareWritersExcludeAndTheQueueIsFifo) {
  RwLock lock;  // outlives the runtime's tasks
  FakeRuntime f;
  auto r1 = lock.try_shared();
  auto r2 = lock.try_shared();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_exclusive());

  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string what) {
    std::lock_guard g(order_mutex);
    order.push_back(std::move(what));
  };
  // A writer queues behind the readers; a reader that comes later queues behind it.
  f.rt().spawn([](RwLock& l, std::function<void(std::string)> note) -> Task<> {
    auto g = co_await l.exclusive();
    // The note is made while the guard is still held, so the late reader cannot be admitted and
    // note itself first.
    if (g) note("writer");
  }(lock, note));
  // Readers do not exclude each other, so try_shared() fails here only once the writer is queued.
  ASSERT_TRUE(testing::eventually([&] { return !lock.try_shared().has_value(); }));
  f.rt().spawn([](RwLock& l, std::function<void(std::string)> note) -> Task<> {
    auto g = co_await l.shared();
    if (g) note("late reader");
  }(lock, note));
  std::this_thread::sleep_for(20ms);
  r1->unlock();
  r2->unlock();
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard g(order_mutex);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
  // The reader notes itself before its guard goes, so the lock may stay held a moment longer.
  EXPECT_TRUE(testing::eventually([&] { return lock.try_exclusive().has_value(); }));
}

TEST(RwLock, DowngradeKeepsWritersOutAndLetsReadersIn) {
  FakeRuntime f;
  RwLock lock;
  auto writer = lock.try_exclusive();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(lock.try_shared());
  EXPECT_FALSE(lock.try_exclusive());
  auto reader = std::move(*writer).downgrade();
  auto other = lock.try_shared();
  EXPECT_TRUE(other);
  EXPECT_FALSE(lock.try_exclusive());
  // The exclusive wait is cancelled when it loses the race.
  EXPECT_TRUE(still_waits(f.rt(), lock.exclusive()));
  reader.unlock();
  other->unlock();
  // try_exclusive() also needs an empty queue, so success shows that the cancelled writer's entry
  // is gone as well as both readers.
  EXPECT_TRUE(lock.try_exclusive());
}

TEST(TaskSet, DroppingTheSetCancelsItsTasks) {
  FakeRuntime f;
  std::atomic<int> cancelled{0};
  auto sleeper = [](std::atomic<int>& cancelled) -> Task<> {
    // Nothing in this test advances the fake clock, so the sleep can end only by cancellation.
    auto r = co_await sleep_for(3600s);
    if (!r && is_cancelled(r.error())) ++cancelled;
  };
  {
    TaskSet set(f.rt().io_context().get_executor());
    for (int i = 0; i < 5; ++i) set.spawn(sleeper(cancelled));
    // Every task must have reached its sleep before the set goes, or the count of cancelled sleeps
    // would not be certain.
    ASSERT_TRUE(f.clock->wait_for_sleepers(5, 10s));
    EXPECT_EQ(set.size(), 5u);
  }
  // The destructor does not wait for its tasks, hence the polling.
  ASSERT_TRUE(testing::eventually([&] { return cancelled == 5; }));
  EXPECT_EQ(f.clock->sleepers(), 0u);

  TaskSet set(f.rt().io_context().get_executor());
  for (int i = 0; i < 3; ++i) set.spawn(sleeper(cancelled));
  ASSERT_TRUE(f.clock->wait_for_sleepers(3, 10s));
  f.rt().block_on(set.stop_and_wait());
  EXPECT_EQ(set.size(), 0u);
  // No polling is needed after stop_and_wait(): the 5 from before and these 3 make 8.
  EXPECT_EQ(cancelled.load(), 8);
  set.spawn(sleeper(cancelled));  // refused once stopped
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace kest::async
