// The retire's time limit, run in a child process on a fake clock: the forced end kills
// the child's own group, never the test's.
#include "main/ksd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/async/timer.h"
#include "base/files/temporary_directory.h"

namespace ksd {
namespace {

using namespace std::chrono_literals;
using kest::Result;
using kest::async::Task;

Task<Result<>> forever() {
  for (;;) {
    auto slept = co_await kest::async::sleep_for(std::chrono::hours(24));
    if (!slept) co_return kest::fail(std::move(slept).error());
  }
}

TEST(KsdRetire, AWorkPastTheTimeLimitEndsWithItsWholeGroup) {
  auto dir = kest::files::TemporaryDirectory::create();
  ASSERT_TRUE(dir);
  auto err_path = dir->path() / "err";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(err, STDERR_FILENO);
    auto clock = std::make_shared<kest::async::FakeClock>();
    std::thread advance([clock, alive = dir->path() / "alive-at-99s"] {
      // The work's sleep and the retire's timer.
      if (clock->wait_for_sleepers(2, 10s)) clock->advance(99s);
      std::this_thread::sleep_for(100ms);
      std::ofstream(alive) << "alive";
      clock->advance(1s);
    });
    advance.detach();
    Bodies bodies = unavailable_bodies();
    bodies.retire = [](const modes::Retire&) -> Result<Work> { return Work(forever); };
    kest::async::RuntimeOptions options;
    options.clock = clock;
    auto result = ksd::main({"--retire", "--support-dir", "s", "--to", "p"}, bodies, std::move(options));
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::ifstream in(err_path);
  std::stringstream err;
  err << in.rdbuf();
  EXPECT_EQ(err.str(), "ksd --retire took too long; it stops with the commands it started\n");
  EXPECT_TRUE(std::filesystem::exists(dir->path() / "alive-at-99s"));
}

}  // namespace
}  // namespace ksd
