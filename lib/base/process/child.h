// Child processes: spawn with an exact descriptor map, environment and working directory,
// in a new process group or session, optionally on a pseudo-terminal; wait through a
// pidfd (blocking or from a task); the Child handle kills its group and reaps on drop.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest::process {

// The child gets the parent's `parent_fd` as its descriptor `child_fd`.
struct FdMapping {
  int child_fd;
  int parent_fd;
};

enum class Grouping {
  inherit,      // stays in the parent's process group
  new_group,    // leads a new process group (setpgid)
  new_session,  // leads a new session and group (setsid)
};

struct Command {
  // A path, or a bare name looked up in the PATH of `env` (or /usr/local/bin:/usr/bin:/bin).
  std::string program;
  // The arguments after argv[0]; argv[0] is `program`'s last component unless `arg0` is set.
  std::vector<std::string> args;
  std::optional<std::string> arg0;
  // The whole environment of the child, "NAME" and value pairs.
  std::vector<std::pair<std::string, std::string>> env;
  // The working directory; the parent's when empty.
  std::optional<std::string> cwd;
  // Exactly the descriptors the child has; everything else is closed.
  std::vector<FdMapping> fds;
  Grouping grouping = Grouping::new_group;
  // Runs the child on a new pseudo-terminal: a new session with the terminal as its
  // controlling terminal and as 0, 1 and 2 (unless `fds` names them).
  bool pty = false;
  // Signals the program starts with blocked (every other one unblocked); one that
  // arrives before the program unblocks it waits for it instead of taking its default
  // action between the fork and the program's own handling.
  std::vector<int> blocked;
};

struct ExitStatus {
  // Set when the child exited; `signal` when a signal ended it.
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // "exit status 3" or "killed by signal 9".
  std::string describe() const;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  // Unless detached or reaped: kills the child's group (or the child) with SIGKILL and reaps it.
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // The terminal's controlling side when spawned with `pty`.
  files::Fd& pty() { return pty_; }
  // True when the child leads its own process group.
  bool own_group() const { return own_group_; }

  // Waits for the child to end and reaps it.
  Result<ExitStatus> wait();
  // Waits at most `timeout`; nullopt when it still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::nanoseconds timeout);
  // Waits from a task by polling the pidfd on the runtime; fails when cancelled.
  async::Task<Result<ExitStatus>> wait_async();

  // Sends `sig` to the child only.
  Result<> signal(int sig);
  // Sends `sig` to the child's whole process group (to the child alone when it has none).
  Result<> kill(int sig = SIGKILL);
  // Lets the child live on: the destructor neither kills nor reaps it.
  void detach() { detached_ = true; }

 private:
  friend Result<Child> spawn(const Command& command);
  Child() = default;
  Result<std::optional<ExitStatus>> try_reap();
  void finish();

  pid_t pid_ = -1;
  files::Fd pidfd_;
  files::Fd pty_;
  bool own_group_ = false;
  bool detached_ = false;
  std::optional<ExitStatus> status_;
};

// Starts `command`. Fails when the program cannot be found or executed, with the errno
// the child got (for example "Failed to start /no/such: execve: No such file or directory").
Result<Child> spawn(const Command& command);

}  // namespace kest::process
