// One confined run as three processes. The launcher stays outside the run: it
// makes the run's PID namespace (and a user namespace where it has no rights of
// its own), forwards the granted loopback ports, and ends with the run. The
// run's init, the first process of that namespace, makes the private network
// (only loopback) and the mounts, then starts the command and reaps; when the
// command ends, the init ends and the kernel ends every process left in the
// namespace before the launcher sees it go. The command confines itself
// (landlock.h) and executes the program.
#pragma once

#include <csignal>

#include "base/error/error.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/policy.h"

namespace kest::platform::sandbox {

// The signal that ends a run: the launcher kills the run's init and exits, killed
// by SIGKILL, once the last process of the run is gone. Callers send it to the
// launcher alone, then wait for it.
inline constexpr int end_signal = SIGTERM;

// Runs `argv` (a program, then its arguments) confined to `policy`. Returns the
// status the launcher exits with: the command's exit code (a command ended by a
// signal ends the launcher with the same signal), or 71 with a message on
// standard error when the run cannot be confined and nothing ran.
int run_confined(const Policy& policy, const AbiProbe& probe, char** argv);

}  // namespace kest::platform::sandbox
