/*
 * Lets concurrent durability requests share flushes. One caller runs the flush with the mutex
 * released while the others wait on the condition variable, and a failed flush wakes them all with
 * an error.
 */
#include "store/syncs.h"

namespace ksfs_mount::store {
namespace {
Error earlier_failure() { return Error(IoError::other(std::string(kEarlierSyncFailed))); }
}  // namespace

Result<void> Syncs::durable(const Flush& flush) {
  std::unique_lock lock(mutex_);
  if (failed_) return fail(earlier_failure());
  // A flush already running may have begun before this caller's commit, so only the one after it
  // counts: with flush 1 running, requested_ is 1 and the caller needs completed_ to reach 2.
  const uint64_t target = requested_ + 1;
  for (;;) {
    if (completed_ >= target) return {};
    if (syncing_) {
      ++waiting_;
      changed_.wait(lock);
      --waiting_;
      if (failed_) return fail(earlier_failure());
      continue;
    }
    syncing_ = true;
    const uint64_t n = ++requested_;
    lock.unlock();
    IoResult<void> flushed = flush();
    lock.lock();
    syncing_ = false;
    if (flushed)
      completed_ = n;
    else
      failed_ = true;
    changed_.notify_all();
    if (!flushed) return fail(Error(std::move(flushed).error()));
  }
}

Result<void> Syncs::unfailed() {
  std::lock_guard lock(mutex_);
  if (failed_) return fail(earlier_failure());
  return {};
}

void Syncs::set_failed() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  changed_.notify_all();
}

bool Syncs::failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

uint64_t Syncs::completed() {
  std::lock_guard lock(mutex_);
  return completed_;
}

uint64_t Syncs::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace ksfs_mount::store
