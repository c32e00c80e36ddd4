/*
 * Takes advisory locks by opening the lock file and calling flock on the descriptor, which the
 * FileLock then owns. acquire has no blocking call of its own: it repeats try_acquire, reopening
 * the path each time.
 */
#include "base/files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace kest::files {

namespace {
constexpr std::chrono::milliseconds kPollInterval{10};
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path, LockKind kind) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_errno("open " + path.string());
  int op = (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd.get(), op) != 0) {
    if (errno == EINTR) continue;
    // Contention is a normal outcome, so it is an empty optional and not an error.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail_errno("lock " + path.string());
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                   LockKind kind) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = TRY(try_acquire(path, kind));
    if (lock) return std::move(*lock);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail_errno("lock " + path.string(), EWOULDBLOCK);
    // The last sleep is cut to the deadline: a 25 ms timeout sleeps about 10, 10 and 5 ms, then
    // tries once more. A zero timeout still gets one try.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

}  // namespace kest::files
