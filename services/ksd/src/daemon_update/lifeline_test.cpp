/*
 * Races the lifeline against a long sleep while a helper thread ends or feeds the pipe that stands
 * in for standard input. The parameter chooses between a byte followed by the close and the close
 * alone; both must complete the lifeline.
 */
#include "daemon_update/lifeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"

namespace ksd::daemon_update {
namespace {

using namespace std::chrono_literals;
using kest::async::Task;

// Puts a pipe on standard input for one test and restores the old one after.
class KsdLifeline : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The copy keeps the real standard input alive while descriptor 0 is the pipe. Closing fds[0]
    // after the dup2 leaves descriptor 0 as the test's read end.
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  void TearDown() override {
    if (write_end_ >= 0) ::close(write_end_);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  int saved_ = -1;
  int write_end_ = -1;
};

Task<int> lifeline_then(int value) {
  co_await lifeline();
  co_return value;
}
Task<int> long_wait(int value) {
  (void)co_await kest::async::sleep_for(30s);
  co_return value;
}

TEST_P(KsdLifeline, CompletesWhenTheOneReadReturns) {
  const bool write_a_byte = GetParam();
  auto runtime = kest::async::Runtime::create();
  ASSERT_TRUE(runtime);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    if (write_a_byte) (void)!::write(write_end_, "x", 1);
    ::close(write_end_);
    // Tells TearDown that the descriptor is already closed; the join in the test comes before
    // TearDown looks at it.
    write_end_ = -1;
  });
  auto started = std::chrono::steady_clock::now();
  auto winner = (*runtime)->block_on(kest::async::race(lifeline_then(1), long_wait(2)));
  closer.join();
  ASSERT_TRUE(winner) << winner.error().chain();
  EXPECT_EQ(winner->value, 1);
  // The close comes after 50 ms and the rival sleeps for 30 s, so 10 s separates the two outcomes
  // even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

INSTANTIATE_TEST_SUITE_P(EndOfInputOrData, KsdLifeline, ::testing::Bool());

}  // namespace
}  // namespace ksd::daemon_update
