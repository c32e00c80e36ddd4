// The supervisor launcher: a forked supervisor gets exactly its descriptors at their
// numbers, its environment and a session of its own, runs the body, and outlives the
// server, which ends when the daemon's end of its socket closes.
#include "processes/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ksd::processes::launcher {
namespace {

using namespace std::chrono_literals;

// Reports what it was given on descriptor 1, then ends with status 3.
int report(const std::string& state_dir, const std::string& operation_id) {
  std::string line = state_dir + " " + operation_id;
  line += std::string(" KEY=") + (std::getenv("KEY") ? std::getenv("KEY") : "-");
  line += std::string(" PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "-");
  line += std::string(" session=") + (::getsid(0) == ::getpid() ? "own" : "shared");
  line += std::string(" 199=") + (::fcntl(199, F_GETFD) >= 0 ? "open" : "closed");
  line += std::string(" 5=") + (::fcntl(5, F_GETFD) >= 0 ? "open" : "closed");
  std::this_thread::sleep_for(200ms);
  (void)!::write(1, line.data(), line.size());
  return 3;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

TEST(Launcher, ForksSupervisorsThatOutliveTheServer) {
  // First, while the test has one thread.
  auto launcher = Launcher::serve(report);
  ASSERT_TRUE(launcher) << launcher.error().chain();
  const pid_t server = (*launcher)->pid();

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  kest::files::Fd out_read(out[0]), out_write(out[1]);
  kest::files::Fd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  kest::files::Fd stray(::open("/dev/null", O_RDONLY));  // not handed over
  Request request{"/state", "op-1", {{1, out_write.get()}, {199, extra.get()}}, {{"KEY", "value"}}};
  auto launched = (*launcher)->launch(request);
  ASSERT_TRUE(launched) << launched.error().chain();
  EXPECT_GT(launched->pid, 0);
  out_write.reset();

  // The server goes with its socket; the supervisor lives on.
  launcher->reset();
  for (int i = 0; i < 500 && ::waitpid(server, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(::kill(server, 0), -1) << "the server ended";
  EXPECT_EQ(read_all(out_read.get()), "/state op-1 KEY=value PATH=- session=own 199=open 5=closed");
  pollfd p{launched->pidfd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the pidfd reports the end";
}

// The server's children that are not among `launched`: its waiting spare.
std::vector<pid_t> spares(pid_t server, const std::vector<pid_t>& launched) {
  std::ifstream in("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children");
  std::vector<pid_t> out;
  pid_t pid;
  while (in >> pid)
    if (std::find(launched.begin(), launched.end(), pid) == launched.end()) out.push_back(pid);
  return out;
}

TEST(Launcher, LaunchesOneAfterAnotherAndWithoutItsSpare) {
  auto launcher = Launcher::serve(report);
  ASSERT_TRUE(launcher) << launcher.error().chain();
  const pid_t server = (*launcher)->pid();
  std::vector<pid_t> launched;
  auto launch = [&](const std::string& id) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    kest::files::Fd out_read(out[0]), out_write(out[1]);
    auto started = (*launcher)->launch(Request{"/state", id, {{1, out_write.get()}}, {{"KEY", id}}});
    if (!started) return "not launched: " + started.error().chain();
    launched.push_back(started->pid);
    out_write.reset();
    return read_all(out_read.get());
  };
  EXPECT_EQ(launch("a"), "/state a KEY=a PATH=- session=own 199=closed 5=closed");
  EXPECT_EQ(launch("b"), "/state b KEY=b PATH=- session=own 199=closed 5=closed");

  // A spare that is gone is no matter: the next launch forks at the request.
  std::vector<pid_t> waiting;
  for (int i = 0; i < 500 && (waiting = spares(server, launched)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.size(), 1u) << "one spare waits";
  ASSERT_EQ(::kill(waiting.front(), SIGKILL), 0);
  for (int i = 0; i < 500 && ::kill(waiting.front(), 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(launch("c"), "/state c KEY=c PATH=- session=own 199=closed 5=closed");
  EXPECT_EQ(launch("d"), "/state d KEY=d PATH=- session=own 199=closed 5=closed");

  // The server goes with its socket, and its spare with it.
  for (int i = 0; i < 500 && (waiting = spares(server, launched)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting.size(), 1u);
  launcher->reset();
  for (int i = 0; i < 500 && ::waitpid(server, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(waiting.front()) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the spare ended with the server";
}

TEST(Launcher, RefusesMoreDescriptorsThanItTakes) {
  auto launcher = Launcher::serve(report);
  ASSERT_TRUE(launcher);
  Request request{"/state", "op", {}, {}};
  for (int i = 0; i < 17; ++i) request.fds.emplace_back(10 + i, 0);
  EXPECT_FALSE((*launcher)->launch(request));
}

}  // namespace
}  // namespace ksd::processes::launcher
