// The shutdown future: SIGTERM and Ctrl-C (SIGINT) turned into one completion that the
// long-running modes race their work against. Await from a task of the runtime.
#pragma once

#include "base/async/task.h"
#include "base/error/error.h"

namespace ksd {

inline constexpr std::string_view kInstallTerminationHandler = "install termination handler";
inline constexpr std::string_view kInstallShutdownHandler = "install shutdown handler";

// Catches SIGTERM, then SIGINT, for the rest of the process's life and completes with
// success at the first delivery of either. A failed registration completes with
// "install termination handler" or "install shutdown handler", the system error beneath.
kest::async::Task<kest::Result<>> shutdown();

}  // namespace ksd
