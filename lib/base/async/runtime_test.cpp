#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/async/test_support.h"
#include "base/async/timer.h"

namespace kest::async {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;

TEST(Runtime, BlockOnReturnsTheTaskValueAndFlattensResults) {
  FakeRuntime f;
  auto plain = f.rt().block_on([]() -> Task<int> { co_return 41 + 1; }());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 42);

  auto failed = f.rt().block_on([]() -> Task<Result<int>> { co_return fail("no luck"); }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no luck");

  auto thrown = f.rt().block_on([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "boom");
}

std::atomic<int> panics{0};
void count_panic(std::exception_ptr) { panics.fetch_add(1); }

TEST(Runtime, EveryCatchAllBoundaryCallsThePanicHookOnceAndThreadsAreNamed) {
  panics = 0;
  set_panic_hook(&count_panic);
  {
    FakeRuntime f;
    Runtime& rt = f.rt();
    auto name = rt.block_on([&]() -> Task<Result<std::string>> {
      co_return co_await rt.blocking([] {
        char text[16] = {};
        ::pthread_getname_np(::pthread_self(), text, sizeof text);
        return std::string(text);
      });
    }());
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, kWorkerThreadName);
    EXPECT_EQ(panics.load(), 0);
    (void)rt.block_on([&]() -> Task<Result<>> {
      co_return co_await rt.blocking([] { throw std::logic_error("pool"); });
    }());
    EXPECT_EQ(panics.load(), 1);
    (void)rt.block_on([]() -> Task<int> {
      throw std::runtime_error("task");
      co_return 0;
    }());
    EXPECT_EQ(panics.load(), 2);
    rt.spawn([]() -> Task<> {
      throw std::runtime_error("spawned");
      co_return;
    }());
    for (int i = 0; i < 200 && panics.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(panics.load(), 3);
  }
  set_panic_hook(nullptr);
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  FakeRuntime f;
  Runtime& rt = f.rt();
  // From a worker, and from a blocking pool thread.
  auto from_worker = rt.block_on([&]() -> Task<Result<int>> {
    co_return rt.block_on([]() -> Task<int> { co_return 1; }());
  }());
  auto from_pool = rt.block_on([&]() -> Task<Result<int>> {
    co_return co_await rt.blocking([&] { return rt.block_on([]() -> Task<int> { co_return 1; }()); });
  }());
  for (const auto* result : {&from_worker, &from_pool}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "block_on called from a runtime thread");
    EXPECT_EQ(result->error().sys_errno(), EDEADLK);
  }
}

TEST(Runtime, BlockOnAfterShutdownFailsInsteadOfHanging) {
  FakeRuntime f;
  f.rt().shutdown();
  auto result = f.rt().block_on([]() -> Task<int> { co_return 1; }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sys_errno(), ECANCELED);
}

TEST(Runtime, CreationHonoursTheWorkerCount) {
  auto rt = Runtime::create({.workers = 3});
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->workers(), 3u);
  auto dflt = Runtime::create();
  ASSERT_TRUE(dflt);
  EXPECT_EQ((*dflt)->workers(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockingRunsOnThePoolAndTurnsExceptionsIntoErrors) {
  FakeRuntime f;
  Runtime& rt = f.rt();
  auto out = rt.block_on([&]() -> Task<Result<std::thread::id>> {
    co_return co_await rt.blocking([] { return std::this_thread::get_id(); });
  }());
  ASSERT_TRUE(out);
  EXPECT_NE(*out, std::this_thread::get_id());

  auto passed = rt.block_on([&]() -> Task<Result<int>> {
    co_return co_await rt.blocking([]() -> Result<int> { return fail("job said no"); });
  }());
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "job said no");

  auto thrown = rt.block_on([&]() -> Task<Result<>> {
    co_return co_await rt.blocking([] { throw std::logic_error("disk on fire"); });
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().chain(), "blocking job failed: disk on fire");
}

// Threads that watch for more work after each step: a stream of steps hopping between
// the workers and the pool all run, a task parked at the end goes with the runtime, and
// once the work stops no thread keeps a processor busy.
TEST(Runtime, AWatchingRuntimeRunsEveryStepAndFallsIdleWhenTheWorkStops) {
  auto created = Runtime::create({.workers = 2, .blocking_threads = 2, .watch = true});
  ASSERT_TRUE(created);
  std::unique_ptr<Runtime> rt = std::move(*created);
  auto hops = rt->block_on([](Runtime& rt) -> Task<Result<int>> {
    int total = 0;
    for (int i = 0; i < 2000; ++i) {
      auto step = co_await rt.blocking([i] { return i % 7; });
      if (!step) co_return unexpected(step.error());
      total += *step;
    }
    co_return total;
  }(*rt));
  ASSERT_TRUE(hops);
  int expected = 0;
  for (int i = 0; i < 2000; ++i) expected += i % 7;
  EXPECT_EQ(*hops, expected);

  // Idle: the process's processor time grows by far less than the time that passes.
  std::this_thread::sleep_for(50ms);
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpu() - before, 100ms);

  auto parked = std::make_shared<int>(1);
  std::weak_ptr<int> parked_alive = parked;
  std::atomic<bool> waiting{false};
  rt->spawn([](std::shared_ptr<int> held, std::atomic<bool>& waiting) -> Task<> {
    auto wakeup = detail::Wakeup::make();
    waiting = true;
    (void)co_await wakeup->wait();
  }(std::move(parked), waiting));
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  rt.reset();
  EXPECT_TRUE(parked_alive.expired());
}

TEST(Runtime, CancelledBlockingJobComesBackAsAnErrorAfterItFinishes) {
  FakeRuntime f;
  Runtime& rt = f.rt();
  std::latch release(1);
  std::atomic<bool> job_finished{false};
  std::optional<Result<int>> loser;
  Notify started;
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    release.count_down();
  });
  auto won = rt.block_on([&]() -> Task<Result<RaceWinner<int>>> {
    // The winner finishes once the job runs, so the loser is cancelled mid-job.
    co_return co_await race(
        [&]() -> Task<int> {
          (void)co_await started.notified();
          co_return 1;
        }(),
        [&]() -> Task<int> {
          loser = co_await rt.blocking([&] {
            started.notify_one();
            release.wait();
            job_finished = true;
            return 5;
          });
          co_return 2;
        }());
  }());
  opener.join();
  ASSERT_TRUE(won);
  EXPECT_EQ(won->index, 0u);
  // The race waited for the job to end before the loser could go on.
  EXPECT_TRUE(job_finished);
  ASSERT_TRUE(loser.has_value());
  ASSERT_FALSE(*loser);
  EXPECT_TRUE(is_cancelled(loser->error()));
}

TEST(Runtime, ACancelledJobThatHasNotStartedIsSkipped) {
  auto created = Runtime::create({.workers = 2, .blocking_threads = 1});
  ASSERT_TRUE(created);
  Runtime& rt = **created;
  std::latch release(1);
  std::atomic<bool> second_ran{false};
  Notify busy;
  std::optional<Result<int>> loser;
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    release.count_down();
  });
  auto won = rt.block_on([&]() -> Task<Result<RaceWinner<int>>> {
    // The only pool thread is busy, so the loser's job is still queued when cancelled.
    rt.spawn(rt.blocking([&] {
      busy.notify_one();
      release.wait();
    }));
    (void)co_await busy.notified();
    co_return co_await race(
        []() -> Task<int> { co_return 1; }(),
        [&]() -> Task<int> {
          loser = co_await rt.blocking([&] {
            second_ran = true;
            return 5;
          });
          co_return 2;
        }());
  }());
  opener.join();
  ASSERT_TRUE(won);
  ASSERT_TRUE(loser && !*loser);
  EXPECT_TRUE(is_cancelled(loser->error()));
  EXPECT_FALSE(second_ran);
}

// A task suspended in a wait when its runtime goes is dropped with the runtime, as its
// other suspended tasks are: whatever still holds the wait (the task itself, or a clock
// that outlives the runtime) keeps no task, and waking it later reaches nothing.
TEST(Runtime, DestructionDropsTasksParkedInWaits) {
  FakeRuntime f;
  // Parked on a wake-up the task alone owns.
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> owned_alive = owned;
  std::atomic<bool> waiting{false};
  f.rt().spawn([](std::shared_ptr<int> held, std::atomic<bool>& waiting) -> Task<> {
    auto wakeup = detail::Wakeup::make();
    waiting = true;
    (void)co_await wakeup->wait();
  }(std::move(owned), waiting));
  // Asleep on the fake clock, which outlives the runtime.
  auto asleep = std::make_shared<int>(2);
  std::weak_ptr<int> asleep_alive = asleep;
  f.rt().spawn([](std::shared_ptr<int> held) -> Task<> { (void)co_await sleep_for(1h); }(std::move(asleep)));
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1, 10s));

  f.runtime.reset();
  EXPECT_TRUE(owned_alive.expired());
  EXPECT_TRUE(asleep_alive.expired());
  f.clock->advance(2h);
  EXPECT_EQ(f.clock->sleepers(), 0u);
}

// A wake-up whose last holder lets it go on another thread just as the runtime goes:
// the loop waits for it to end, so that neither its waiting task nor its record of the
// parked wait outlives the loop they belong to.
TEST(Runtime, AWaitLetGoAsTheRuntimeGoesEndsBeforeTheLoop) {
  auto created = Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(created);
  std::atomic<bool> dying{false}, waiting{false}, task_gone{false};
  std::shared_ptr<detail::Wakeup> wakeup(new detail::Wakeup, [&](detail::Wakeup* w) {
    dying = true;
    std::this_thread::sleep_for(300ms);  // the destructor has yet to run
    delete w;
  });
  struct Marks {
    std::atomic<bool>* gone;
    ~Marks() { *gone = true; }
  };
  (*created)->spawn([](detail::Wakeup* w, std::atomic<bool>& waiting, std::shared_ptr<Marks> marks) -> Task<> {
    waiting = true;
    (void)co_await w->wait();
  }(wakeup.get(), waiting, std::make_shared<Marks>(&task_gone)));
  ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
  // The only worker runs this after the task's step, which parks the wait.
  std::atomic<bool> stepped{false};
  asio::post((*created)->io_context(), [&] { stepped = true; });
  ASSERT_TRUE(testing::eventually([&] { return stepped.load(); }));
  std::thread last([&] { wakeup.reset(); });
  ASSERT_TRUE(testing::eventually([&] { return dying.load(); }));
  created->reset();
  EXPECT_TRUE(task_gone) << "the runtime went before the task waiting on it did";
  last.join();
  EXPECT_TRUE(task_gone);
}

// What a blocking job holds is let go before its waiter goes on: a task that reopens
// what the job used (a store and its folder's lock) finds it free. The job's capture
// takes a while to let go, as a store that closes its database does.
TEST(Runtime, ABlockingJobLetsGoOfWhatItHoldsBeforeItsWaiterGoesOn) {
  auto created = Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(created);
  Runtime& rt = **created;
  struct SlowToLetGo {
    std::atomic<bool>* released;
    ~SlowToLetGo() {
      std::this_thread::sleep_for(100ms);
      *released = true;
    }
  };
  for (bool throws : {false, true}) {
    std::atomic<bool> released{false};
    auto held = std::make_shared<SlowToLetGo>(&released);
    auto seen = rt.block_on([](Runtime& rt, std::shared_ptr<SlowToLetGo> held, bool throws,
                               std::atomic<bool>& released) -> Task<bool> {
      // Named: GCC 12 destroys a lambda built inside a co_await's operand twice.
      auto job = [held = std::move(held), throws] {
        if (throws) throw std::runtime_error("fails");
        return 1;
      };
      auto done = co_await rt.blocking(std::move(job));
      EXPECT_EQ(done.has_value(), !throws);
      co_return released.load();
    }(rt, std::move(held), throws, released));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(*seen) << (throws ? "a job that threw" : "a job that returned");
  }
}

// A task waiting on a blocking job that the pool never ran, because the job was still
// queued when the runtime shut down, goes with the runtime, and what it held with it.
TEST(Runtime, ATaskWaitingOnAJobDroppedAtShutdownGoesWithTheRuntime) {
  int dropped = 0;
  // The pool may still take the queued job before it stops: then the round is run again.
  for (int round = 0; round < 20 && dropped == 0; ++round) {
    auto created = Runtime::create({.workers = 1, .blocking_threads = 1});
    ASSERT_TRUE(created);
    Runtime* rt = created->get();
    std::atomic<bool> busy{false}, submitting{false}, queued_ran{false};
    // The only pool thread stays busy until the loop has stopped.
    rt->spawn(rt->blocking([rt, &busy] {
      busy = true;
      (void)testing::eventually([rt] { return rt->io_context().stopped(); });
      std::this_thread::sleep_for(50ms);
    }));
    ASSERT_TRUE(testing::eventually([&] { return busy.load(); }));
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> alive = held;
    rt->spawn([](Runtime* rt, std::shared_ptr<int> held, std::atomic<bool>& submitting,
                 std::atomic<bool>& queued_ran) -> Task<> {
      submitting = true;  // the job is queued before this task first suspends
      (void)co_await rt->blocking([&queued_ran] { queued_ran = true; });
    }(rt, std::move(held), submitting, queued_ran));
    ASSERT_TRUE(testing::eventually([&] { return submitting.load(); }));
    created->reset();
    if (queued_ran) continue;
    ++dropped;
    EXPECT_TRUE(alive.expired()) << "the waiting task outlived its runtime";
  }
  EXPECT_GT(dropped, 0);
}

std::string thread_name() {
  char text[16] = {};
  ::pthread_getname_np(::pthread_self(), text, sizeof text);
  return text;
}

// run_here polls its task on the calling thread: every step after a timer, a blocking
// job or a wake-up from a worker comes back there, while what the task spawns runs on
// the workers; values, results and exceptions come back as block_on gives them.
TEST(Runtime, RunHereStepsOnTheCallingThreadAndSpawnsOnTheWorkers) {
  auto created = Runtime::create({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(created);
  Runtime& rt = **created;
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> steps;
  std::thread::id spawned_on;
  bool current_seen = false;
  auto done = rt.run_here([&]() -> Task<int> {
    steps.push_back(std::this_thread::get_id());
    current_seen = Runtime::current() == &rt;
    (void)co_await sleep_for(5ms);
    steps.push_back(std::this_thread::get_id());
    auto job = [] { return 1; };
    (void)co_await rt.blocking(std::move(job));
    steps.push_back(std::this_thread::get_id());
    auto told = std::make_shared<Notify>();
    rt.spawn([](std::shared_ptr<Notify> told, std::thread::id& on) -> Task<> {
      on = std::this_thread::get_id();
      told->notify_one();
      co_return;
    }(told, spawned_on));
    (void)co_await told->notified();
    steps.push_back(std::this_thread::get_id());
    co_return 42;
  }());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 42);
  EXPECT_TRUE(current_seen);
  EXPECT_EQ(Runtime::current(), nullptr);
  ASSERT_EQ(steps.size(), 4u);
  for (auto step : steps) EXPECT_EQ(step, caller);
  EXPECT_NE(spawned_on, caller);

  auto failed = rt.run_here([]() -> Task<Result<int>> { co_return fail("no luck"); }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no luck");
  auto thrown = rt.run_here([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "boom");

  // From a worker it is refused, as block_on is.
  auto nested = rt.block_on([&]() -> Task<int> {
    auto inner = rt.run_here([]() -> Task<int> { co_return 1; }());
    co_return inner ? 0 : inner.error().sys_errno();
  }());
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, EDEADLK);
}

// The task run_here polls runs its blocking jobs on the thread that waits for it, with
// a thrown exception still coming back as an error; the jobs of a task it spawns, and
// of any other task, go to the pool.
TEST(Runtime, RunHereRunsItsTasksBlockingJobsOnTheWaitingThread) {
  auto created = Runtime::create({.workers = 2, .blocking_threads = 2});
  ASSERT_TRUE(created);
  Runtime& rt = **created;
  const auto caller = std::this_thread::get_id();
  std::thread::id job_on, spawned_job_on;
  std::string thrown_message;
  auto done = rt.run_here([&]() -> Task<int> {
    auto job = [&] {
      job_on = std::this_thread::get_id();
      return 7;
    };
    auto got = co_await rt.blocking(std::move(job));
    auto thrower = []() -> int { throw std::runtime_error("disk gone"); };
    auto thrown = co_await rt.blocking(std::move(thrower));
    if (!thrown) thrown_message = thrown.error().chain();
    auto told = std::make_shared<Notify>();
    rt.spawn([](Runtime& rt, std::shared_ptr<Notify> told, std::thread::id& on) -> Task<> {
      auto job = [&on] { on = std::this_thread::get_id(); };
      (void)co_await rt.blocking(std::move(job));
      told->notify_one();
    }(rt, told, spawned_job_on));
    (void)co_await told->notified();
    co_return got ? *got : 0;
  }());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 7);
  EXPECT_EQ(job_on, caller);
  EXPECT_NE(thrown_message.find("disk gone"), std::string::npos) << thrown_message;
  EXPECT_NE(spawned_job_on, std::thread::id());
  EXPECT_NE(spawned_job_on, caller);

  std::thread::id later_on;
  auto later = rt.block_on([&]() -> Task<int> {
    auto job = [&] { later_on = std::this_thread::get_id(); };
    (void)co_await rt.blocking(std::move(job));
    co_return 0;
  }());
  ASSERT_TRUE(later);
  EXPECT_NE(later_on, caller);
}

// A step still pending when the polled task ends (a dropped race loser's) runs later
// on a worker, not on a thread that has gone on to other work.
TEST(Runtime, RunHereLeavesALateStepToTheWorkers) {
  auto created = Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(created);
  Runtime& rt = **created;
  auto late = detail::Wakeup::make();
  std::atomic<bool> loser_waiting{false}, loser_done{false};
  std::string loser_thread;
  auto won = rt.run_here([&]() -> Task<Result<RaceWinner<int>>> {
    std::vector<Task<int>> tasks;
    tasks.push_back([](std::shared_ptr<detail::Wakeup> late, std::atomic<bool>& waiting, std::atomic<bool>& done,
                       std::string& thread) -> Task<int> {
      waiting = true;
      (void)co_await late->async_wait(false);  // ends only when woken
      thread = thread_name();
      done = true;
      co_return 1;
    }(late, loser_waiting, loser_done, loser_thread));
    tasks.push_back([](std::atomic<bool>& waiting) -> Task<int> {
      while (!waiting) (void)co_await sleep_for(1ms);
      co_return 2;
    }(loser_waiting));
    co_return co_await race(std::move(tasks), RaceStart::first, RaceLosers::dropped);
  }());
  ASSERT_TRUE(won);
  EXPECT_EQ(won->index, 1u);
  EXPECT_FALSE(loser_done);
  late->wake();
  ASSERT_TRUE(testing::eventually([&] { return loser_done.load(); }));
  EXPECT_EQ(loser_thread, kWorkerThreadName);
}

// A task polled on its caller that waits on nothing that comes ends as dropped when
// the runtime goes, and a runtime already shut down refuses at once.
TEST(Runtime, RunHereEndsWhenTheRuntimeGoes) {
  auto created = Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(created);
  Runtime* rt = created->get();
  // The loop's record of parked waits exists before the race with its destruction.
  (void)asio::use_service<detail::ParkedWaits>(rt->io_context());
  auto never = detail::Wakeup::make();
  std::atomic<bool> waiting{false};
  std::thread stopper([&] {
    EXPECT_TRUE(testing::eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(50ms);  // the wait parks
    created->reset();
  });
  auto out = rt->run_here([](std::shared_ptr<detail::Wakeup> never, std::atomic<bool>& waiting) -> Task<int> {
    waiting = true;
    (void)co_await never->wait();
    co_return 1;
  }(never, waiting));
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().sys_errno(), ECANCELED);

  auto other = Runtime::create({.workers = 1, .blocking_threads = 1});
  ASSERT_TRUE(other);
  (*other)->shutdown();
  auto after = (*other)->run_here([]() -> Task<int> { co_return 1; }());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().sys_errno(), ECANCELED);
}

TEST(Clock, FakeClockDrivesASixtySecondTimerAtOnce) {
  FakeRuntime f;
  const auto real_start = std::chrono::steady_clock::now();
  const auto fake_start = f.clock->now();
  const auto system_start = f.clock->system_now();
  std::thread driver([&] {
    ASSERT_TRUE(f.clock->wait_for_sleepers(1, 10s));
    f.clock->advance(59s);
    f.clock->advance(1s);
  });
  auto slept = f.rt().block_on([&]() -> Task<Result<Clock::steady_time>> {
    auto r = co_await sleep_for(60s);
    if (!r) co_return unexpected<Error>(r.error());
    co_return current_clock().now();
  }());
  driver.join();
  ASSERT_TRUE(slept);
  EXPECT_EQ(*slept - fake_start, 60s);
  EXPECT_EQ(f.clock->system_now() - system_start, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

TEST(Clock, AdvanceFiresDueTimersInOrderAndLeavesTheRest) {
  FakeRuntime f(1);
  std::mutex mutex;
  std::vector<int> fired;
  for (int seconds : {30, 10, 20}) {
    // Arguments, not captures: the frame outlives the lambda object.
    f.rt().spawn([](int seconds, std::mutex& mutex, std::vector<int>& fired) -> Task<> {
      if (co_await sleep_for(std::chrono::seconds(seconds))) {
        std::lock_guard lock(mutex);
        fired.push_back(seconds);
      }
    }(seconds, mutex, fired));
  }
  ASSERT_TRUE(f.clock->wait_for_sleepers(3, 10s));
  f.clock->advance(25s);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return fired.size() == 2;
  }));
  EXPECT_EQ(f.clock->sleepers(), 1u);
  f.clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return fired.size() == 3;
  }));
  EXPECT_EQ(fired, (std::vector<int>{10, 20, 30}));
}

TEST(Clock, RealClockSleepsAndAPastDeadlineReturnsAtOnce) {
  auto rt = Runtime::create({.workers = 2});
  ASSERT_TRUE(rt);
  auto result = (*rt)->block_on([]() -> Task<Result<>> {
    auto start = real_clock().now();
    auto r = co_await sleep_for(5ms);
    if (!r) co_return r;
    if (real_clock().now() - start < 5ms) co_return fail("woke early");
    co_return co_await sleep_until(real_clock().now() - 1s);
  }());
  EXPECT_TRUE(result) << result.error().chain();
}

}  // namespace
}  // namespace kest::async
