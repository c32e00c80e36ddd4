// StopSignal: SIGTERM for the drive file system, read from a signalfd by a thread of its
// own. A SIGTERM before any volume is active ends the process at once with status 0;
// one while a volume is active asks that volume to stop (it tells the host tool, which
// unmounts), and the process ends 0.1 s after the next successful unload. Process-wide.
#pragma once

#include <csignal>
#include <functional>

#include "base/error/error.h"

namespace kest_drive {

class StopSignal {
 public:
  // Blocks SIGTERM for the calling thread and every thread made after it (call it before
  // any thread); `stop_active` asks the active volume to stop and answers false when
  // none is active.
  static kest::Result<void> block();
  // Starts reading the signal; once, after block().
  static kest::Result<void> trap(std::function<bool()> stop_active);
  // After every successful unload: ends the process 0.1 s later once a SIGTERM came.
  static void unloaded();
  // A SIGTERM has come.
  static bool asked();
};

}  // namespace kest_drive
