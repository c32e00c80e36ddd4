// The engine's capture and store-upkeep tasks: idle capture of files nobody wrote for
// the capture idle time, group sync of a deferring store's acknowledged changes, and the
// write-ahead log checkpoints; and the single capture step they share with closes and
// sync waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/async/clock.h"
#include "base/async/notify.h"
#include "base/async/task.h"
#include "fs/errno.h"
#include "store/store.h"

namespace ksfs_mount::fs {

// The newest write of each file not yet taken by idle capture, on the store's clock.
struct LastWrites {
  std::mutex mutex;
  std::map<uint64_t, kest::async::Clock::steady_time> at;
};

// Whether an open handle holds the inode.
using Held = std::function<bool(uint64_t ino)>;

// An open file whose working copy is larger than this is left to its close.
inline constexpr uint64_t kIdleCaptureMaxOpenBytes = uint64_t{64} << 20;
// Durability requests arriving within this window are served by one group sync.
inline constexpr std::chrono::milliseconds kGroupWindow{50};
inline constexpr std::chrono::seconds kCheckpointPeriod{1};

// Captures the inode's uncaptured writes now; true when a new generation was captured.
// With `skip_empty_when_open`, an empty working copy of an open file is not captured.
// Blocks on the store.
kest::expected<bool, Errno> capture_now(store::Store& store, const Held& held, uint64_t ino,
                                        bool skip_empty_when_open);

// Forever: every quarter of `idle` (at least 10 ms), captures the files last written at
// least `idle` ago, one after the other on the blocking pool, and wakes the write-back
// after each new generation. A failing capture is tried again after its own doubling
// delay. Runs on a runtime; an exception inside a capture ends it.
kest::async::Task<> capture_idle(std::chrono::nanoseconds idle, std::shared_ptr<store::Store> store, Held held,
                                 std::shared_ptr<LastWrites> last_writes, std::shared_ptr<kest::async::Notify> wake);

// One group sync: flushes the working copies, makes the store durable, drops the working
// copies no open handle holds and nothing changed since, then checkpoints. Blocks.
void sync_group(store::Store& store, const Held& held);

// Forever: waits for the store's sync request, lets 50 ms of requests gather, then runs
// one group sync on the blocking pool.
kest::async::Task<> sync_groups(std::shared_ptr<store::Store> store, Held held);

// Forever: sleeps 1 s, then checkpoints the store on the blocking pool.
kest::async::Task<> checkpoints(std::shared_ptr<store::Store> store);

}  // namespace ksfs_mount::fs
