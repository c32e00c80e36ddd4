// Stop: the shared stop handle of one working-tree command. The shell holds the
// descriptor whose closing makes the running confined child end; stop() closes
// it. Any thread.
#pragma once

#include <mutex>

#include "base/files/fd.h"

namespace ksd::shell {

class Stop {
 public:
  // Sets the stopped flag, closes the held descriptor; returns the blocking flag.
  bool stop();
  // Marks the handle blocking, so that new holders are refused.
  void blocking();
  // Holds `fd`: closes it at once when already stopped, else replaces (and closes)
  // the one held before. Returns false when it was closed because the handle is stopped.
  bool hold(kest::files::Fd fd);
  // Closes the held descriptor.
  void release();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  kest::files::Fd held_;
  bool stopped_ = false;
  bool blocking_ = false;
};

}  // namespace ksd::shell
