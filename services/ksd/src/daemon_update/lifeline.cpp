#include "daemon_update/lifeline.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/async/wakeup.h"

namespace ksd::daemon_update {

kest::async::Task<void> lifeline() {
  auto done = kest::async::detail::Wakeup::make();
  try {
    std::thread([done] {
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
      }
      done->wake();
    }).detach();
  } catch (const std::system_error&) {
    // Without a reader thread nothing can tell the end of input; the lifeline then
    // never completes and the other contestants decide.
  }
  (void)co_await done->wait();
}

}  // namespace ksd::daemon_update
