// Shared durability flushes of one store: callers that arrive while a flush runs are
// served together by the next one, and a failure is remembered for the store's life.
// Any thread; the flush runs without the internal mutex held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "store/error.h"

namespace ksfs_mount::store {

// The text every durability request gets once a flush or another durability step failed.
inline constexpr std::string_view kEarlierSyncFailed =
    "an earlier sync, or the removal of a partial copy, failed";

class Syncs {
 public:
  using Flush = std::function<IoResult<void>()>;

  // Makes everything committed before the call durable through `flush`, which at most
  // one caller runs at a time; a flush that started before the call does not count.
  Result<void> durable(const Flush& flush);
  // Fails iff a durability step failed earlier.
  Result<void> unfailed();
  // Records a failed durability step (a checkpoint I/O error, a failed unshare or sync).
  void set_failed();
  bool failed();

  // For tests: how many flushes succeeded, and how many callers wait for a flush to end.
  uint64_t completed();
  uint64_t waiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t requested_ = 0;
  uint64_t completed_ = 0;
  uint64_t waiting_ = 0;
  bool syncing_ = false;
  bool failed_ = false;
};

// Frames of cache.db's log that trigger its checkpoint: about 16 MiB of 4 KiB pages, as
// state.db's. The first commit after a checkpoint that emptied the log syncs the log's
// new header under the store's lock, which waits behind the chunk files' writeback on a
// busy disk: a log four times SQLite's default of 1000 frames starts anew four times
// less often.
inline constexpr int kCacheCheckpointFrames = 4000;
// Frames of cache.db's log past which every commit is followed by a checkpoint again.
inline constexpr int kCacheCheckpointAlways = 4 * kCacheCheckpointFrames;

// Write-ahead-log sizes that trigger a checkpoint.
inline constexpr uint64_t kCheckpointAlways = 16u << 20;
inline constexpr uint64_t kCheckpointGrowth = 4u << 20;

// Whether a log of `wal_length` bytes is due for a checkpoint after one at `wal_bytes`.
inline bool checkpoint_due(uint64_t wal_length, uint64_t wal_bytes) {
  return wal_length > kCheckpointAlways || wal_length >= wal_bytes + kCheckpointGrowth;
}

}  // namespace ksfs_mount::store
