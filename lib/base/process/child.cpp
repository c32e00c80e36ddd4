/*
 * Starts programs and follows them until they end. spawn() checks the command, builds a ChildPlan
 * and starts the child, in which exec_child() sets things up and executes the program. A
 * close-on-exec pipe reports back: a ChildFailure names the step that failed, and end of file
 * without data means that none was reported. The Child returned holds a pidfd; try_reap() collects
 * the exit status through it and keeps it in status_, and the waiting methods loop over
 * try_reap(). finish() ends a child whose owner goes away, unless it is detached.
 */
#include "base/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kest::process {

namespace {

// These wrappers call the kernel directly. On failure syscall() returns -1 and sets errno, so
// callers check them like any libc call.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }
int close_range(unsigned first, unsigned last) { return static_cast<int>(::syscall(SYS_close_range, first, last, 0)); }

// The step of the child's set-up that failed, as sent back through the pipe.
enum class Stage : int { setsid, setpgid, controlling_terminal, descriptors, chdir, execve };

struct StageName {
  Stage stage;
  const char* name;
};
constexpr StageName kStageNames[] = {
    {Stage::setsid, "setsid"},       {Stage::setpgid, "setpgid"},
    {Stage::controlling_terminal, "TIOCSCTTY"}, {Stage::descriptors, "dup"},
    {Stage::chdir, "chdir"},         {Stage::execve, "execve"},
};

const char* stage_name(int stage) {
  for (const auto& row : kStageNames)
    if (static_cast<int>(row.stage) == stage) return row.name;
  return "set-up";
}

// Small enough for one pipe write to be atomic, so the parent gets all of it or nothing.
struct ChildFailure {
  int stage;
  int err;
};

[[noreturn]] void child_fail(int pipe_fd, Stage stage) {
  // errno is saved before write() can change it. _exit() skips the exit handlers and stdio
  // buffers, which belong to the parent whose memory is shared.
  ChildFailure failure{static_cast<int>(stage), errno};
  ssize_t ignored = ::write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The program's path: as given when it has a slash, else found in the child's PATH.
Result<std::string> resolve_program(const Command& command) {
  if (command.program.empty()) return fail(Error("empty program name").set_errno(EINVAL));
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // The last PATH entry wins. The default above serves when there is none.
  for (const auto& [name, value] : command.env)
    if (name == "PATH") path = value;
  size_t start = 0;
  // `<=` lets an empty last element count: "/bin:" has size 5, and the second round starts at 5,
  // finds "" and tries ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command.program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return fail(Error("not found in PATH").set_errno(ENOENT));
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  // si_status is an exit code or a signal number depending on si_code. Only WEXITED is waited for,
  // so anything but CLD_EXITED is death by signal.
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  return status;
}

struct Pty {
  files::Fd master;
  files::Fd slave;
};

// The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps this process from taking
// the terminal as its own; the child claims it later. On an early return the Fd members close what
// was opened.
Result<Pty> open_pty() {
  Pty pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master) return fail_errno("posix_openpt");
  if (::grantpt(pty.master.get()) != 0) return fail_errno("grantpt");
  if (::unlockpt(pty.master.get()) != 0) return fail_errno("unlockpt");
  char name[128];
  if (::ptsname_r(pty.master.get(), name, sizeof name) != 0) return fail_errno("ptsname_r");
  pty.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.slave) return fail_errno("open pty slave");
  return pty;
}

// What the child needs, all made before it starts: it shares this process's memory until
// it executes the program, so it makes system calls only (no allocation, no lock).
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  const std::vector<FdMapping>& fds;
  // Sized by the parent, since the child may fill the elements but not allocate.
  std::vector<int>& high;  // the child's own copies of the sources, above the targets
  // Indexed by descriptor from 0 to `top`; true for the numbers that the program is to receive.
  const std::vector<bool>& keep;
  // The highest target, or -1 when nothing is mapped.
  int top;
  // Bounds the closing loop that is used when close_range fails.
  unsigned max_fd = 65536;
  bool new_session = false;
  bool new_group = false;
  int slave = -1;
  sigset_t start_mask{};
  int report = -1;
};

// The child, from its start to the program: resets every handler, makes its session or
// group, places the descriptors, closes the rest, enters the folder and executes; a step
// that fails is reported through the pipe. Only async-signal-safe calls.
[[noreturn]] __attribute__((noinline)) void exec_child(const ChildPlan& plan) {
  // execve would leave ignored signals ignored. A handler would also be a danger before it: once
  // the mask is lifted, it would run in the parent's memory.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  // Comes before TIOCSCTTY, which only a session leader without a terminal may use.
  if (plan.new_session && ::setsid() < 0) child_fail(plan.report, Stage::setsid);
  if (plan.new_group && ::setpgid(0, 0) != 0) child_fail(plan.report, Stage::setpgid);
  if (plan.slave >= 0 && ::ioctl(plan.slave, TIOCSCTTY, 0) != 0)
    child_fail(plan.report, Stage::controlling_terminal);
  // Lift every source above the targets, then place them, then close the rest.
  const int top = plan.top;
  // The pipe's number may itself be a target, and dup2 would then overwrite it. Being lifted
  // first, it gets the lowest free number above `top`, so the copies made next all lie above it
  // and go when everything past it is closed.
  const int report_high = ::fcntl(plan.report, F_DUPFD_CLOEXEC, top + 1);
  if (report_high < 0) child_fail(plan.report, Stage::descriptors);
  for (size_t i = 0; i < plan.fds.size(); ++i) {
    // With copies, a swap such as 1 to 2 and 2 to 1 works; placing directly would overwrite a
    // source before its turn. A descriptor mapped to its own number also gets a real dup2, which
    // clears close-on-exec.
    plan.high[i] = ::fcntl(plan.fds[i].parent_fd, F_DUPFD_CLOEXEC, top + 1);
    if (plan.high[i] < 0) child_fail(report_high, Stage::descriptors);
  }
  for (size_t i = 0; i < plan.fds.size(); ++i)
    if (::dup2(plan.high[i], plan.fds[i].child_fd) < 0) child_fail(report_high, Stage::descriptors);
  // Closes the gaps between targets: with 0, 1 and 5 mapped, these are 2, 3 and 4.
  for (int fd = 0; fd <= top; ++fd)
    if (!plan.keep[static_cast<size_t>(fd)]) ::close(fd);
  const unsigned rh = static_cast<unsigned>(report_high);
  // Everything above `top` goes except the report pipe. With top 2 and the pipe at 7, this closes
  // 3 to 6 and the next step 8 and up. The test avoids an empty range, which close_range refuses.
  if (rh > static_cast<unsigned>(top + 1)) {
    if (close_range(static_cast<unsigned>(top + 1), rh - 1) != 0)
      for (unsigned fd = static_cast<unsigned>(top + 1); fd < rh; ++fd) ::close(static_cast<int>(fd));
  }
  if (close_range(rh + 1, ~0U) != 0)
    for (unsigned fd = rh + 1; fd < plan.max_fd; ++fd) ::close(static_cast<int>(fd));
  // Happens before execve, so a relative program path that has a slash is looked up from the new
  // folder.
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(report_high, Stage::chdir);
  ::sigprocmask(SIG_SETMASK, &plan.start_mask, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  // Reached only when execve fails. On success the kernel closes the pipe, and the parent reads
  // end of file.
  child_fail(report_high, Stage::execve);
}

// Starts the child with vfork: it borrows this process's memory until its execve (or
// _exit) while this thread waits, so no copy of a large process's page tables is made for
// a program about to replace them. The caller blocks every signal first, so that none is
// handled in the child before it has reset its handlers. The child's pid, or -1.
__attribute__((noinline)) pid_t start_child(const ChildPlan& plan) {
  // exec_child() never returns, as vfork demands: a child that left this function would wreck the
  // stack frame the parent still needs.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  return pid;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal);
  return "unknown status";
}

// Checks come first, so a bad command fails before any process exists. When the child reports a
// failed step, it is reaped here and the step's errno goes into the error.
Result<Child> spawn(const Command& command) {
  auto failed = [&](Error e) { return unexpected<Error>(std::move(e).context("Failed to start " + command.program)); };
  auto program = resolve_program(command);
  if (!program) return failed(std::move(program).error());

  // Texts reach the child as C strings: a NUL inside one would cut it short.
  auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  for (const auto& a : command.args)
    if (has_nul(a)) return failed(Error("argument holds a NUL byte").set_errno(EINVAL));
  if ((command.arg0 && has_nul(*command.arg0)) || (command.cwd && has_nul(*command.cwd)))
    return failed(Error("argument holds a NUL byte").set_errno(EINVAL));
  // A '=' in a name would move the split: name "A=B" with value "c" would reach the program as A
  // with value "B=c".
  for (const auto& [name, value] : command.env)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return failed(Error("bad environment variable name \"" + name + "\"").set_errno(EINVAL));

  // The descriptor map, checked before anything is started.
  std::vector<FdMapping> fds = command.fds;
  std::set<int> targets;
  for (const auto& m : fds) {
    if (m.child_fd < 0 || m.parent_fd < 0) return failed(Error("negative descriptor in the map").set_errno(EBADF));
    if (!targets.insert(m.child_fd).second)
      return failed(Error("descriptor " + std::to_string(m.child_fd) + " mapped twice").set_errno(EINVAL));
    // F_GETFD changes nothing and fails when the descriptor is not open.
    if (::fcntl(m.parent_fd, F_GETFD) < 0) return failed(Error::from_errno("descriptor " + std::to_string(m.parent_fd)));
  }
  std::optional<Pty> pty;
  if (command.pty) {
    auto opened = open_pty();
    if (!opened) return failed(std::move(opened).error());
    pty.emplace(std::move(*opened));
    // The terminal fills only the standard descriptors that the map leaves free: with 1 mapped to
    // a file, 0 and 2 get the terminal.
    for (int fd : {0, 1, 2})
      if (targets.insert(fd).second) fds.push_back({fd, pty->slave.get()});
  }
  const int top = targets.empty() ? -1 : *targets.rbegin();

  // Everything the child touches is built here (ChildPlan).
  std::vector<std::string> arg_strings;
  arg_strings.push_back(command.arg0 ? *command.arg0 : basename_of(command.program));
  for (const auto& a : command.args) arg_strings.push_back(a);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : command.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  // Pointers are taken only once the string vectors are complete, as growth would move the strings
  // and leave the pointers dangling.
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<int> high(fds.size(), -1);
  std::vector<bool> keep(static_cast<size_t>(top + 1), false);
  for (int t : targets) keep[static_cast<size_t>(t)] = true;
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;
  ChildPlan plan{program->c_str(), argv.data(), envp.data(), cwd, fds, high, keep, top};
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < INT_MAX)
    plan.max_fd = static_cast<unsigned>(limit.rlim_cur);
  // A terminal needs a new session. Its leader already leads a group of its own, and setpgid would
  // fail for it, so new_group is set only without a session.
  plan.new_session = command.pty || command.grouping == Grouping::new_session;
  plan.new_group = !plan.new_session && command.grouping == Grouping::new_group;
  plan.slave = pty ? pty->slave.get() : -1;
  sigemptyset(&plan.start_mask);
  for (int sig : command.blocked) sigaddset(&plan.start_mask, sig);

  int pipe_fds[2];
  // Close-on-exec matters for the write end: if the program inherited it, the read below would
  // last as long as the program.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(Error::from_errno("pipe2"));
  files::Fd report_read(pipe_fds[0]), report_write(pipe_fds[1]);
  plan.report = report_write.get();

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = start_child(plan);
  // Saved now because signals held back so far may run handlers once the mask is restored, and
  // those can change errno.
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return failed(Error::from_errno("vfork", fork_errno));
  // With this copy open the read below would never see end of file.
  report_write.reset();
  // The master can report a hangup only when this process holds no slave of its own.
  if (pty) pty->slave.reset();

  Child child;
  child.pid_ = pid;
  child.own_group_ = plan.new_session || plan.new_group;
  child.pidfd_.reset(pidfd_open(pid));
  // Kept for the check further down, as read() may overwrite errno.
  const int pidfd_errno = errno;

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // The child has reported and is exiting, so it is reaped here to leave no zombie. Setting pid_
  // to -1 makes the destructor do nothing.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return failed(Error::from_errno(stage_name(failure.stage), failure.err));
  }
  if (!child.pidfd_) return failed(Error::from_errno("pidfd_open", pidfd_errno));
  if (pty) child.pty_ = std::move(pty->master);
  return child;
}

// With pid_ at -1 the source's destructor does nothing, so one object alone ends the child.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      pty_(std::move(other.pty_)),
      own_group_(other.own_group_),
      detached_(other.detached_),
      status_(std::move(other.status_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held until now is ended before its pid and pidfd are overwritten.
    finish();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    pty_ = std::move(other.pty_);
    own_group_ = other.own_group_;
    detached_ = other.detached_;
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() { finish(); }

// A group is killed as a whole, which reaches the child's own children in it too. The child is
// then signalled through its pidfd and reaped.
void Child::finish() {
  if (pid_ < 0 || detached_) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  if (!status_ && pidfd_) {
    pidfd_send_signal(pidfd_.get(), SIGKILL);
    // SIGKILL ends it at once unless it is stuck in the kernel; do not hang on that.
    (void)wait_for(std::chrono::seconds(5));
  }
  pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::try_reap() {
  // A status can be collected from the kernel only once, so later calls are answered from here.
  if (status_) return status_;
  if (!pidfd_) return fail(Error("no child to wait for").set_errno(ECHILD));
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
    return fail_errno("waitid");
  // With WNOHANG, waitid also succeeds while the child runs and leaves si_pid at 0.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_from(info);
  return status_;
}

// The child is checked before the clock, so a timeout of zero still makes one attempt. An empty
// optional means that time ran out.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto reaped = TRY(try_reap());
    if (reaped) return reaped;
    // Rounded up: 0.3 ms left becomes 1 ms, where rounding down would give 0 and end the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    struct pollfd p {pidfd_.get(), POLLIN, 0};
    // poll takes an int. A longer wait is cut to INT_MAX ms and the loop polls again.
    const int ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    // A pidfd turns readable when the process ends. After EINTR the loop works out the remaining
    // time anew.
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return fail_errno("poll pidfd");
  }
}

Result<ExitStatus> Child::wait() {
  while (true) {
    auto reaped = TRY(try_reap());
    if (reaped) return *reaped;
    struct pollfd p {pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail_errno("poll pidfd");
  }
}

async::Task<Result<ExitStatus>> Child::wait_async() {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto reaped = try_reap();
    if (!reaped) co_return unexpected<Error>(std::move(reaped).error());
    if (*reaped) co_return **reaped;
    // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays
    // usable for the next round.
    files::Fd dup(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) co_return fail_errno("dup pidfd");
    asio::posix::stream_descriptor watch(ex, dup.release());
    std::error_code ec;
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return unexpected<Error>(async::cancelled_error());
    if (ec) co_return fail(Error(ec.message()).context("waiting for the child"));
  }
}

// Reaches the child alone. One that has already ended counts as success, whether known from
// status_ or from ESRCH.
Result<> Child::signal(int sig) {
  if (!pidfd_) return fail(Error("no child to signal").set_errno(ESRCH));
  if (status_) return {};
  if (pidfd_send_signal(pidfd_.get(), sig) != 0 && errno != ESRCH) return fail_errno("pidfd_send_signal");
  return {};
}

Result<> Child::kill(int sig) {
  if (pid_ < 0) return fail(Error("no child to signal").set_errno(ESRCH));
  if (!own_group_) return signal(sig);
  // A negative pid addresses the whole group. ESRCH means that nobody is left in it, which is no
  // error here.
  if (::kill(-pid_, sig) != 0 && errno != ESRCH) return fail_errno("kill process group");
  return {};
}

}  // namespace kest::process
