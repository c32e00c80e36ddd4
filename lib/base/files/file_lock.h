// FileLock: an flock(2) lock on a lock file, released when the object goes. Locks are
// between open files, so two FileLocks in one process exclude each other too.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace kest::files {

enum class LockKind { shared, exclusive };

class FileLock {
 public:
  // Opens (creating with 0600, never through a final link) and locks `path` without
  // waiting; nullopt when another holder has it.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                      LockKind kind = LockKind::exclusive);
  // As try_acquire, but polls until `timeout` has passed; fails with EWOULDBLOCK then.
  static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                  LockKind kind = LockKind::exclusive);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the descriptor releases the lock

  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace kest::files
