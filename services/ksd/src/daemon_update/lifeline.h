// The lifeline: the app that started the daemon keeps a pipe on its standard input open
// for as long as the daemon should live. Await from a task of the runtime.
#pragma once

#include "base/async/task.h"

namespace ksd::daemon_update {

// Completes when the one read (at most one byte) of standard input returns: data, end of
// input or an error alike. The read runs on an unnamed thread of its own, started on the
// first await, which ends after that read whether or not anyone still waits.
kest::async::Task<void> lifeline();

}  // namespace ksd::daemon_update
