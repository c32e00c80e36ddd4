// Dispatch queues: how many blocks run at once, in what order, what a queue's end waits
// for, and resuming a task with a block's result.
#include "platform/dispatch/queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/test_support.h"

namespace kest::platform::dispatch {
namespace {

using namespace std::chrono_literals;
using kest::async::testing::eventually;

// Blocks that wait until the test lets them go, counting how many run at once.
struct Gate {
  // Guards all the fields below, which blocks change on the queue's threads while the test reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  // The highest value `running` has reached.
  int most = 0;
  // Block numbers in the order they started, not ended.
  std::vector<int> order;

  // The block keeps a pointer to the Gate, so it must have finished before the Gate goes.
  Block block(int n) {
    return [this, n] {
      std::unique_lock lock(mutex);
      order.push_back(n);
      most = std::max(most, ++running);
      changed.notify_all();
      // Waiting gives up the mutex, so other blocks can enter and be counted. Once the gate is
      // open, later blocks pass straight through.
      changed.wait(lock, [&] { return open; });
      --running;
    };
  }
  // Gives up after ten seconds and answers false. `running` falls again after release(), so ask
  // before that.
  bool reaches(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return running >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(DispatchQueue, AConcurrentQueueStartsEveryBlockAtOnceUpToItsCap) {
  auto queue = concurrent("test.concurrent", 3);
  Gate gate;
  for (int n = 0; n < 5; ++n) queue->async(gate.block(n));
  ASSERT_TRUE(gate.reaches(3));
  // That no fourth block starts cannot be waited for; the pause gives a wrong one time to show up.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.running, 3) << "the cap holds the fourth and fifth";
    std::vector<int> started = gate.order;
    // Blocks leave the queue in order, but their threads race for the gate's mutex, so only the
    // set is certain.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2})) << "the first three started; the later ones wait";
  }
  // Each of the first three calls found no idle thread and started one; the fourth and fifth met
  // the cap of 3 and only queued their blocks.
  EXPECT_EQ(queue->threads(), 3u);
  gate.release();
  queue.reset();  // waits for all five
  EXPECT_EQ(gate.order.size(), 5u);
  EXPECT_EQ(gate.most, 3);
  // Blocks 3 and 4 may start in either order, so the sum is checked.
  EXPECT_EQ(gate.order[3] + gate.order[4], 7) << "the held blocks ran once the first ones ended";
}

TEST(DispatchQueue, ASerialQueueRunsOneBlockAtATimeInOrder) {
  auto queue = serial("test.serial");
  EXPECT_TRUE(queue->serial());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<int> order;
  for (int n = 0; n < 50; ++n) {
    queue->async([&, n] {
      // fetch_add returns the count before this block: anything but 0 means another is still
      // inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Keeps each block inside long enough for an overlap to be noticed.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
      }
      inside.fetch_sub(1);
    });
  }
  // The destructor returns once all blocks have run and the threads have ended, so `order` can be
  // read without the mutex.
  queue.reset();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 50u);
  for (int n = 0; n < 50; ++n) EXPECT_EQ(order[n], n);
}

TEST(DispatchQueue, AnIdleSerialQueueRunsABlockOnItsCallersThreadAndHoldsTheOthersBackMeanwhile) {
  auto queue = serial("test.here");
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_TRUE(queue->run_here([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, caller);

  // A block run on a caller's thread is the queue's one block: those handed over meanwhile
  // wait for it, then run in order, never beside it.
  Gate gate;
  std::atomic<bool> here{false};
  // run_here returns only when its block has, and this one waits for the gate, so it needs a
  // thread of its own.
  std::thread other([&] { here = queue->run_here(gate.block(0)); });
  // Without this wait, the async call below could come first, and run_here would then refuse the
  // gate's block.
  ASSERT_TRUE(gate.reaches(1));
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<int> order;
  auto counted = [&](int n) {
    return [&, n] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(n);
      }
      inside.fetch_sub(1);
    };
  };
  // Starts the queue's thread, but that thread takes nothing yet: the caller's block already makes
  // `running` 1, which is the cap.
  queue->async(counted(1));
  // If it ran after all, its 0 would show up in `order`.
  EXPECT_FALSE(queue->run_here(counted(0))) << "a busy queue leaves the block to its caller";
  queue->async(counted(2));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "nothing runs beside the caller's block";
  }
  gate.release();
  other.join();
  EXPECT_TRUE(here);
  // Checked before the queue is destroyed, to show that the end of the caller's block is enough to
  // set the waiting ones going.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 2;
  })) << "the blocks handed over meanwhile run once it ended";
  queue.reset();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchQueue, AConcurrentQueueNeverRunsABlockOnItsCallersThread) {
  auto queue = concurrent("test.nothere", 2);
  bool ran = false;
  // The queue is idle, so its cap of 2 alone makes run_here refuse.
  EXPECT_FALSE(queue->run_here([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(DispatchQueue, IdleThreadsEndAndAreMadeAgainOnDemand) {
  // Built directly because concurrent() takes no idle time; the default of five seconds would slow
  // the test.
  Queue queue(QueueOptions{.label = "test.idle", .max_threads = 4, .idle = 50ms});
  Gate gate;
  for (int n = 0; n < 4; ++n) queue.async(gate.block(n));
  ASSERT_TRUE(gate.reaches(4));
  gate.release();
  EXPECT_TRUE(eventually([&] { return queue.threads() == 0; })) << "idle threads end";
  std::atomic<bool> ran{false};
  // No thread is left to wake, so this call has to start one.
  queue.async([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(DispatchQueue, ABlockThatThrowsIsReportedAndTheQueueGoesOn) {
  // Static, so the hook can count without capturing; set to 0 below in case the test runs more
  // than once in a process.
  static std::atomic<int> panics{0};
  panics = 0;
  kest::async::set_panic_hook([](std::exception_ptr) { ++panics; });
  auto queue = serial("test.throws");
  std::atomic<bool> after{false};
  queue->async([] { throw std::runtime_error("broken block"); });
  queue->async([&] { after = true; });
  // Waits for both blocks, so the hook is still in place when the first one throws.
  queue.reset();
  kest::async::set_panic_hook(nullptr);
  EXPECT_EQ(panics.load(), 1);
  EXPECT_TRUE(after);
}

TEST(DispatchQueue, TheEngineQueueIsOneConcurrentQueueWhoseThreadsNameIt) {
  Queue* seen[2] = {};
  // Two threads race to make the first call; the initialization of a function's static happens
  // once, so both must get the same queue.
  std::thread a([&] { seen[0] = &engine_queue(); });
  std::thread b([&] { seen[1] = &engine_queue(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(engine_queue().label(), "com.kest.desktop.drive.engine");
  EXPECT_FALSE(engine_queue().serial());
  std::mutex mutex;
  std::condition_variable done;
  std::string name;
  engine_queue().async([&] {
    // Linux limits thread names to 15 characters and a terminator, the length the queue cuts its
    // names to.
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    std::lock_guard lock(mutex);
    name = buffer;
    // Notified with the mutex held, so the test cannot wake and leave, taking these locals with
    // it, before the call is done.
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  // The engine queue is never destroyed, so no destructor waits for this block; the test must do
  // so before its locals go.
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return !name.empty(); }));
  // What follows the label's last dot.
  EXPECT_EQ(name, "engine");
}

TEST(DispatchQueue, RunResumesTheTaskWithTheBlocksResultOrItsError) {
  kest::async::testing::FakeRuntime fake;
  auto queue = concurrent("test.run", 2);
  // The coroutine reaches `queue` through the lambda's captures, so the lambda is kept in a
  // variable that outlives the run.
  auto task = [&]() -> kest::async::Task<std::string> {
    std::function<std::thread::id()> where = [] { return std::this_thread::get_id(); };
    const std::thread::id ran_on = co_await run<std::thread::id>(*queue, where);
    std::function<int()> fails = []() -> int { throw std::runtime_error("no such item"); };
    std::string thrown;
    try {
      (void)co_await run<int>(*queue, fails);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    std::function<void()> nothing = [] {};
    // A void body has no value to hand back; this checks that the task still resumes.
    co_await run<void>(*queue, nothing);
    // Compares the thread the first body ran on with the one the task is on now.
    co_return (ran_on != std::this_thread::get_id() ? "elsewhere " : "here ") + thrown;
  };
  auto result = fake.rt().block_on(task());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "elsewhere no such item");
}

}  // namespace
}  // namespace kest::platform::dispatch
