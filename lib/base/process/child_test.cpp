/*
 * Runs spawn and the Child handle against real programs and checks what the started process looks
 * like from inside and outside. The tests build a Command, spawn it and observe the result through
 * a pipe, /proc, a pidfd or the returned status. The run helper bundles spawning, draining stdout
 * and waiting, in that order. A test that reads to end of file drops its own write end of the pipe
 * first, because the read could not finish while the parent still held it. Long sleeps keep a
 * child alive until a kill or the dropped handle ends it.
 */
#include "base/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/race.h"
#include "base/async/runtime.h"

namespace kest::process {
namespace {

using namespace std::chrono_literals;

// Both ends are close-on-exec, so a child holds an end only through an explicit mapping in `fds`.
struct Pipe {
  files::Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Everything readable from `fd` until end of file (bounded by the child's life).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::vector<std::pair<std::string, std::string>> basic_env() { return {{"PATH", "/usr/bin:/bin"}}; }

// Runs `command` with stdout on a pipe; returns the output and the exit status.
std::pair<std::string, ExitStatus> run(Command command) {
  // `command` is a by-value copy, so adding the stdout mapping leaves the caller's Command alone.
  Pipe out;
  command.fds.push_back({1, out.write.get()});
  auto child = spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().chain());
  if (!child) return {};
  out.write.reset();
  // Draining comes before wait: a child that filled the pipe would block in write and not exit,
  // and the wait would hang with it.
  std::string text = read_all(out.read.get());
  auto status = child->wait();
  EXPECT_TRUE(status);
  return {text, status ? *status : ExitStatus{}};
}

std::set<int> parse_fds(const std::string& text) {
  std::set<int> fds;
  std::istringstream in(text);
  // Extraction stops at the first token that is not a number, and the set makes the order of the
  // listing irrelevant.
  int fd;
  while (in >> fd) fds.insert(fd);
  return fds;
}

// Field `index` (1-based, as in proc(5)) of /proc/PID/stat.
long stat_field(pid_t pid, int index) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Field 2 is the program name in parentheses and may itself hold spaces or ')', so parsing
  // starts after the last ')'. Skipping two characters lands on field 3, the state letter. For
  // index 5 the loop reads fields 3, 4 and 5 and keeps the last, the process group.
  auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) rest >> field;
  return std::stol(field);
}

TEST(Spawn, TheChildHasExactlyTheMappedDescriptors) {
  // Leaky descriptors in the parent, without close-on-exec, at low numbers.
  std::vector<files::Fd> leaks;
  for (int i = 0; i < 6; ++i) leaks.emplace_back(::open("/dev/null", O_RDONLY));
  // If only 0, 1 and 2 were open before, the leaks took 3 to 8 and this one gets 9, which is also
  // the target of the last mapping below. Installing the mappings one after another without care
  // would then overwrite a source still to be used.
  files::Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Pipe out;
  // A source that sits on another mapping's target number must still arrive whole.
  Command command{.program = "/bin/ls", .args = {"-1", "/proc/self/fd"}, .env = basic_env()};
  command.fds = {{0, devnull.get()}, {1, out.write.get()}, {2, out.write.get()}, {9, leaks[0].get()}};
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().chain();
  out.write.reset();
  auto listed = parse_fds(read_all(out.read.get()));
  ASSERT_TRUE(child->wait());
  // ls's own directory descriptor takes the lowest free number, 3.
  EXPECT_EQ(listed, (std::set<int>{0, 1, 2, 3, 9}));
}

TEST(Spawn, ExecFailureComesBackAsAnError) {
  struct Case {
    const char* name;
    Command command;
    std::string chain;
    int err;
  };
  // The first three messages name the system call that failed, the other three describe a command
  // refused for its contents. The errno must survive in both kinds, not just the text.
  const Case cases[] = {
      {"missing program", {.program = "/no/such/program", .env = basic_env()},
       "Failed to start /no/such/program: execve: No such file or directory", ENOENT},
      {"not executable", {.program = "/dev/null", .env = basic_env()},
       "Failed to start /dev/null: execve: Permission denied", EACCES},
      {"bad directory", {.program = "/bin/true", .env = basic_env(), .cwd = "/no/such/dir"},
       "Failed to start /bin/true: chdir: No such file or directory", ENOENT},
      {"not in PATH", {.program = "no-such-tool-here", .env = basic_env()},
       "Failed to start no-such-tool-here: not found in PATH", ENOENT},
      {"bad variable name", {.program = "/bin/true", .env = {{"A=B", "1"}}},
       "Failed to start /bin/true: bad environment variable name \"A=B\"", EINVAL},
      {"descriptor mapped twice", {.program = "/bin/true", .fds = {{3, 0}, {3, 1}}},
       "Failed to start /bin/true: descriptor 3 mapped twice", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().chain(), c.chain);
    EXPECT_EQ(child.error().sys_errno(), c.err);
  }
}

// The child borrows the parent's memory until it runs the program: what it changes in
// itself (handlers, mask, descriptors, folder) stays its own, whether it starts or fails.
std::atomic<int> usr1_seen{0};
void on_usr1(int) { usr1_seen.fetch_add(1); }

TEST(Spawn, TheParentKeepsItsHandlersMaskDescriptorsAndFolder) {
  struct sigaction handler {};
  // Value-initialized, so the handler is installed with no flags and an empty extra mask.
  struct sigaction previous {};
  handler.sa_handler = on_usr1;
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  sigset_t mask_before;
  // With a null new set the call just reads the current mask, and SIG_SETMASK has no effect.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  Pipe kept;
  char cwd_before[4096];
  ASSERT_NE(::getcwd(cwd_before, sizeof cwd_before), nullptr);

  // One start that succeeds, one that fails at the directory and one that fails at the program
  // after asking for a new session, so both outcomes are checked for side effects on the parent.
  const Command commands[] = {
      {.program = "/bin/true", .env = basic_env(), .cwd = "/", .fds = {{0, kept.read.get()}}},
      {.program = "/bin/true", .env = basic_env(), .cwd = "/no/such/dir"},
      {.program = "/no/such/program", .env = basic_env(), .grouping = Grouping::new_session},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.program + " in " + command.cwd.value_or(""));
    auto child = spawn(command);
    if (child) {
      EXPECT_TRUE(child->wait());
    }
    usr1_seen = 0;
    // raise returns after the handler has run in this thread, so the count is exactly 1. A handler
    // lost to the child's setup would leave it at 0 or let the signal end the test process.
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(usr1_seen.load(), 1);
    sigset_t mask_after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
    for (int sig = 1; sig < NSIG; ++sig)
      EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&mask_before, sig)) << sig;
    // A byte sent through the pipe and back shows that both ends are still open and still joined.
    // Reading it leaves the pipe empty for the next pass.
    EXPECT_EQ(::write(kept.write.get(), "x", 1), 1);
    char got = 0;
    EXPECT_EQ(::read(kept.read.get(), &got, 1), 1);
    char cwd_after[4096];
    ASSERT_NE(::getcwd(cwd_after, sizeof cwd_after), nullptr);
    EXPECT_STREQ(cwd_after, cwd_before);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Spawn, EnvironmentArgumentsAndDirectoryAreExact) {
  // The bare name "env" also exercises the lookup in the PATH of the command's own environment.
  auto [env, env_status] = run({.program = "env", .env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this one"}}});
  EXPECT_EQ(env, "PATH=/usr/bin:/bin\nONLY=this one\n");
  EXPECT_TRUE(env_status.success());

  // The shell prints its own argument list with each NUL turned into '|', so "a b" shows up as one
  // argument and the final NUL gives the '|' after "c". The pwd line then proves the directory and
  // exit 3 the status.
  auto [args, args_status] =
      run({.program = "/bin/sh", .args = {"-c", "tr '\\0' '|' < /proc/$$/cmdline; echo; pwd; exit 3", "a b", "c"},
           .arg0 = "name", .env = basic_env(), .cwd = "/usr"});
  EXPECT_EQ(args, "name|-c|tr '\\0' '|' < /proc/$$/cmdline; echo; pwd; exit 3|a b|c|\n/usr\n");
  EXPECT_EQ(args_status.code, 3);
  EXPECT_EQ(args_status.describe(), "exit status 3");
}

TEST(Spawn, GroupingPutsTheChildWhereAsked) {
  struct Case {
    Grouping grouping;
    bool own_group;
    bool own_session;
  };
  for (const auto& c : {Case{Grouping::inherit, false, false}, Case{Grouping::new_group, true, false},
                        Case{Grouping::new_session, true, true}}) {
    auto child = spawn({.program = "/bin/sleep", .args = {"30"}, .env = basic_env(), .grouping = c.grouping});
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    // spawn returns once the child has reached exec, after its group and session were set.
    EXPECT_EQ(child->own_group(), c.own_group);
    // A group or session leader has its own pid as the group or session id, so comparing the
    // fields with the pid tells whether it leads.
    EXPECT_EQ(stat_field(pid, 5) == pid, c.own_group);    // pgrp
    EXPECT_EQ(stat_field(pid, 6) == pid, c.own_session);  // session
    if (!c.own_group) {
      EXPECT_EQ(stat_field(pid, 5), ::getpgrp());
    }
  }
}

TEST(Spawn, APseudoTerminalBecomesTheControllingTerminal) {
  // The trailing sleep keeps the terminal open on the child's side while the parent is still
  // reading its output.
  auto child = spawn({.program = "/bin/sh", .args = {"-c", "tty; test -t 0 && test -t 2 && echo all-tty; sleep 30"},
                      .env = basic_env(), .pty = true});
  ASSERT_TRUE(child) << child.error().chain();
  ASSERT_TRUE(child->pty());
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find("all-tty") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {child->pty().get(), POLLIN, 0};
    // The 100 ms limit brings control back to the loop condition, so the 10 s deadline holds even
    // when the terminal stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = ::read(child->pty().get(), buffer, sizeof buffer);
    if (n > 0) seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find("/dev/pts/"), std::string::npos) << seen;
  EXPECT_NE(seen.find("all-tty"), std::string::npos) << seen;
  EXPECT_NE(stat_field(child->pid(), 7), 0);  // tty_nr: it has a controlling terminal
  EXPECT_EQ(stat_field(child->pid(), 6), child->pid());
}

TEST(Child, DroppingItKillsTheWholeGroup) {
  Pipe out;
  Command command{.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $!; wait"}, .env = basic_env()};
  command.fds = {{1, out.write.get()}};
  pid_t grandchild = -1;
  files::Fd grandchild_fd;
  {
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error().chain();
    out.write.reset();
    // Reads up to the newline instead of to end of file, because the background sleep inherits the
    // pipe and would hold it open for its 300 seconds.
    std::string line;
    char c;
    while (::read(out.read.get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
    // Opened while the grandchild is alive, so the descriptor keeps referring to that process even
    // if its pid is reused later.
    grandchild_fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
    ASSERT_TRUE(grandchild_fd);
  }
  // The grandchild is not ours to reap; its pidfd turns readable when it dies.
  struct pollfd p {grandchild_fd.get(), POLLIN, 0};
  // The 10 s limit is far below the 300 s sleep, so a readable pidfd means the group was killed,
  // not that the sleep ran out.
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
}

TEST(Child, WaitsBlockingWithATimeoutAndFromATask) {
  auto sleeper = spawn({.program = "/bin/sleep", .args = {"30"}, .env = basic_env()});
  ASSERT_TRUE(sleeper);
  auto early = sleeper->wait_for(20ms);
  ASSERT_TRUE(early);
  // The outer Result succeeded; the empty optional inside says the child is still running.
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(sleeper->kill(SIGTERM));
  auto killed = sleeper->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_EQ(killed->describe(), "killed by signal 15");

  auto rt = async::Runtime::create({.workers = 2});
  ASSERT_TRUE(rt);
  auto quick = spawn({.program = "/bin/sh", .args = {"-c", "sleep 0.05; exit 4"}, .env = basic_env()});
  ASSERT_TRUE(quick);
  auto status = (*rt)->block_on(quick->wait_async());
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(status->code, 4);

  // A cancelled async wait leaves the child running and waitable.
  auto slow = spawn({.program = "/bin/sleep", .args = {"30"}, .env = basic_env()});
  ASSERT_TRUE(slow);
  // The outer optional tells a wait that did not finish apart from one that finished with an
  // error.
  std::optional<Result<ExitStatus>> waited;
  // The second branch finishes at once and wins, so the branch waiting for the 30 s sleep is
  // cancelled and stores its error in `waited`.
  auto won = (*rt)->block_on([&]() -> async::Task<Result<async::RaceWinner<int>>> {
    co_return co_await async::race(
        [&]() -> async::Task<int> {
          waited = co_await slow->wait_async();
          co_return 0;
        }(),
        []() -> async::Task<int> { co_return 1; }());
  }());
  ASSERT_TRUE(won);
  ASSERT_TRUE(waited && !*waited);
  EXPECT_TRUE(async::is_cancelled(waited->error()));
  // A zero timeout merely checks the state: an empty result shows the cancelled wait neither
  // reaped nor ended the child.
  auto still = slow->wait_for(0ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
}

TEST(Child, DetachedChildrenOutliveTheirHandle) {
  pid_t pid;
  {
    auto child = spawn({.program = "/bin/sleep", .args = {"30"}, .env = basic_env()});
    ASSERT_TRUE(child);
    pid = child->pid();
    child->detach();
  }
  // Signal 0 delivers nothing and just checks that the pid exists. The group kill that follows
  // works because the default grouping made the child a group leader.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(-pid, SIGKILL);
  // The dropped handle no longer reaps this child, so the test collects it itself to leave no
  // zombie behind.
  files::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  }
}

}  // namespace
}  // namespace kest::process
