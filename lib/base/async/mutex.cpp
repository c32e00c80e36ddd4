/*
 * Builds the lock from a semaphore with one permit: the guard owns that permit, and a failed
 * acquire passes its error on.
 */
#include "base/async/mutex.h"

namespace kest::async {

std::optional<MutexGuard> Mutex::try_lock() {
  auto permit = semaphore_.try_acquire(1);
  if (!permit) return std::nullopt;
  return MutexGuard(std::move(*permit));
}

Task<Result<MutexGuard>> Mutex::lock() {
  auto permit = co_await semaphore_.acquire(1);
  if (!permit) co_return unexpected<Error>(std::move(permit).error());
  co_return MutexGuard(std::move(*permit));
}

}  // namespace kest::async
