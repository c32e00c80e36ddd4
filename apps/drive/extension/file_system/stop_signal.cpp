/*
 * Turns SIGTERM into an ordinary read: block() masks the signal, trap() opens a signalfd and
 * starts a detached reader, and each signal read sets a shared flag and calls the stored callback.
 * unloaded() looks at that flag to decide whether the process ends. One mutex guards flag and
 * callback. block() has to come before trap(), since an unmasked SIGTERM would take its default
 * action instead of reaching the descriptor.
 */
#include "file_system/stop_signal.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kest_drive {

namespace {

struct State {
  std::mutex lock;
  bool asked = false;
  int fd = -1;
  std::function<bool()> stop_active;
};

State& state() {
  // Never destroyed: the reading thread may still look at it while the process exits.
  static State* s = new State;
  return *s;
}

sigset_t term_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

void read_signals(int fd) {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t got = ::read(fd, &info, sizeof info);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof info)) return;
    std::function<bool()> stop;
    {
      std::lock_guard guard(state().lock);
      state().asked = true;
      stop = state().stop_active;
    }
    // Outside the lock: the volume posts its notice and the host tool unmounts.
    if (!stop || !stop()) std::_Exit(0);
  }
}

}  // namespace

kest::Result<void> StopSignal::block() {
  const sigset_t set = term_set();
  // pthread_sigmask returns the error number and leaves errno alone, so `err` is handed on
  // explicitly.
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
    return kest::fail(kest::Error::from_errno("block SIGTERM", err));
  return {};
}

kest::Result<void> StopSignal::trap(std::function<bool()> stop_active) {
  const sigset_t set = term_set();
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return kest::fail(kest::Error::from_errno("open the SIGTERM signalfd"));
  {
    std::lock_guard guard(state().lock);
    state().fd = fd;
    state().stop_active = std::move(stop_active);
  }
  // Started after the callback is stored, so the first signal read already finds it.
  std::thread(read_signals, fd).detach();
  return {};
}

void StopSignal::unloaded() {
  if (!asked()) return;
  // A detached thread does the waiting, so the caller returns at once and can finish its unload.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
  }).detach();
}

bool StopSignal::asked() {
  std::lock_guard guard(state().lock);
  return state().asked;
}

}  // namespace kest_drive
