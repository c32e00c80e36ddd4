// The local store of one mounted drive: state.db (work that must not be lost) and
// cache.db (what can be fetched again) with their byte folders, opened under the state
// folder's lock. Shared by reference-counted pointer among every engine thread; changes
// go through the write lock (`Store::lock`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_lock.h"
#include "store/aliases.h"
#include "store/binding.h"
#include "store/database.h"
#include "store/digest.h"
#include "store/disk.h"
#include "store/error.h"
#include "store/syncs.h"

namespace ksfs_mount::store {

// Rows changed since they were last taken, filled by a connection's update hook.
struct ChangedRows {
  std::mutex mutex;
  std::set<std::pair<std::string, int64_t>> rows;
};

// Where the next trim continues in the list of published generations.
struct TrimCursor {
  int64_t ready_ns = std::numeric_limits<int64_t>::min();
  uint64_t ino = 0;
  uint64_t generation = 0;
};

// What the chunk cache may hold: the byte budget, the disk share of the cache's volume
// and the published spool bytes counted against both.
struct Room {
  uint64_t budget = 0;
  uint64_t share = 0;
  uint64_t published = 0;
};

struct GenerationVictim {
  uint64_t ino = 0;
  uint64_t generation = 0;
  uint64_t length = 0;
  friend bool operator==(const GenerationVictim&, const GenerationVictim&) = default;
};

struct Victims {
  std::vector<Digest> chunks;
  std::vector<GenerationVictim> generations;
};

// Repositories whose changes the service refused for access, with the first refusal time.
using AccessLost = std::map<std::pair<std::string, std::string>, int64_t>;

class Store {
 public:
  // The state behind the write lock.
  struct Inner {
    Connection state;
    Connection cache;
    uint64_t used = 0;  // bytes of every chunks row
    TrimCursor trim_cursor;
    std::shared_ptr<ChangedRows> changed_rows;
    std::shared_ptr<ChangedRows> cache_changes;
  };

  // Exclusive access to `Inner` while it lives.
  class Locked {
   public:
    Inner& operator*() const { return *inner_; }
    Inner* operator->() const { return inner_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class Store;
    Locked(Inner* inner, std::unique_lock<std::mutex> lock) : inner_(inner), lock_(std::move(lock)) {}
    Inner* inner_;
    std::unique_lock<std::mutex> lock_;
  };

  // Opens the store over `state_dir` and `cache_dir` (created when missing), taking the
  // state folder's lock for the store's life. Blocks on file and database work.
  static Result<std::shared_ptr<Store>> open(std::shared_ptr<RealDisk> disk, const Path& state_dir,
                                             const Path& cache_dir);
  // Records a clean end of the run and makes it durable; the store goes with the call.
  static Result<void> close(std::shared_ptr<Store> store);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const Path& state_dir() const { return state_dir_; }
  const Path& cache_dir() const { return cache_dir_; }
  const RealDisk& disk() const { return *disk_; }
  // Whether changes are acknowledged before the log syncs.
  bool deferred() const { return deferred_.load(); }
  AccessLost access_lost();

  // The write lock, taken after any checkpoint waiting at the gate.
  Locked lock();

  // Durability: one shared full flush of the log (below), the remembered failure, and
  // checkpoints by log size.
  Result<void> durable();
  Result<void> unfailed();
  Syncs& syncs() { return syncs_; }
  void checkpoint();
  Result<Usage> usage() const;

  // Chunk cache.
  static Path chunk(const Path& cache_dir, const Digest& digest);
  Result<bool> has_chunk(const Digest& digest);
  // The whole chunk, or none when it is not cached (a missing file forgets it).
  Result<std::optional<std::vector<uint8_t>>> cached_chunk(const Digest& digest);
  // Exactly `count` bytes at `offset`, or none when not cached or the file is too short.
  Result<std::optional<std::vector<uint8_t>>> cached_range(const Digest& digest, uint64_t offset,
                                                           uint64_t count);
  // Records a use now unless that would wait for the lock; false when skipped.
  Result<bool> touch_chunk(const Digest& digest);
  // Caches verified bytes; none when they cannot fit, else the digests evicted for room.
  Result<std::optional<std::vector<Digest>>> cache_chunk(const Digest& digest,
                                                         std::span<const uint8_t> bytes);
  Result<void> forget_chunk(const Digest& digest);
  uint64_t cache_budget() const { return cache_budget_.load(); }
  Result<std::vector<Digest>> set_cache_budget(uint64_t bytes, uint64_t per_mille);
  Result<Room> cache_room();
  // Picks what to evict; changes only the trim cursor.
  Result<Victims> over_budget(Locked& locked, const Room& room, size_t most, bool with_generations);
  // One eviction pass over chunks and published generations, at most 64 victims.
  Result<bool> trim_cache();
  // Bytes of every cached chunk.
  uint64_t cached_bytes();

  // Inode numbers and the store-wide order, inside the caller's open transaction.
  static Result<uint64_t> next_ino(Connection& state);
  static Result<uint64_t> next_seq(Connection& state);

  // Aliases of kept items handed over to the store.
  void alias(uint64_t alias, uint64_t ino, uint64_t generation);
  // The store inode a kernel-supplied number stands for.
  uint64_t target(uint64_t number);
  bool aliased(uint64_t ino);
  void unalias(uint64_t alias);
  // Drops the alias once its spool file can no longer be examined.
  void unalias_reused(uint64_t number);

  // Bindings of inodes to remote nodes, the layout record and the mount records.
  Result<void> bind(uint64_t ino, const Binding& binding);
  Result<uint64_t> bind_root(const Binding& binding);
  Result<std::optional<Binding>> binding(uint64_t ino);
  Result<std::map<uint64_t, Binding>> bindings(std::span<const uint64_t> inodes);
  Result<std::optional<std::pair<std::string, int64_t>>> layout();
  Result<void> set_layout(std::string_view layout_id, int64_t version);
  void mounted_at(std::map<uint64_t, std::string> records);
  std::map<uint64_t, std::string> mount_records();

 private:
  Store(std::shared_ptr<RealDisk> disk, Path state_dir, Path cache_dir, kest::files::FileLock lock_file,
        Inner inner);
  IoResult<void> flush_log() const;
  Result<uint64_t> published_bytes(Locked& locked);
  Result<Connection> take_reader();
  void give_reader(Connection reader);
  Result<Victims> pick(Locked& locked, const Room& room, size_t most, bool with_generations);

  // Declared first so that it goes last: the lock is held until every connection closed.
  kest::files::FileLock lock_file_;
  std::shared_ptr<RealDisk> disk_;
  Path state_dir_;
  Path cache_dir_;

  std::mutex write_mutex_;
  Inner inner_;
  std::atomic<bool> waiting_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_gate_;

  Syncs syncs_;
  std::mutex checkpoint_mutex_;  // only ever tried
  uint64_t wal_bytes_ = 0;
  std::optional<Connection> checkpoint_connection_;

  std::atomic<uint64_t> cache_budget_{0};
  std::atomic<uint64_t> disk_share_{0};

  // Read-only cache.db connections kept for reuse.
  static constexpr size_t kReaders = 8;
  std::mutex readers_mutex_;
  std::vector<Connection> readers_;

  std::mutex aliases_mutex_;
  Aliases aliases_;
  std::mutex mount_records_mutex_;
  std::map<uint64_t, std::string> mount_records_;
  std::mutex access_lost_mutex_;
  AccessLost access_lost_;
  std::atomic<bool> deferred_{false};
};

// The read-write state.db settings, in order; the first failure ends them.
DbResult<void> pragmas(Connection& state);

}  // namespace ksfs_mount::store
