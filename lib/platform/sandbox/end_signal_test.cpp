// The launcher program and its end signal: a stop sent at any step of the run's set-up
// ends the run as one sent while the command runs does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/files/fd.h"
#include "base/process/child.h"
#include "platform/sandbox/launcher.h"
#include "platform/sandbox/run.h"

namespace kest::platform::sandbox {
namespace {

using namespace std::chrono_literals;

process::Command launcher_command(const std::string& launcher, int null, std::vector<std::string> words) {
  process::Command command;
  command.program = launcher;
  command.args = {"-p", "(version 1)\n(allow default)\n", "--"};
  command.args.insert(command.args.end(), words.begin(), words.end());
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.fds = {{0, null}, {1, null}, {2, null}};
  // As the daemon starts it: with the end signal blocked until the launcher takes it.
  command.blocked = {end_signal};
  return command;
}

// The stop is sent after a growing delay from the spawn, so that it lands at each step
// of the set-up in turn (the checks, the namespaces, the pipes, the fork) and then in
// the running command. Every run ends as killed: the launcher never dies of the stop.
TEST(EndSignal, AStopAtEachStepOfTheSetUpEndsTheRunAsKilled) {
  auto launcher = launcher_path();
  ASSERT_TRUE(launcher) << launcher.error().chain();
  files::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(null);
  {
    auto probe = process::spawn(launcher_command(launcher->string(), null.get(), {"/bin/true"}));
    ASSERT_TRUE(probe) << probe.error().chain();
    auto status = probe->wait_for(30s);
    ASSERT_TRUE(status && *status);
    if ((*status)->code == launcher_failure_status) GTEST_SKIP() << "the launcher cannot confine a run here";
    ASSERT_EQ((*status)->code, 0);
  }
  for (int step = 0; step < 60; ++step) {
    auto child = process::spawn(launcher_command(launcher->string(), null.get(), {"/bin/sleep", "30"}));
    ASSERT_TRUE(child) << child.error().chain();
    std::this_thread::sleep_for(step * 100us);
    ASSERT_TRUE(child->signal(end_signal));
    auto status = child->wait_for(30s);
    ASSERT_TRUE(status && *status) << "step " << step << ": the launcher did not end";
    EXPECT_EQ((*status)->signal, SIGKILL) << "step " << step << ": " << (*status)->describe();
  }
}

}  // namespace
}  // namespace kest::platform::sandbox
