// The local store of one mounted drive: state.db (work that must not be lost) and
// cache.db (what can be fetched again) with their byte folders, opened under the state
// folder's lock. Shared by reference-counted pointer among every engine thread; changes
// go through the write lock (`Store::lock`).
//
// Readers work on snapshots over persistent maps (`pmap/`) and read views; the self-check verifies
// the rows against each other. cache.db's log is checkpointed on a connection of its own, after
// the lock is given up, once it holds 4,000 frames (its log hook counts the frames after each
// commit, in place of SQLite's checkpoint at a commit). A cached chunk's row and the record of its
// verified file are written in one commit; the cache's size is read without the lock; a cache
// commit, not its first row, turns the publish epoch odd. SQLite's allocation counting is turned
// off before the library starts (`base/sqlite`), since its process-wide mutex serialised every
// connection's queries.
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
#include <thread>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/broadcast.h"
#include "base/async/notify.h"
#include "base/async/watch.h"
#include "base/files/file_lock.h"
#include "kest/ksfs/v1/records.pb.h"
#include "store/aliases.h"
#include "store/batches.h"
#include "store/binding.h"
#include "store/chunk_file.h"
#include "store/database.h"
#include "store/delete_guard/answers.h"
#include "store/delete_guard/guarding.h"
#include "store/digest.h"
#include "store/disk.h"
#include "store/error.h"
#include "store/feed/feed.h"
#include "store/invalidation/invalidation.h"
#include "store/lineage/lineage.h"
#include "store/namespace/intent.h"
#include "store/namespace/listing.h"
#include "store/namespace/repository.h"
#include "store/namespace/view.h"
#include "store/pending.h"
#include "store/publishing.h"
#include "store/quota.h"
#include "store/reading.h"
#include "store/reads.h"
#include "store/recovery.h"
#include "store/refusals.h"
#include "store/snapshot.h"
#include "store/syncs.h"
#include "store/work_inodes.h"

namespace ksfs_mount::store {

// Mirrored rows of state.db changed since the last publish, filled by its update hook.
struct ChangedRows {
  std::mutex mutex;
  std::set<std::pair<Table, int64_t>> rows;
};

// Per-inode exclusion: exclusive and shared guards, and a capture mark. Every capture
// mark keeps exclusive guards out; one that takes the working copy away keeps shared
// guards (reads) out too. An entry lives while any of them is set.
struct Held {
  struct Capture {
    bool takes = false;
  };
  bool guarded = false;  // an exclusive guard holds the inode
  uint32_t shared = 0;   // shared guards holding it
  std::optional<Capture> capture;
  bool empty() const { return !guarded && shared == 0 && !capture; }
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
using AccessMap = std::map<std::pair<std::string, std::string>, int64_t>;

class Store {
 public:
  // The state behind the write lock. It answers the read questions from state.db,
  // seeing the holder's own uncommitted rows.
  struct Inner final : Reads {
    Inner(Connection state, Connection cache, std::shared_ptr<ChangedRows> changed_rows)
        : state(std::move(state)), cache_db(std::move(cache)), changed_rows(std::move(changed_rows)) {}

    Connection state;
    Connection cache_db;
    TrimCursor trim_cursor;
    std::shared_ptr<ChangedRows> changed_rows;
    // Inodes whose xattrs rows a write changed since the last publish.
    std::set<uint64_t> changed_attributes;
    // Inodes with a dirty row, kept beside the table.
    std::set<uint64_t> dirty;

    Connection& cache() override { return cache_db; }
    Result<std::optional<Item>> item(uint64_t ino) override;
    Result<std::optional<uint64_t>> ino_of(std::string_view repo_id, std::string_view node_id) override;
    Result<std::optional<PendingName>> pending(uint64_t parent, std::string_view fold) override;
    Result<std::optional<Place>> place(uint64_t ino) override;
    Result<std::vector<WithinEntry>> within(uint64_t parent) override;
    Result<std::optional<std::optional<Text>>> created(uint64_t ino) override;
    Result<std::vector<AttributeIntent>> attribute_intents(uint64_t ino) override;
    Result<std::optional<NewestGeneration>> newest(uint64_t ino) override;
    bool is_dirty(uint64_t ino) override { return dirty.contains(ino); }
    Result<uint64_t> acked_seq(uint64_t ino) override;
  };

  // Exclusive access to `Inner` while it lives. Dropping it publishes the changes as
  // the next snapshot and then releases the lock. It answers reads as `Inner` does.
  class Locked final : public Reads {
   public:
    Locked(Locked&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), inner_(other.inner_), lock_(std::move(other.lock_)) {}
    Locked& operator=(Locked&&) = delete;
    ~Locked() override { unlock(); }

    Inner& operator*() const { return *inner_; }
    Inner* operator->() const { return inner_; }
    // Publishes and releases early; the handle is spent afterwards.
    void unlock();

    Connection& cache() override { return inner_->cache_db; }
    Result<std::optional<Item>> item(uint64_t ino) override { return inner_->item(ino); }
    Result<std::optional<uint64_t>> ino_of(std::string_view repo_id, std::string_view node_id) override {
      return inner_->ino_of(repo_id, node_id);
    }
    Result<std::optional<PendingName>> pending(uint64_t parent, std::string_view fold) override {
      return inner_->pending(parent, fold);
    }
    Result<std::optional<Place>> place(uint64_t ino) override { return inner_->place(ino); }
    Result<std::vector<WithinEntry>> within(uint64_t parent) override { return inner_->within(parent); }
    Result<std::optional<std::optional<Text>>> created(uint64_t ino) override { return inner_->created(ino); }
    Result<std::vector<AttributeIntent>> attribute_intents(uint64_t ino) override {
      return inner_->attribute_intents(ino);
    }
    Result<std::optional<NewestGeneration>> newest(uint64_t ino) override { return inner_->newest(ino); }
    bool is_dirty(uint64_t ino) override { return inner_->is_dirty(ino); }
    Result<uint64_t> acked_seq(uint64_t ino) override { return inner_->acked_seq(ino); }

   private:
    friend class Store;
    Locked(Store* store, Inner* inner, std::unique_lock<std::mutex> lock)
        : store_(store), inner_(inner), lock_(std::move(lock)) {}
    Store* store_;
    Inner* inner_;
    std::unique_lock<std::mutex> lock_;
  };

  // An exclusive guard on one inode, for whatever changes the file's local bytes: no
  // other guard, shared or exclusive, and no capture holds it meanwhile.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : store_(std::exchange(other.store_, nullptr)), ino_(other.ino_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    uint64_t ino() const { return ino_; }

   private:
    friend class Store;
    Guard(Store* store, uint64_t ino) : store_(store), ino_(ino) {}
    Store* store_;
    uint64_t ino_;
  };

  // A shared guard on one inode, for reads of its local bytes: any number coexist; it
  // waits while the inode is held exclusively (an exclusive guard, or a capture that
  // takes the working copy), and an exclusive guard waits for every shared one to go.
  class SharedGuard {
   public:
    SharedGuard(SharedGuard&& other) noexcept : store_(std::exchange(other.store_, nullptr)), ino_(other.ino_) {}
    SharedGuard& operator=(SharedGuard&&) = delete;
    ~SharedGuard();
    uint64_t ino() const { return ino_; }

   private:
    friend class Store;
    SharedGuard(Store* store, uint64_t ino) : store_(store), ino_(ino) {}
    Store* store_;
    uint64_t ino_;
  };

  // A publication hold: keeps a pending-work commit from folding away generations up to
  // its bound (unbounded until `through`).
  class Hold {
   public:
    Hold(Hold&& other) noexcept : store_(std::exchange(other.store_, nullptr)), number_(other.number_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    void through(uint64_t seq);
    uint64_t number() const { return number_; }

   private:
    friend class Store;
    Hold(Store* store, uint64_t number) : store_(store), number_(number) {}
    Store* store_;
    uint64_t number_;
  };

  // A taking capture mark, from `try_hold_capture` until dropped.
  class Saving {
   public:
    Saving(Saving&& other) noexcept : store_(std::exchange(other.store_, nullptr)), ino_(other.ino_) {}
    Saving& operator=(Saving&&) = delete;
    ~Saving();
    uint64_t ino() const { return ino_; }

   private:
    friend class Store;
    Saving(Store* store, uint64_t ino) : store_(store), ino_(ino) {}
    Store* store_;
    uint64_t ino_;
  };

  static constexpr uint64_t kUnbounded = ~uint64_t{0};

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
  // The clock every store time reads (the store clock and the monotonic one).
  const kest::async::Clock& clock() const { return disk_->clock(); }
  // Whether changes are acknowledged before the log syncs.
  bool deferred() const { return deferred_.load(); }

  // The write lock, taken after any checkpoint waiting at the gate.
  Locked lock();
  // The same for background work (the watch, the write-back, trims): it lets takers of
  // `lock` that wait when it arrives go first, for at most `kYieldedHolds` of their holds.
  Locked lock_behind();
  static constexpr uint64_t kYieldedHolds = 8;
  struct LockWaiters {
    size_t foreground = 0;
    size_t behind = 0;
  };
  // Takers waiting for the write lock now: those of `lock` and those of `lock_behind`
  // still letting them go first.
  LockWaiters lock_waiters() const;
  // Per-inode guards; they wait until the inode can be guarded.
  Guard guard(uint64_t ino);
  SharedGuard shared_guard(uint64_t ino);
  // The shared guard when it is free now; none where `shared_guard` would wait.
  std::optional<SharedGuard> shared_guard_now(uint64_t ino);
  // Capture marks: `start_capture` waits while the inode is guarded or marked (and, for
  // a taking capture, while shared guards hold it); `try_hold_capture` sets a taking mark
  // only on an inode nothing holds; `wait_capture` waits until no exclusive guard and
  // no capture holds the inode. None of them may be called while holding the inode's
  // mark, and no guard may be taken then.
  void start_capture(uint64_t ino, bool takes);
  std::optional<Saving> try_hold_capture(uint64_t ino);
  void finish_capture(uint64_t ino);
  void wait_capture(uint64_t ino);
  // A new unbounded publication hold, ordered with every commit.
  Hold hold();
  // The greatest bound of the open holds: 0 without any, kUnbounded for an unbounded one.
  uint64_t hold_bound();

  // The published snapshot; a stale one is reloaded first (which takes the write lock,
  // so neither this nor `reading` may be called while holding it).
  Result<std::shared_ptr<const Snapshot>> snapshot();
  // A consistent read view: the snapshot and a cache.db transaction after the same change.
  Result<Reading> reading();
  // Runs `read` on a fresh view, again (three runs at most) while the view it ran on was
  // behind the disk and a newer snapshot has been published since.
  template <class Read>
  auto read(Read&& read) -> decltype(read(std::declval<Reading&>())) {
    for (int run = 1;; ++run) {
      auto view = reading();
      if (!view) return kest::unexpected(view.error());
      auto result = read(*view);
      if (!view->behind() || run == 3) return result;
      if (cell_.load() == view->shared_snapshot()) return result;
    }
  }
  // Makes the lock holder's changes visible as the next snapshot; under the write lock.
  void publish(Inner& inner);
  // The newest accepted sequence this mount wrote to the inode's repository.
  Result<uint64_t> acked_seq(uint64_t ino);
  // Even while every committed cache.db change is covered by the published snapshot.
  uint64_t publish_epoch() const { return publish_epoch_->load(std::memory_order_acquire); }
  Readers& readers() { return *readers_; }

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
  // Caches verified bytes and records the file written as verified (see vouch_chunk), in
  // one commit; none when they cannot fit, else the digests evicted for room.
  Result<std::optional<std::vector<Digest>>> cache_chunk(const Digest& digest,
                                                         std::span<const uint8_t> bytes);
  // Caches several verified chunks as cache_chunk does each, their rows in one commit:
  // which were kept (a chunk that does not fit, or whose file could not be written, is
  // not; the first such failure is given), and the digests evicted for room.
  struct ChunkWrite {
    Digest digest;
    std::span<const uint8_t> bytes;
  };
  struct CachedChunks {
    std::vector<bool> kept;
    std::vector<Digest> evicted;
    std::optional<Error> failed;
  };
  Result<CachedChunks> cache_chunks(std::span<const ChunkWrite> writes);
  // The two steps of cache_chunks apart, for a caller that gathers the rows of several
  // placements into one commit: each chunk's file written whole (placed), then their rows
  // and checks (indexed). A placed chunk's file holds its verified bytes but is not cached
  // until its row is indexed: a later run that finds no row fetches the chunk again. A
  // failed index removes the files the placements wrote.
  struct PlacedChunk {
    Digest digest;
    uint64_t length = 0;
    bool standing = false;  // its verified file stayed: only its use is recorded
    std::optional<ChunkFile> file;
  };
  struct PlacedChunks {
    std::vector<bool> kept;  // per write
    std::vector<PlacedChunk> placed;
    std::optional<Error> failed;
  };
  Result<PlacedChunks> place_chunks(std::span<const ChunkWrite> writes);
  // The rows of placed chunks in one commit, in order; the digests evicted for room.
  Result<std::vector<Digest>> index_chunks(std::span<const PlacedChunk> placed);
  Result<void> forget_chunk(const Digest& digest);
  // Records the cached chunk file of `digest`, whose bytes were just found to match it,
  // as verified: stamps its modification time with a value that any later write of the
  // file replaces and keeps the file's identity (inode, size, that time) beside its row.
  Result<void> vouch_chunk(const Digest& digest);
  // Whether the chunk is cached as `length` bytes in a file that still has the identity
  // recorded when it was verified, so that its bytes need no hashing again.
  Result<bool> chunk_vouched(const Digest& digest, uint64_t length);
  uint64_t cache_budget() const { return cache_budget_.load(); }
  Result<std::vector<Digest>> set_cache_budget(uint64_t bytes, uint64_t per_mille);
  Result<Room> cache_room();
  // Picks what to evict; changes only the trim cursor.
  Result<Victims> over_budget(Locked& locked, const Room& room, size_t most, bool with_generations);
  // One eviction pass over chunks and published generations, at most 64 victims.
  Result<bool> trim_cache();
  // Bytes of every cached chunk, as of the last change; without the lock.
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

  // Namespace view (store/namespace): lookups, places and cursors. Kernel numbers of
  // handed-over files are mapped with `target` first.
  Result<Lookup> find(uint64_t dir, std::string_view name);
  // `find`, and for an item it shows, what `attributes_and_length` answers, read on the
  // same view when that view is still the newest once the item's shared guard is taken
  // (none otherwise: the caller reads them on a view of their own).
  struct Attributed {
    Lookup lookup;
    std::optional<std::pair<Attributes, std::optional<uint64_t>>> attributes;
  };
  Result<Attributed> find_attributed(uint64_t dir, std::string_view name);
  // `find_attributed` of many names of one folder, read on one view for them all (each
  // name answered as that call answers it), in the names' order; a name left to the lock
  // or to a view of its own is answered after the view is let go.
  std::vector<Result<Attributed>> find_attributed(uint64_t dir, std::span<const std::string_view> names);
  Result<std::optional<Shown>> lookup(uint64_t dir, std::string_view name);
  Result<std::optional<std::pair<uint64_t, std::string>>> view_place(uint64_t ino);
  Result<std::optional<WatchCursor>> head(uint64_t ino);
  Result<std::optional<WatchCursor>> cursor(std::string_view repo_id);
  Result<bool> unlisted(uint64_t dir);
  Result<std::vector<Repository>> repositories();
  Result<uint64_t> repo_acked_seq(const Repository& repository);
  Result<std::optional<uint64_t>> unplaced_ancestor(uint64_t ino);

  // Listings and attributes (store/namespace).
  Result<std::vector<Entry>> children(uint64_t dir);
  // Binds every cached child of `dir` that can be shown, as `children` does, without
  // listing them; the lock is not taken when every one is bound already. Concurrent
  // callers are bound together by whichever takes the lock first.
  Result<void> bind_children(uint64_t dir);
  // The next fill of `dir` binds its children in the same hold, as `bind_children` would
  // after it, so that a listing followed by its binding takes the write lock once. A fill
  // that fails, or a `bind_children` of the folder, drops the request.
  void bind_on_fill(uint64_t dir);
  // None when some cached child is not bound yet; never takes the store lock.
  Result<std::optional<std::vector<Entry>>> children_bound(uint64_t dir);
  Result<std::vector<uint64_t>> subdirectories(uint64_t dir);
  Result<Attributes> attributes(uint64_t ino);
  // Attributes and, for a file, the length of its local bytes, in one read.
  Result<std::pair<Attributes, std::optional<uint64_t>>> attributes_and_length(uint64_t ino);
  // The same on a view, with whether the file has local bytes and whether the answer may
  // be kept as its look (no unsaved writes, no working copy).
  struct LengthRead {
    std::pair<Attributes, std::optional<uint64_t>> answer;
    bool local = false;
    bool keeps = false;
  };
  Result<LengthRead> attributes_and_length_in(Reads& reads, uint64_t ino);
  // Per inode: none when it has a working copy or unsaved writes, else its attributes
  // and, for a file, the length of its captured bytes.
  Result<std::vector<std::optional<std::pair<Attributes, std::optional<uint64_t>>>>> listed_attributes(
      uint64_t dir, std::span<const uint64_t> inodes);
  Result<Attributes> attributes_in(Reads& reads, uint64_t ino);
  Result<std::optional<ShownInode>> shown_inode(Reads& reads, uint64_t ino);
  View view_of(Reads& reads, const Touched& touched);
  // The same under the lock, outside a transaction: the holder's changes are published
  // first and the view is read from that snapshot, in memory, rather than from state.db;
  // from state.db when no snapshot covers them (a failed publish).
  View view_now(Locked& locked, const Touched& touched);
  // Success for a live directory; `NotFound` or `NotDirectory` otherwise.
  static Result<void> directory(Reads& locked, uint64_t ino);
  Result<std::vector<uint8_t>> xattr(uint64_t ino, std::string_view name);
  Result<std::vector<std::string>> xattr_names(uint64_t ino);

  // Namespace intents (store/namespace): each recorded in one transaction, then
  // acknowledged (durable now, or left to the group sync when deferred).
  Result<uint64_t> create(uint64_t dir, std::string_view name, const Kind& kind, uint32_t mode);
  Result<uint64_t> remove(uint64_t dir, std::string_view name, bool directory);
  Result<std::optional<uint64_t>> rename(uint64_t from_dir, std::string_view from_name, uint64_t to_dir,
                                         std::string_view to_name, uint32_t flags);
  Result<void> set_mode(uint64_t ino, uint32_t mode);
  Result<void> set_mtime(uint64_t ino, int64_t mtime_ns);
  Result<void> set_xattr(uint64_t ino, std::string_view name, std::optional<std::span<const uint8_t>> value,
                         uint8_t mode);
  // Every unaccepted intent no delete hold keeps back, in sequence order.
  Result<std::vector<Intent>> intents();
  Result<bool> unlinked(uint64_t ino);
  Result<bool> removed(uint64_t ino);

  // Cached tree updates (cache_updates.cpp): a listing of a directory at a revision and
  // sequence, a batch of watch changes read from a cursor, a fresh start of the cache.
  // False: left out (another revision or cursor), nothing written. A listed entry the
  // mount cannot show (a name over 255 bytes, a size of 2^63 or more, a link target
  // holding NUL) is left out alone, with a log line naming its node.
  Result<bool> fill(uint64_t dir, std::string_view revision, uint64_t seq,
                    std::span<const kest::ksfs::v1::Entry> entries, bool complete);
  Result<bool> apply_changes(const Repository& repository, const WatchCursor& from, std::string_view head,
                             uint64_t seq, std::span<const kest::ksfs::v1::NodeChange> changes);
  Result<void> resync(const Repository& repository, std::string_view head, uint64_t seq, bool keep);
  // Woken when a repository's cursor starts afresh; one wake-up is stored.
  kest::async::Notify& watch_moved() { return watch_; }
  // Local work the published nodes supersede; the inodes whose shown bytes changed.
  Result<std::vector<uint64_t>> drop_superseded_work(Locked& locked, std::string_view repo_id,
                                                     std::span<const std::string> nodes, bool captured_only);
  Result<void> overtake_refusals(Locked& locked, std::string_view repo_id, uint64_t seq,
                                 std::span<const std::string> nodes);
  // Whether local work still concerns the node; under the store lock.
  Result<bool> pending_through(std::string_view repo_id, std::string_view node);
  // The admission the cached entry of the inode selects; a consistent read.
  Result<std::optional<std::string>> cached_admission(uint64_t ino);
  // Inodes with refused generations that the changes leave without a node.
  Result<std::vector<uint64_t>> kept_gone(Locked& locked, std::string_view repo_id,
                                          std::span<const kest::ksfs::v1::NodeChange> changes);
  // Inside the caller's transaction: the inode's refused bytes are set for recovery/.
  Result<std::vector<PendingMove>> recover_kept_in(Locked& locked, uint64_t ino);

  // Settling intents (store/namespace/settle.cpp), under a lock the caller holds.
  // Answers for intents: accepted (with the node a create made) or undone when another
  // client changed the item first; a repeated answer changes nothing.
  Result<void> settle_intent(const Intent& intent, std::optional<std::string_view> node, bool conflicted,
                             uint64_t accepted_seq);
  // A directory create takes over another client's directory; false while that one's
  // inode still takes part in pending work.
  Result<bool> adopt_directory(const Intent& intent, std::string_view node, uint64_t accepted_seq);
  // A refused intent is undone with every later intent that depends on what it created.
  Result<void> reject_intent(const Intent& intent, std::string_view detail);
  Result<void> forget_intents(std::span<const Intent> intents);
  Result<void> settle_through(Locked& locked, std::string_view repo_id, uint64_t seq);
  Result<void> settle_passed(Locked& locked, std::string_view repo_id);
  // At opening: a cache behind what settled is dropped, else what it passed settles.
  Result<void> settle_cached();

  // Kernel invalidations: queued, then sent as one numbered batch once the write lock is
  // free (by its holder as it releases it).
  using Batches = kest::async::Broadcast<std::vector<Invalidation>>;
  static constexpr size_t kBatches = 1024;
  void invalidate(std::vector<Invalidation> batch);
  Batches::Receiver invalidations() { return batches_.subscribe(); }
  uint64_t invalidations_sent() const { return sent_.sequence(); }
  const Sent& sent() const { return sent_; }
  bool sent_since(uint64_t marker, uint64_t ino) const { return sent_.sent_since(marker, ino); }
  bool invalidated_since(uint64_t marker, uint64_t parent, std::string_view name, uint64_t ino) const;

  // Acknowledging before the log syncs, for the store's life.
  Result<void> defer_acknowledgments();
  bool defers_acknowledgments() const { return deferred(); }

  // Repository feeds.
  Feeding feed(const Repository& repository) { return feeds_.feed(repository); }
  std::optional<uint64_t> heard(const Repository& repository) const { return feeds_.heard(repository); }
  Resyncing resyncing(const Repository& repository) { return feeds_.resyncing(repository); }

  // Mass-delete guard (store/delete_guard).
  void guard_deletes(std::optional<DeleteGuardSettings> settings);
  Result<std::optional<Seen>> seen(Locked& locked, const Kind& kind, uint64_t ino, uint64_t dir);
  Result<void> defer_delete(Connection& state, uint64_t seq, const Seen& seen);
  std::vector<Repository> counts_wanted();
  Result<void> counted(const Repository& repository, uint64_t total);
  Result<void> end_settles();
  Result<std::vector<DeleteHold>> delete_holds();
  Result<uint64_t> held_files();
  void set_held_up(std::set<uint64_t> seqs);
  std::set<uint64_t> held_up();
  Result<Deferral> deferral();
  // Answers (delete_guard/answers.cpp). Delete (false) releases a held hold's deletes;
  // Restore (true) undoes them and leaves the hold restoring while published nodes must
  // come back. False when no such hold is held (nothing changes).
  Result<bool> decide(int64_t hold, bool restore);
  // Holds being restored, in id order.
  Result<std::vector<Restoring>> restoring();
  // Records (or with none clears) the Recover in flight before its first send; durable.
  Result<void> recovering(int64_t hold, std::optional<std::pair<std::string, std::string>> request);
  // The nodes came back (or, with a detail, some could not); the hold ends without nodes.
  Result<void> recovered(int64_t hold, std::span<const std::string> nodes, std::optional<std::string_view> detail);
  // The service refused the Recover: the remaining nodes are given up and the hold ends.
  Result<void> recovery_refused(int64_t hold, std::string_view reason);

  // Quota hold and access refusals (quota.cpp). The quota value changes only after its
  // row was written; the access map's mutex is taken before the store lock.
  std::optional<QuotaHold> quota_hold() const { return quota_.get(); }
  kest::async::Watch<std::optional<QuotaHold>>& quota() { return quota_; }
  Result<void> hold_for_quota(std::string_view detail, uint64_t seq);
  Result<void> release_quota();
  // At opening: a stored hold stays while pending work remains, else it goes.
  Result<void> restore_quota();
  uint64_t quota_refusals() const { return quota_refusals_.load(); }
  Result<void> access_refused(std::string_view workspace_id, std::string_view repo_id);
  Result<void> access_returned(std::string_view workspace_id, std::string_view repo_id);
  // Every refused repository, oldest refusal first.
  std::vector<AccessLost> access_lost();

  // Refusals, incidents and kept files (refusals.cpp).
  // A refused save stays in place as the file's local version; a rejected one moves to
  // recovery/ and the file shows the service's version again.
  Result<void> refuse(uint64_t ino, uint64_t generation, std::string_view detail);
  Result<void> reject(uint64_t ino, uint64_t generation, std::string_view detail);
  // Keeps every refused generation of those inodes as a kept file (an open file's move
  // waits for its last close).
  Result<void> recover_kept(std::span<const uint64_t> inodes);
  // The same for files of repositories outside the served set.
  Result<void> release_kept(const std::set<std::string>& served);
  // Files of the repository with a refused generation and a published node.
  Result<std::vector<std::pair<uint64_t, std::string>>> kept_nodes(std::string_view repo_id);
  // Gives a capture up, with an incident of `kind` when one is given.
  Result<void> drop_capture(uint64_t ino, uint64_t generation, std::optional<IncidentKind> kind);
  // A captured generation that cannot be kept: the same as `drop_capture`.
  Result<void> lose(uint64_t ino, uint64_t generation, std::optional<IncidentKind> kind) {
    return drop_capture(ino, generation, kind);
  }
  // True when this fsync or syncfs must fail for a refused edit: each refusal fails one
  // of each scope. A file or directory scope without a value answers false.
  Result<bool> take_barrier(Barrier scope, std::optional<uint64_t> value);
  // As take_barrier, for a sync that waited for no work: when no committed incident in
  // the scope is unreported, it answers so without waiting for the write lock (a holder's
  // uncommitted incident is left to the next barrier, as it would be had it come later).
  Result<bool> take_barrier_now(Barrier scope, std::optional<uint64_t> value);
  // Whether a committed, unreported incident lies in the barrier's scope; true when that
  // cannot be read, so that the caller asks under the lock.
  bool barrier_due(Barrier scope, std::optional<int64_t> bound);
  // Refused saves still to report, newest first, one per file.
  Result<std::vector<Refusal>> refusals();
  // The refused generation whose bytes the file shows, if any.
  Result<std::optional<uint64_t>> kept_bytes(uint64_t ino);
  // Records an incident for `source` ("work/<ino>" or "spool/<ino>.<generation>") and
  // moves it into recovery/: the row is durable before the bytes move.
  Result<void> to_recovery(Locked& locked, std::string_view source, bool unsaved, std::optional<uint64_t> ino);
  // Moves a working copy into recovery/ as unsaved writes; its dirty row goes.
  Result<void> set_aside(uint64_t ino);
  // Clears the rows of kept files that were removed; fsyncs `recovery_dir` first.
  Result<void> forget_kept(Locked& locked, const Path& recovery_dir, std::span<const int64_t> ids);
  Result<int64_t> kept_count();
  Result<std::vector<KeptFile>> kept_files(uint64_t limit);
  // Removes a kept file listed with that id and kept_ns; false when there is none.
  Result<bool> dismiss_kept(int64_t id, int64_t kept_ns);

  // State folder files, named from numbers only (state_files.cpp).
  Path work(uint64_t ino) const;
  static std::string spool_name(uint64_t ino, uint64_t generation);
  Path spool(uint64_t ino, uint64_t generation) const;
  Path base(uint64_t ino) const;
  Path local(uint64_t ino, const Source& source) const;

  // Working copies and the dirty set (working.cpp). `write` and `truncate` hold the
  // inode's exclusive guard; `NeedsBase` asks for the file's base first.
  Result<void> write(uint64_t ino, uint64_t offset, std::span<const uint8_t> bytes);
  Result<void> truncate(uint64_t ino, uint64_t length);
  // Makes sure the working copy exists and the inode is dirty; under the lock.
  Result<void> dirty(Locked& locked, uint64_t ino);
  Result<void> redirty(uint64_t ino);
  // Notes a write for the group sync (deferred mode only).
  Result<void> wrote(uint64_t ino);
  // Notes a working copy given a name the next sync of work/ must cover (deferred mode).
  void named();
  // Ends a recorded change: durable now, or in deferred mode left to the group sync.
  Result<void> acknowledge();
  // Wakes the group-sync task; one wake-up is stored.
  kest::async::Notify& group_sync() { return group_sync_; }
  // The working-copy step of a changed modification time: a dirty working copy takes
  // the time, and the write is noted. The caller holds the inode's guard.
  Result<void> set_work_mtime(uint64_t ino, int64_t mtime_ns);
  // Tells the store that what work/<ino> names changed (renamed, removed or replaced):
  // every such change in the store calls it, so that writes never go to the old file.
  void work_changed(uint64_t ino);
  Result<bool> is_dirty(uint64_t ino);
  Result<std::vector<uint64_t>> dirty_inodes();

  // Open handles and the moves into recovery/ that wait for the last one.
  void opened(uint64_t ino);
  Result<void> closed(uint64_t ino);
  bool is_open(uint64_t ino);
  Result<void> finish_moves_unless_open(Locked& locked, uint64_t ino, std::vector<PendingMove> moves);
  Result<void> finish_move(Locked& locked, int64_t incident, std::string_view source,
                           std::string_view recovery_name);
  // Gives a spool file made by linking bytes of its own.
  Result<void> unshare(uint64_t ino, uint64_t generation);
  Result<void> unshare_spool(std::string_view name);

  // The admission the mount shows for a file; bytes of unpublished generations.
  Result<std::optional<std::string>> shown(Reads& reads, uint64_t ino);
  Result<std::map<uint64_t, uint64_t>> backlog();

  // The group sync's steps (deferred mode), in this order: clean_work, sync_work,
  // durable, drop_synced_work of the pairs (of those still unheld).
  Result<std::vector<std::pair<uint64_t, uint64_t>>> clean_work();
  Result<void> sync_work();
  Result<void> drop_synced_work(uint64_t ino, uint64_t next_generation);
  Result<void> drop_synced_work(std::span<const std::pair<uint64_t, uint64_t>> copies);
  Result<void> drop_clean_work(uint64_t ino);
  Result<void> drop_clean_work_in(Locked& locked, uint64_t ino);
  // Whether the inode has no dirty row; under the lock.
  Result<bool> clean_in(Locked& locked, uint64_t ino);
  // Whether no working copy written since the last group sync began, nor one the running
  // sync makes durable, lies under the directory.
  Result<bool> work_synced_under(uint64_t dir);
  // Restarts a captured generation's upload against a new admission.
  Result<void> rewrite(uint64_t ino, uint64_t generation, std::string_view admission_id);
  static Result<void> rewrite_in(Connection& state, uint64_t ino, uint64_t generation,
                                 std::string_view admission_id);

  // Local bytes (local_bytes.cpp).
  Result<std::optional<Located>> local_source(Reads& reads, uint64_t ino);
  // Kernel numbers are mapped with `target`; under a shared guard.
  Result<std::optional<uint64_t>> local_length(uint64_t number);
  // What a first read of a file without local bytes needs, from one read view under a
  // shared guard: its acknowledged sequence, its cached admission and, when `place` is
  // asked, its place shown (`unplaced` when a folder on the way is not bound yet, which
  // `view_place` binds). None while the file has local bytes.
  struct RemoteLook {
    uint64_t acked = 0;
    std::optional<std::string> admission;
    std::optional<std::pair<uint64_t, std::string>> place;
    bool unplaced = false;
  };
  Result<std::optional<RemoteLook>> remote_look(uint64_t number, bool place);
  // Where a lookup on the same view just found a file: the folder, the fold and the
  // normal form of the name it was asked under, and the name the entry shows.
  struct FoundIn {
    uint64_t folder = 0;
    std::string_view fold;
    std::string_view normal;
    std::string_view name;
  };
  // The look itself, on a view of a file without local bytes; `found` spares the queries
  // whose answers that lookup already read.
  Result<RemoteLook> remote_look_in(Reading& view, uint64_t number, bool place, const FoundIn* found = nullptr);
  Result<bool> shown_where_found(Reading& view, uint64_t ino, const FoundIn& found);
  // At most `count` bytes at `offset`, from the named source or the one looked up.
  Result<std::optional<std::pair<Source, std::vector<uint8_t>>>> read_file(uint64_t ino, std::optional<Source> source,
                                                                         uint64_t offset, uint64_t count);
  Result<std::vector<uint8_t>> read_range(uint64_t ino, uint64_t generation, uint64_t offset, uint64_t count);
  Result<void> start_base(uint64_t ino);
  Result<void> write_base(uint64_t ino, uint64_t offset, std::span<const uint8_t> bytes);
  Result<bool> base_from(uint64_t ino, const Source& source);
  Result<void> set_base(uint64_t ino, std::string_view admission_id);
  // Adopts a kept local file as the newest capture of a store file (take_over.cpp).
  Result<Captured> take_over(const TakeOver& request);

  // Captures (capture.cpp).
  Result<Captured> capture_as(uint64_t ino);
  Result<std::optional<Captured>> capture_pending(uint64_t ino, bool urgent, bool skip_empty);
  // The capture itself; the caller has marked it running.
  Result<Captured> capture_unlocked(uint64_t ino, bool takes);
  // Writes a capture's rows inside the caller's transaction, superseding the file's
  // previous capture when that is allowed; returns the time the chain started.
  Result<int64_t> commit_newest(Connection& state, const Captured& captured, int64_t mtime_ns);
  Result<std::optional<Capture>> newest_capture(uint64_t ino);
  Result<bool> capture_refused(uint64_t ino);
  std::optional<LastCapture> last_capture();

  // Recovery at opening (recovery.cpp), under one hold of the write lock: finishes moves
  // into recovery/, reclaims, keeps aside or deletes what no row needs, and records
  // missing or damaged spool files. `deferred`: dirty working copies hold acknowledged
  // writes; `fresh`: state.db was made by this opening, so no row describes work/.
  // Returns the inodes whose working copies are to be captured again, ascending.
  Result<std::vector<uint64_t>> recover(bool deferred, bool fresh = false);

  // Upload batches (batches.cpp): frozen before the first send, durable on return;
  // none when a member no longer qualifies (nothing is left then).
  Result<std::optional<int64_t>> freeze_begin(std::span<const std::pair<uint64_t, uint64_t>> members,
                                              std::string_view scope, std::string_view request_id,
                                              std::span<const uint8_t> body);
  Result<std::optional<int64_t>> freeze_batch(std::span<const Member> members, const PlannedOps& ops,
                                              std::string_view scope, std::string_view request_id,
                                              std::span<const uint8_t> body);
  Result<std::optional<FrozenBatch>> batch(int64_t id);
  // A BeginUploads answer: the listed members are begun, the rest released.
  Result<void> begun(int64_t id, std::span<const BegunUpload> uploads);
  Result<void> unfreeze_batch(int64_t id, bool solo);
  Result<void> begin_again(uint64_t ino, uint64_t generation);
  Result<void> reopen(uint64_t ino, uint64_t generation, std::span<const uint32_t> lost);
  Result<std::set<uint32_t>> admitted_parts(uint64_t ino, uint64_t generation);
  Result<std::vector<Outstanding>> outstanding();
  Result<Unsent> unsent();
  Result<std::optional<std::pair<std::string, int64_t>>> scope(std::string_view workspace_id,
                                                               std::string_view repo_id);
  Result<void> set_scope(std::string_view workspace_id, std::string_view repo_id, std::string_view scope,
                         int64_t expires_ns);
  Result<void> forget_scope(std::string_view workspace_id, std::string_view repo_id);
  // Change counters the write-back waits on: admissions ready, and allowances changed
  // (grants closed or adopted, nodes removed). A subscriber remembers the version it saw.
  kest::async::Watch<uint64_t>& admissions() { return admissions_; }
  kest::async::Watch<uint64_t>& allowances() { return allowances_; }
  void admission_ready() { bump(admissions_); }
  void allowance_changed() { bump(allowances_); }

  // Publishing results, settlement and reclaim (publishing.cpp).
  // An answered ApplyEdits batch; nothing when the batch is gone already.
  Result<void> settle_batch(int64_t id, const Settled& settled);
  // One announced generation becomes ready.
  Result<void> published(const Captured& generation, std::string_view admission,
                         std::optional<uint64_t> projected_length, uint64_t accepted_seq, bool conflicted);
  Result<void> after_published(Locked& locked, std::span<const Captured> published, uint64_t accepted_seq,
                               bool conflicted);
  Result<std::optional<std::string>> published_as(uint64_t ino, uint64_t generation);
  // Marks published generations reclaimable, then deletes their spool files and rows.
  Result<void> reclaim(std::span<const Captured> generations);
  // An unlinked file no handle holds any more: drops what nothing needs.
  Result<void> release(uint64_t ino);

  // Generations (generations.cpp).
  Result<std::optional<std::pair<uint64_t, uint64_t>>> captured_source(Reads& reads, uint64_t ino);
  Result<void> remove_spool(std::span<const Captured> generations);
  Result<void> forget_reclaimed(Locked& locked, std::span<const Captured> generations);
  Result<void> finish_reclaim(Locked& locked, const Captured& generation);
  Result<void> hashed(uint64_t ino, uint64_t generation, std::span<const uint8_t> manifest,
                      std::vector<lineage::ChunkId> chunks);
  Result<void> stored(uint64_t ino, uint64_t generation);
  // A part of a begun upload that storage now holds.
  Result<void> part_stored(uint64_t ino, uint64_t generation, uint32_t index);
  Result<void> rescope(uint64_t ino, uint64_t generation, std::string_view scope);
  lineage::Lineages& lineages() { return lineages_; }
  // The hash base of a captured generation, its stored manifest read when needed.
  std::optional<lineage::HashBase> hash_base(uint64_t ino, uint64_t generation);

 private:
  Store(std::shared_ptr<RealDisk> disk, Path state_dir, Path cache_dir, kest::files::FileLock lock_file,
        Inner inner, uint64_t used);
  IoResult<void> flush_log() const;
  // Opening after the first snapshot (open_steps.cpp): recovery, captures of what it
  // keeps, the quota hold, refused repositories, releases and the settled cache.
  Result<void> finish_open(bool deferred, bool fresh);
  // The open working copy of an inode with open handles, when work/<ino> exists.
  std::shared_ptr<const WorkFile> open_work(uint64_t ino);
  void release_guard(uint64_t ino, bool shared);
  // What read views found of an inode without unsaved writes, kept for the published state
  // they were read on (looks.cpp): its attributes with the length of its captured bytes,
  // and its remote look without and with its place.
  struct Look {
    std::optional<std::pair<Attributes, std::optional<uint64_t>>> attributes;
    std::optional<RemoteLook> remote;
    std::optional<RemoteLook> placed;
  };
  // A part of the kept look of an inode, given only while the snapshot and the cache epoch
  // it was read on are still the published ones (what a fresh view would read) and no
  // working copy was made since it was read.
  template <class Part>
  std::optional<Part> looked(uint64_t ino, std::optional<Part> Look::*part);
  // The working copies made so far; none while one is being made. Taken before a view, it
  // stamps what the view reads of the disk's working copies.
  std::optional<uint64_t> works_made() const {
    if (works_making_.load() != 0) return std::nullopt;
    return works_made_.load();
  }
  // Marks a working copy of `ino` being made, for the marker's life.
  class MakingWork {
   public:
    MakingWork(Store& store, uint64_t ino) : store_(store), inode_(store.work_inodes_, ino) {
      store_.works_making_.fetch_add(1);
    }
    ~MakingWork() {
      store_.works_made_.fetch_add(1);
      store_.works_making_.fetch_sub(1);
    }
    MakingWork(const MakingWork&) = delete;
    MakingWork& operator=(const MakingWork&) = delete;

   private:
    Store& store_;
    WorkInodes::Making inode_;
  };
  // Forgets that `ino` may have a working copy, after work/<ino> was removed or moved.
  void work_gone(uint64_t ino);
  // Keeps what `view`, taken at `epoch` and `works`, read of an inode, when the view is
  // still the newest; `set` fills the inode's look. Another published state or a working
  // copy made drops every look kept.
  template <class Set>
  void keep_look(const Reading& view, uint64_t epoch, std::optional<uint64_t> works, uint64_t ino, Set&& set) {
    if (view.behind() || epoch % 2 == 1 || view.snapshot().stale || !works) return;
    if (publish_epoch() != epoch || cell_.load() != view.shared_snapshot() || works_made() != works) return;
    std::lock_guard guard(looks_mutex_);
    if (!looks_on(view.shared_snapshot()) || looks_epoch_ != epoch || looks_works_ != *works ||
        looks_.size() >= kLooks) {
      looks_.clear();
      looks_snapshot_ = view.shared_snapshot();
      looks_epoch_ = epoch;
      looks_works_ = *works;
    }
    set(looks_[ino]);
  }
  // Whether the looks kept are of `snapshot`; under the looks' mutex.
  bool looks_on(const std::shared_ptr<const Snapshot>& snapshot) const {
    return !looks_snapshot_.owner_before(snapshot) && !snapshot.owner_before(looks_snapshot_);
  }
  static constexpr size_t kLooks = 16384;
  // Sends a batch: numbered, recorded, broadcast; under the queue's mutex.
  void send(std::vector<Invalidation> batch);
  // Sends what was queued while the bare write mutex was held, once it is free.
  void send_queued();
  Result<Victims> pick(Locked& locked, const Room& room, size_t most, bool with_generations);
  // The nodes among `nodes` that an item is bound to, under the lock: none of the rest
  // has local work. From the snapshot when it is known to be current.
  std::vector<std::string> bound_nodes(Inner& inner, std::string_view repo_id, const std::vector<std::string>& nodes);
  // One listing for `fill`, stored by whichever caller's turn comes first.
  struct Filling {
    uint64_t dir = 0;
    std::string_view revision;
    uint64_t seq = 0;
    bool complete = false;
    std::vector<const kest::ksfs::v1::Entry*> entries;
    bool bind = false;    // its children are bound in the same hold
    std::string repo;     // the folder's repository and node, once checked
    std::string node;
    Result<bool> answer = false;         // the storing caller's, until handed back
    std::optional<Result<bool>> result;  // the answer handed back; under fills_mutex_
  };
  // Whether the listing is stored (the checks of `fill`); inside the caller's transaction.
  Result<bool> fill_checked(Locked& locked, Filling& filling);
  Result<void> fill_rows(Locked& locked, const Filling& filling);
  // Stores the listings, answers each, publishes once.
  void fill_all(Locked& locked, std::span<Filling* const> batch);
  // Checkpoints cache.db's log once it holds kCacheCheckpointFrames frames more than at the
  // last checkpoint (or since it started anew), and after every commit once it holds
  // kCacheCheckpointAlways, on a connection of its own and outside the write lock; called
  // after the lock is given up.
  void checkpoint_cache();
  // Stamps the chunk file of `digest` with a time no write gives (see vouch_chunk) and
  // gives its identity; none when the file is gone.
  Result<std::optional<ChunkFile>> stamp_chunk(const Digest& digest);
  // Writes the chunk's file for cache_chunks: none when its verified file is there
  // already, else the identity of the file written (none when its mark could not be set).
  Result<std::optional<std::optional<ChunkFile>>> place_chunk(const Digest& digest, std::span<const uint8_t> bytes);
  // Records `file` as the verified file of a chunk that has a row.
  static Result<void> record_check(Connection& cache, const Digest& digest, const ChunkFile& file);

  // Declared first so that it goes last: the lock is held until every connection closed.
  kest::files::FileLock lock_file_;
  std::shared_ptr<RealDisk> disk_;
  Path state_dir_;
  Path cache_dir_;

  std::mutex write_mutex_;
  // Frames in cache.db's log after its writer's last commit (its log hook counts them in
  // place of SQLite's own checkpoint, which would sync the files under the write lock),
  // and the checkpoint run once the lock is given up (`checkpoint_cache`).
  std::atomic<int> cache_log_frames_{0};
  std::mutex cache_checkpoint_mutex_;  // only ever tried
  int cache_checkpointed_frames_ = 0;  // the frames at the last checkpoint; under the mutex above
  std::optional<Connection> cache_checkpoint_connection_;
  Inner inner_;
  // Bytes of every chunks row: changed under the write lock, read without it.
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> waiting_{false};
  std::mutex wait_mutex_;
  std::condition_variable wait_gate_;
  // Takers of `lock` waiting for the write mutex; takers of `lock_behind` letting them
  // go first, woken at each release (counted in `releases_`). Both counts are kept in
  // sequential order: a background taker that counts itself after a release looked
  // still sees the foreground taker, whose own release then wakes it.
  std::atomic<size_t> foreground_waiting_{0};
  std::atomic<size_t> behind_waiting_{0};
  mutable std::mutex behind_mutex_;
  std::condition_variable behind_gate_;
  uint64_t releases_ = 0;

  Syncs syncs_;
  std::mutex checkpoint_mutex_;  // only ever tried
  uint64_t wal_bytes_ = 0;
  // Frames in state.db's log after its writer's last commit, and the page size they hold.
  std::atomic<int> state_log_frames_{0};
  uint64_t state_page_bytes_ = 4096;
  std::optional<Connection> checkpoint_connection_;
  // A read-only state.db connection on which a barrier first asks whether it has anything
  // to report, without the write lock; taken alone.
  std::mutex barrier_mutex_;
  std::optional<Connection> barrier_reader_;

  std::atomic<uint64_t> cache_budget_{0};
  std::atomic<uint64_t> disk_share_{0};

  // Read-only cache.db connections kept for reuse.
  std::shared_ptr<Readers> readers_;

  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  std::map<uint64_t, Held> held_;
  std::mutex holds_mutex_;
  std::map<uint64_t, uint64_t> holds_;
  std::atomic<uint64_t> next_hold_{0};

  // The published snapshot. Its mutex guards one pointer copy or exchange and nothing
  // else, so readers never wait for a writer's work.
  class Cell {
   public:
    std::shared_ptr<const Snapshot> load() const {
      std::lock_guard guard(mutex_);
      return snapshot_;
    }
    void store(std::shared_ptr<const Snapshot> next) {
      {
        std::lock_guard guard(mutex_);
        snapshot_.swap(next);
      }
      // The previous snapshot goes here, outside the mutex, when nobody else holds it.
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Snapshot> snapshot_;
  };
  Cell cell_;
  std::shared_ptr<std::atomic<uint64_t>> publish_epoch_;
  std::mutex reading_mutex_;
  std::condition_variable reading_changed_;
  // The looks kept (`looked`), all of one published state. The snapshot is only named, not
  // held: the last reader or the publisher lets it go, never a lookup that keeps a look.
  std::mutex looks_mutex_;
  std::weak_ptr<const Snapshot> looks_snapshot_;
  uint64_t looks_epoch_ = 0;
  uint64_t looks_works_ = 0;
  std::unordered_map<uint64_t, Look> looks_;
  // Working copies being made and made (`works_made`).
  std::atomic<uint64_t> works_making_{0}, works_made_{0};
  // The inodes that may have a working copy (`local_source` asks the disk only for these).
  WorkInodes work_inodes_;

  std::mutex aliases_mutex_;
  Aliases aliases_;
  std::mutex mount_records_mutex_;
  std::map<uint64_t, std::string> mount_records_;
  std::mutex access_lost_mutex_;
  AccessMap access_lost_;
  std::atomic<bool> deferred_{false};

  // The thread holding the write lock through a `Locked`, so that its own invalidations
  // are left for its release instead of trying a mutex it already holds.
  std::atomic<std::thread::id> write_owner_{};
  std::mutex queue_mutex_;
  std::vector<Invalidation> queue_;
  // Folders waiting in `bind_children` to have their children bound: the next holder of
  // the write lock binds them all. Taken alone, before or under the write lock.
  std::mutex binds_mutex_;
  std::vector<uint64_t> binds_;
  // Folders whose next fill binds their children (`bind_on_fill`); under binds_mutex_.
  std::set<uint64_t> bind_on_fill_;
  // Listings waiting for `fill`: one caller at a time (`filling_`) takes every one queued
  // and stores them under one hold of the write lock. Taken alone.
  std::mutex fills_mutex_;
  std::condition_variable fills_done_;
  std::vector<Filling*> fills_;
  bool filling_ = false;
  Sent sent_;
  Batches batches_{kBatches};
  Feeds feeds_{disk_->clock()};
  std::mutex guard_mutex_;
  Guarding guarding_;

  // Pending work.
  kest::async::Notify group_sync_;
  kest::async::Notify watch_;
  std::mutex counters_mutex_;
  kest::async::Watch<uint64_t> admissions_{0};
  kest::async::Watch<uint64_t> allowances_{0};
  void bump(kest::async::Watch<uint64_t>& counter) {
    std::lock_guard guard(counters_mutex_);
    counter.set(counter.get() + 1);
  }
  std::mutex written_mutex_;
  Written written_;
  std::mutex open_files_mutex_;
  std::map<uint64_t, OpenFile> open_files_;
  std::mutex last_capture_mutex_;
  std::optional<LastCapture> last_capture_;
  std::mutex sync_work_mutex_;
  lineage::Lineages lineages_;
  kest::async::Watch<std::optional<QuotaHold>> quota_{std::nullopt};
  std::atomic<uint64_t> quota_refusals_{0};
};

// The number the next capture of the inode takes: never one given before.
Result<uint64_t> next_generation(Connection& state, uint64_t ino);
// Whether the inode's newest generation still is what the file shows.
Result<bool> current(Reads& reads, uint64_t ino, const NewestGeneration& newest);
// The statements of a capture; the superseded earlier captures.
Result<std::vector<Superseded>> commit_capture(Connection& state, const Captured& captured, int64_t mtime_ns,
                                               bool external,
                                               std::optional<std::pair<std::optional<uint64_t>, uint64_t>> previous);
// A stored chunk list in typed form; none when a digest does not parse.
std::optional<std::vector<lineage::ChunkId>> chunks_of(std::span<const std::pair<std::string, uint64_t>> chunks);

// The read-write state.db settings, in order; the first failure ends them.
DbResult<void> pragmas(Connection& state);

}  // namespace ksfs_mount::store
