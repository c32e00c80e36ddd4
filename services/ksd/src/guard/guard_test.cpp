// The helper guard with this test program in the daemon's place: run as "helper-guard" it
// is the guard, run as "daemon" it starts a guarded helper, prints its pid and waits.
#include "guard/guard.h"

#include "base/files/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The shell puts the sleep in the background and waits for it, so the helper alone accounts for
// two processes. Killing just the shell would leave the sleep alive, which is what the group
// checks would notice.
kest::process::Command helper_command() {
  kest::process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "sleep 60 & wait"};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  return command;
}

// The text of /proc/PID/stat, "" once the process is gone (a read of a process that
// ends meanwhile fails with ESRCH).
std::string stat_of(const char* pid) {
  kest::files::Fd fd(::open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string out;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return "";
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// True while a process of group `pgid` is alive (zombies do not count).
bool group_alive(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool alive = false;
  while (auto* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = stat_of(entry->d_name);
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read after the last one. From "12 (a) b) S 1 12" the scan gets state S, parent 1 and
    // group 12.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    // A killed process keeps its /proc entry until its parent reaps it, so a zombie counts as
    // ended.
    if (pgrp == pgid && state != 'Z') alive = true;
  }
  ::closedir(proc);
  return alive;
}

// The live members of group `pgid`.
int live_members(pid_t pgid) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (auto* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = stat_of(entry->d_name);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z')
      ++count;
  }
  ::closedir(proc);
  return count;
}

// Checks every 10 ms for up to 10 seconds, then once more, so a condition that turns true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(KsdGuard, DroppingTheGuardEndsTheHelpersWholeGroup) {
  // Declared outside the block because the guard is destroyed at its end, and the group is
  // examined after that.
  pid_t group;
  {
    auto guard = ksd::guard::spawn(helper_command());
    ASSERT_TRUE(guard) << guard.error().chain();
    ASSERT_TRUE(guard->guarded());
    group = guard->helper().pid();
    EXPECT_EQ(::getpgid(group), group);
    // The helper, its sleeps and the guard.
    ASSERT_TRUE(eventually([&] { return live_members(group) == 3; })) << live_members(group);
  }
  EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
}

// SIGKILL leaves the daemon no chance to run the Guard destructor, so here the end of file comes
// from the kernel closing the dead process's descriptors.
TEST(KsdGuard, KillingTheDaemonEndsTheHelpersWholeGroup) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  kest::files::Fd read_end(out[0]), write_end(out[1]);
  kest::process::Command command;
  command.program = std::string(self, static_cast<size_t>(n));
  command.args = {"daemon"};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.fds = {{1, write_end.get()}};
  auto daemon = kest::process::spawn(command);
  ASSERT_TRUE(daemon) << daemon.error().chain();
  // With this copy closed, the daemon holds the last write end, and a daemon that dies before
  // printing ends the loop below with a read of 0 instead of a 10 second timeout.
  write_end.reset();

  std::string line;
  pollfd ready{read_end.get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 10'000) == 1) {
    char buffer[64];
    ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  pid_t group = std::stoi(line);
  // Waits for the shell, the sleep and the guard to be present, so the kill tests a complete
  // group.
  ASSERT_TRUE(eventually([&] { return live_members(group) == 3; }));

  ASSERT_TRUE(daemon->signal(SIGKILL));
  (void)daemon->wait();
  EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
}

// spawn returns the helper's own start error before it gets to the guard.
TEST(KsdGuard, AHelperThatCannotStartStartsNoGuard) {
  auto command = helper_command();
  command.program = "/no/such/program";
  auto guard = ksd::guard::spawn(command);
  EXPECT_FALSE(guard);
}

TEST(KsdGuard, TheGuardModeRefusesToLeadOrShareItsStartersGroup) {
  // The refusal comes before the read and the kill, so the call returns and the test program
  // survives.
  auto result = ksd::guard::run();  // this test shares its parent's group or leads its own
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), ksd::guard::kRefusal);
}

}  // namespace

// The guard is started from /proc/self/exe, which here is the test program, so both modes must be
// handled before GoogleTest sees the arguments.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "helper-guard") {
    auto result = ksd::guard::run();
    return result ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "daemon") {
    auto guard = ksd::guard::spawn(helper_command());
    if (!guard) return 1;
    std::printf("%d\n", guard->helper().pid());
    // Output to a pipe is buffered in full, so without the flush the pid would stay in this
    // process during the sleep.
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
