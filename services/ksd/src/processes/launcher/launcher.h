// The supervisor fork server: a small process forked from `ksd` while it still has one
// thread, before it loads its runtime, that forks each supervisor and runs the
// process-worker body in it, so that a launch costs a fork instead of starting the
// program; the next supervisor is forked ahead and waits for its request, so that the
// fork is not part of a launch either. The daemon asks over a Unix socket, handing over the supervisor's
// descriptors; the server answers with the supervisor's pid and a pidfd. Supervisors
// are the server's children, never the daemon's: they outlive a killed daemon as before
// and are found by their locks. The server ends when the daemon's end of the socket
// closes. Without a server the manager starts `ksd process-worker` as before.
//
// The modes that run operations (`--config`, `--managed`, `--lifecycle-worker`, the desktop mode)
// fork the server first thing, while `ksd` has one thread. The handover travels over a
// `SOCK_SEQPACKET` socket; the spare supervisor waits on a socket of its own for one request and
// is forked again after each launch (a fork at the request when the spare is gone).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace ksd::processes::launcher {

// The supervisor's body: the state directory and the operation id; its exit status.
using Body = int (*)(const std::string& state_dir, const std::string& operation_id);

// What one supervisor gets: descriptors by their numbers in the supervisor (0, 1, 2 and
// the fixed control numbers), and its whole environment.
struct Request {
  std::string state_dir;
  std::string operation_id;
  std::vector<std::pair<int, int>> fds;  // (number in the supervisor, descriptor here)
  std::vector<std::pair<std::string, std::string>> env;
};

struct Launched {
  pid_t pid = 0;
  kest::files::Fd pidfd;  // readable once the supervisor has ended
};

class Launcher {
 public:
  // Forks the server. Call it while the process has a single thread.
  static kest::Result<std::shared_ptr<Launcher>> serve(Body body);
  Launcher(kest::files::Fd socket, pid_t pid) : socket_(std::move(socket)), pid_(pid) {}
  // The server's pid.
  pid_t pid() const { return pid_; }

  // Starts one supervisor in a new session. Calls are serialised by the caller (the
  // process manager's mutex).
  kest::Result<Launched> launch(const Request& request);

 private:
  kest::files::Fd socket_;
  pid_t pid_ = 0;
};

// The process-wide server, set once at start (null when there is none).
void set_current(std::shared_ptr<Launcher> launcher);
std::shared_ptr<Launcher> current();

}  // namespace ksd::processes::launcher
