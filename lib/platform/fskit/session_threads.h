// The threads that serve a FUSE session's requests, in place of libfuse's own loop.
// Include after fuse_lowlevel.h.
#pragma once

#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace kest::platform::fskit {

// Serves the session's requests on threads of its own until the kernel ends the
// connection. A thread is added when every running one is busy, up to `max_threads`, and
// stays. Each thread ends by itself once its read answers that the connection is gone, so
// that no thread is cancelled inside libfuse's read; only when a read fails otherwise, or
// a signal handler ended the session, are the others, still waiting in theirs, cancelled.
class SessionThreads {
 public:
  // `outside_end`: the session may also be ended by libfuse's signal handlers.
  SessionThreads(fuse_session* session, unsigned max_threads, bool outside_end = false)
      : session_(session), max_threads_(std::max(1u, max_threads)), outside_end_(outside_end) {}

  // Serves until the end; false when a read failed.
  bool run() {
    std::unique_lock lock(mutex_);
    start_locked();
    auto over = [&] { return running_ == 0 || failed_; };
    if (!outside_end_) {
      ended_.wait(lock, over);
    } else {
      // libfuse's signal handlers end the session without waking a read: once it has
      // ended, the threads get a while to end by themselves.
      while (!ended_.wait_for(lock, std::chrono::milliseconds(100), over) && !fuse_session_exited(session_)) {
      }
      ended_.wait_for(lock, std::chrono::seconds(5), over);
    }
    if (running_ != 0) {
      for (auto& t : threads_) ::pthread_cancel(t.native_handle());
      ended_.wait(lock, [&] { return running_ == 0; });
    }
    auto threads = std::move(threads_);
    const bool failed = failed_;
    lock.unlock();
    for (auto& t : threads) t.join();
    return !failed;
  }

 private:
  void start_locked() {
    // Signals meant for the process reach the threads that ask for them, not these.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&blocked, s);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    ++running_;
    ++idle_;
    threads_.emplace_back([this] { serve(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void serve() {
    // Cancellation, only ever used after a failed read, may act inside the read alone.
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    fuse_buf buf{};
    struct Ending {
      SessionThreads& threads;
      fuse_buf& buf;
      ~Ending() {
        std::free(buf.mem);
        // A thread ends waiting for a request, so it was counted idle.
        std::lock_guard lock(threads.mutex_);
        --threads.idle_;
        --threads.running_;
        threads.ended_.notify_all();
      }
    } ending{*this, buf};
    while (!fuse_session_exited(session_)) {
      ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
      int size = fuse_session_receive_buf(session_, &buf);
      ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
      if (size == -EINTR) continue;
      if (size <= 0) {
        // 0: the connection is gone (or the session was ended); below 0: the read failed.
        if (size < 0) {
          fuse_session_exit(session_);
          std::lock_guard lock(mutex_);
          failed_ = true;
        }
        break;
      }
      // Forgets take no thread of their own, so a burst of them adds none.
      const bool forget = is_forget(buf);
      {
        std::lock_guard lock(mutex_);
        if (!forget) --idle_;
        if (idle_ == 0 && threads_.size() < max_threads_) start_locked();
      }
      fuse_session_process_buf(session_, &buf);
      {
        std::lock_guard lock(mutex_);
        if (!forget) ++idle_;
      }
      if (!forget) watch_for_next();
    }
  }

  // A thread asleep in the read takes tens of microseconds to wake, as long as serving a
  // lookup takes, while a program working through files sends its next request within
  // about that: so one thread at a time, having served a request, watches the device for
  // a short while before it goes back to sleep, and reads the next request at once.
  void watch_for_next() {
    if (watching_.exchange(true, std::memory_order_acquire)) return;
    pollfd device{fuse_session_fd(session_), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (::poll(&device, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
    }
    watching_.store(false, std::memory_order_release);
  }

  static bool is_forget(const fuse_buf& buf) {
    if ((buf.flags & FUSE_BUF_IS_FD) || !buf.mem || buf.size < sizeof(fuse_in_header)) return false;
    const auto* in = static_cast<const fuse_in_header*>(buf.mem);
    return in->opcode == FUSE_FORGET || in->opcode == FUSE_BATCH_FORGET;
  }

  static constexpr std::chrono::microseconds kWatch{200};

  fuse_session* const session_;
  const unsigned max_threads_;
  const bool outside_end_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::thread> threads_;
  unsigned running_ = 0;
  unsigned idle_ = 0;
  bool failed_ = false;
  std::atomic<bool> watching_ = false;
};

}  // namespace kest::platform::fskit
