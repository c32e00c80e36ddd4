#include "shutdown/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/async/runtime.h"

namespace ksd {
namespace {

using namespace std::chrono_literals;

class KsdShutdown : public ::testing::TestWithParam<int> {};

TEST_P(KsdShutdown, ASignalCompletesTheFutureAndStaysCaught) {
  const int signal_number = GetParam();
  auto runtime = kest::async::Runtime::create();
  ASSERT_TRUE(runtime);
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), signal_number);
  });
  auto result = (*runtime)->block_on(shutdown());
  sender.join();
  EXPECT_TRUE(result) << result.error().chain();

  // With nobody waiting, both signals no longer end the process.
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(20ms);
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, KsdShutdown, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace ksd
