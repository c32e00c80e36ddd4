#include "shutdown/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/files/fd.h"

namespace ksd {
namespace {

// The self-pipe that the handlers write a byte into; made once, never closed.
std::atomic<int> g_write_end{-1};
int g_read_end = -1;

void on_signal(int) {
  int saved = errno;
  char byte = 1;
  int fd = g_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// The pipe, made on first use; returns errno on failure.
int ensure_pipe() {
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (g_read_end >= 0) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  g_read_end = fds[0];
  g_write_end.store(fds[1]);
  return 0;
}

// Installs the handler for `signal_number` (kept for the process's life); errno or 0.
int catch_signal(int signal_number) {
  if (int err = ensure_pipe()) return err;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal_number, &action, nullptr) != 0) return errno;
  return 0;
}

kest::Error registration_error(std::string_view message, int err) {
  return kest::Error::from_errno("sigaction", err).context(std::string(message));
}

}  // namespace

kest::async::Task<kest::Result<>> shutdown() {
  if (int err = catch_signal(SIGTERM))
    co_return kest::fail(registration_error(kInstallTerminationHandler, err));
  if (int err = catch_signal(SIGINT)) co_return kest::fail(registration_error(kInstallShutdownHandler, err));

  auto ex = co_await asio::this_coro::executor;
  kest::files::Fd own(::fcntl(g_read_end, F_DUPFD_CLOEXEC, 0));
  if (!own) co_return kest::fail(registration_error(kInstallTerminationHandler, errno));
  asio::posix::stream_descriptor pipe(ex, own.release());
  for (;;) {
    asio::error_code ec;
    co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return kest::fail("shutdown wait cancelled");
    char byte;
    ssize_t got = ::read(pipe.native_handle(), &byte, 1);
    if (got == 1) co_return kest::Result<>{};
  }
}

}  // namespace ksd
