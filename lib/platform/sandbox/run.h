// One confined run as three processes. The launcher stays outside the run: it
// makes the run's PID namespace (and a user namespace where it has no rights of
// its own), forwards the granted loopback ports, and ends with the run. The
// run's init, the first process of that namespace, makes the private network
// (only loopback) and the mounts, then starts the command and reaps; when the
// command ends, the init ends and the kernel ends every process left in the
// namespace before the launcher sees it go. The command confines itself
// (landlock.h) and executes the program. The run's tasks and its scratch folder are
// bounded (bounds.h).
#pragma once

#include <csignal>
#include <string>

#include "base/error/error.h"
#include "platform/sandbox/bounds.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/policy.h"

namespace kest::platform::sandbox {

// The signal that ends a run: the launcher kills the run's init and exits, killed
// by SIGKILL, once the last process of the run is gone. Callers send it to the
// launcher alone, then wait for it.
inline constexpr int end_signal = SIGTERM;

// The launcher's first step: blocks the end signal, so that one sent while the run is
// being set up ends the run as one sent later does (callers may also start the launcher
// with it blocked, which closes the window before its first instruction too). Keeps the
// mask the launcher started with, less the end signal, for the command.
void hold_end_signal();

// The run's scratch folder, given a file system of its own of `scratch_bytes`
// inside the run; none when `scratch` is empty.
struct Scratch {
  std::string scratch;
  uint64_t scratch_bytes = default_scratch_bytes;
};

// Runs `argv` (a program, then its arguments) confined to `policy`, its tasks
// bounded to run_task_limit. Returns the status the launcher exits with: the
// command's exit code (a command ended by a signal ends the launcher with the same
// signal), or 71 with a message on standard error when the run cannot be confined
// and nothing ran.
int run_confined(const Policy& policy, const AbiProbe& probe, const Scratch& scratch, char** argv);

}  // namespace kest::platform::sandbox
