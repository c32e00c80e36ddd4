// Reader: the read path of one mount. It holds the shown versions, the read leases, the
// record of refused direct links, the chunk-use map and the in-flight fetches, and gets
// the verified bytes of a chunk from the chunk cache or from the file service's byte
// URLs, renewing a version's links and lease when they ran out and caching what it
// fetched. Shared by reference count among the engine and its tasks; thread-safe.
//
// Where the roads are: verified fetches shared through the in-flight table, whose verified bytes
// serve a read before the chunk's file does while its cache write runs (`Reader::chunk`, `cached`,
// `transfer`, `verified`); `Bound`, checked OpenRead replies and their links; the open and read
// path (`open.cpp`: `open`, `open_shown`, `read`, `head`, `resync`, `refresh`, stalled admissions,
// `Handle::unbind`, warm slices read straight from the chunk file by `slice.h`); the warm road on
// the caller's own thread (`cached_read.cpp`: `read_cached` copies slices of verified chunk files
// into the caller's buffer, behind `ksfs_read` and `ksfs_read_cached`; a chunk file verified in an
// earlier run counts while it keeps the identity `Store::cache_chunk` or `Store::vouch_chunk`
// recorded in `chunk_checks`; `view_cached`, behind `ksfs_view_cached`, answers the same read as
// read-only mapped slices, a few (24 MiB at most) kept mapped while in use and the chunk's path
// still names the file mapped); read-ahead (`window`, `fetch_ahead` on 8 background permits, each given back
// once its chunk is verified, its write then detached on 8 write slots, or for a small chunk
// queued and written in batches of one commit); folder walks with their listing and prefetch tasks
// (`walks.cpp`), prefetch plans (`plans.cpp`) and hydration (`hydrate.cpp`) over a repository
// `Pin` the watch provides (`test_support.h` holds the tests' stand-in).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "fs/errno.h"
#include "fs/options.h"
#include "read/bound.h"
#include "read/fetch.h"
#include "read/leases.h"
#include "read/walks.h"
#include "store/binding.h"
#include "store/store.h"

namespace ksfs_mount::read {

using fs::Errno;
template <class T>
using Answer = kest::expected<T, Errno>;

// NOT_FOUND gives NoEntry, anything else Io.
Errno errno_of(const Status& status);
// A selector of one revision, without a lease.
v1::ReadSelector at_revision(const std::string& revision);
// The selector of an OpenRead: the pinned revision, or the binding's branch at the
// acknowledged sequence `acked`; under `lease` when there is one.
v1::ReadSelector selecting(const store::Binding& binding, const std::optional<std::string>& pin, uint64_t acked,
                           const std::optional<std::string>& lease);
// The binding's repository as a lease-table key.
RepositoryKey repository(const store::Binding& binding);

// What opening a remote version gives: its bound form, or none for a version without content.
using Opened = std::optional<Bound>;

// What the store showed of an inode a moment before its open: its acknowledged sequence
// and the admission its listing selects.
struct Glance {
  uint64_t acked = 0;
  std::optional<std::string> admission;
};

// Bringing a repository's view in the store to the service head: given the wait
// deadline, the store, the remote, the repository and whether an existing cursor is
// kept. It fails with the service's status or the store's error.
using PinFailure = std::variant<Status, store::Error>;
using Pin = std::function<kest::async::Task<kest::expected<void, PinFailure>>(
    std::chrono::nanoseconds, std::shared_ptr<store::Store>, std::shared_ptr<const Backend>, store::Repository, bool)>;
// NOT_FOUND gives NoEntry, another status Io, a store error its own.
Errno watch_errno(const PinFailure& failure);

// The reader's state of one open store handle: the source its reads come from, under a
// lock that may be held across waits, and the version it is bound to.
class Handle {
 public:
  struct Work {};
  struct Capture {
    uint64_t generation = 0;
  };
  struct Remote {
    std::unique_ptr<Bound> bound;
  };
  using Source = std::variant<Work, Capture, Remote>;

  Handle(uint64_t ino, std::optional<Version> version)
      : ino_(ino), version_(version ? std::make_shared<const Version>(std::move(*version)) : nullptr) {}
  // Shares a version held elsewhere (the one shown) without copying it.
  Handle(uint64_t ino, std::shared_ptr<const Version> version) : ino_(ino), version_(std::move(version)) {}
  static std::shared_ptr<Handle> reading(uint64_t ino, Source source);

  uint64_t ino() const { return ino_; }
  std::optional<Version> version() const;
  std::shared_ptr<const Version> shared_version() const;
  void set_version(std::optional<Version> version);
  // Forgets the source and the version: the next read binds afresh.
  kest::async::Task<void> unbind();
  void touch(int64_t mtime_ns);
  void wrote() { written_ = true; }
  bool has_written() const { return written_; }
  // The open read the file's attributes with a length other than zero.
  void opened_filled() { opened_filled_ = true; }
  bool was_opened_filled() const { return opened_filled_; }
  std::optional<std::string> published_as() const;
  void set_published_as(std::optional<std::string> admission);

  kest::async::Mutex& source_lock() { return source_lock_; }
  // Only under source_lock().
  std::optional<Source>& source() { return source_; }

 private:
  uint64_t ino_;
  kest::async::Mutex source_lock_;
  std::optional<Source> source_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Version> version_;  // replaced whole, never changed in place
  std::optional<std::string> published_as_;
  std::atomic<bool> written_ = false;
  std::atomic<bool> opened_filled_ = false;
};

// The chunk-use map: digest text to the instant of the chunk's last recorded use. A
// chunk in it was verified since the mount started.
struct Uses {
  std::mutex mutex;
  std::map<std::string, kest::async::Clock::steady_time> at;
};

// A prefetch plan: the bound version an open made while its repository's watch was
// live, and what the store looked like then, so that the next open of the inode can
// skip OpenRead while nothing that matters changed.
struct Plan {
  Bound bound;
  store::Repository repository;
  std::optional<std::string> revision;
  uint64_t heard = 0;
  uint64_t sent = 0;
  uint64_t acked = 0;
  uint64_t order = 0;
};

// The plans, at most 16384 chunks' weight (one at least a plan), oldest dropped first.
// A plan is kept with its texts in one block of their own: a drive of many small files
// keeps thousands.
class Plans {
 public:
  static constexpr uint64_t kMostWeight = 16384;
  void keep(uint64_t ino, Plan plan);
  // Removes the inode's plan; with `only_if`, only when it is the plan numbered `order`.
  void remove(uint64_t ino, bool only_if = false, uint64_t order = 0);
  std::optional<Plan> find(uint64_t ino) const;
  bool contains(uint64_t ino) const { return by_ino_.contains(ino); }
  uint64_t next() { return ++next_; }
  uint64_t weight() const { return weight_; }
  size_t size() const { return by_ino_.size(); }

 private:
  // The texts of a plan, in the order of `Kept::ends`.
  static constexpr size_t kTexts = 12;
  struct Kept {
    explicit Kept(Plan&& plan);
    Plan plan() const;

    std::unique_ptr<char[]> texts;
    std::array<uint32_t, kTexts> ends{};
    bool has_lease = false;
    bool has_revision = false;
    bool has_chunk_urls = false;
    std::shared_ptr<const std::vector<Chunk>> chunks;
    std::shared_ptr<const std::vector<uint64_t>> chunk_ends;
    std::shared_ptr<const std::vector<std::string>> chunk_urls;
    uint64_t ino = 0;
    Bound::Instant opened{};
    std::optional<Bound::Instant> expires;
    uint64_t ticket = 0;
    std::optional<uint64_t> last_end;
    std::optional<size_t> last_chunk;
    uint64_t jump_start = 0, jumps = 0, ahead = 0, ahead_to = 0, ahead_epoch = 0, link_epoch = 0;
    uint64_t heard = 0, sent = 0, acked = 0, order = 0;
  };
  static uint64_t weight_of(const Kept& kept);

  std::map<uint64_t, Kept> by_ino_;
  std::map<uint64_t, uint64_t> by_order_;
  uint64_t next_ = 0;
  uint64_t weight_ = 0;
};

// The cache writes of fetched chunks waiting for the disk (reader.cpp).
struct CacheWrites;

class Reader : public std::enable_shared_from_this<Reader> {
 public:
  using Instant = kest::async::Clock::steady_time;

  // Applies the options' cache budget to the store first; its result is not used.
  static std::shared_ptr<Reader> create(std::shared_ptr<store::Store> store, std::shared_ptr<const Backend> remote,
                                        fs::Options options);

  const fs::Options& options() const { return options_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const Backend& remote() const { return *remote_; }
  // The repository pin that head and resync use; without one they give Io.
  void set_pin(Pin pin);

  // The bytes [offset, offset + size) of the handle's file, shorter at its end; binds
  // the handle to a local source or a remote version on first need. With `into`, a read
  // of a remote version puts its bytes straight into the caller's buffer and answers
  // none; the answer holds the bytes of a local source.
  struct Into {
    std::span<uint8_t> bytes;     // room for the whole read
    std::optional<size_t> wrote;  // set when the bytes went there: their count
  };
  kest::async::Task<Answer<std::vector<uint8_t>>> read(std::shared_ptr<Handle> handle, uint64_t offset,
                                                       uint64_t size, Into* into = nullptr);
  // For a caller outside the runtime, on its own thread: binds a handle that has no source
  // yet to the version its inode's kept plan holds, as read() would, when that needs no
  // wait: the handle and the inode are free now, the file has no local bytes, the version
  // shown (if any) names a revision and the plan is still valid against the store. Gives
  // the place read() reports to the folder walks, for the caller to report on the runtime
  // (none without walks). None otherwise, the handle left unbound for read().
  struct BoundNow {
    std::optional<std::pair<uint64_t, std::string>> place;
  };
  std::optional<BoundNow> bind_now(Handle& handle);
  // The warm road of a read, for a caller outside the runtime, on its own thread: the
  // bytes [offset, offset + out.size()) of the handle's bound remote version (fewer at its
  // end) copied into `out` straight from chunk files verified this run or recorded as
  // verified by an earlier one; their count. None, with `out` undefined, when the handle is
  // busy or not bound to a remote version, or a chunk of the read or of its read-ahead is
  // not such a file: read() answers those.
  std::optional<size_t> read_cached(Handle& handle, uint64_t offset, std::span<uint8_t> out);
  // A chunk file mapped into memory, read only, with the identity of the file mapped.
  struct MappedChunk;
  // The warm road's bytes without a copy: the same read as read_cached, answered as
  // slices of the chunk files mapped read-only, in order (fewer bytes at the file's end),
  // which stay valid while the view lives. A mapping serves only while the chunk's path
  // still names the file mapped (same inode, size and modification time); none where
  // read_cached would give none. A chunk file's mapping is kept for the next views while
  // it is in use, and let go at a later view once none used it for kMappedIdle.
  // Slices under kCopiedSlice bytes of chunks not mapped at the time are copied into the
  // view instead. A chunk of kPassedChunk bytes or more read on to its end by a view that
  // began past its start is read through: its mapping goes with the view, so that a long
  // read holds only the chunks it is in (resident) beside its transfer buffers.
  static constexpr std::chrono::milliseconds kMappedIdle{250};
  static constexpr uint64_t kPassedChunk = 1 << 20;
  struct CachedView {
    std::vector<std::span<const uint8_t>> pieces;
    std::vector<std::shared_ptr<const MappedChunk>> held;
    std::vector<std::unique_ptr<uint8_t[]>> copies;
    std::vector<FirstChunks::Kept> kept;
    size_t size = 0;
  };
  static constexpr uint64_t kCopiedSlice = 64 << 10;
  std::optional<CachedView> view_cached(Handle& handle, uint64_t offset, uint64_t size);
  // Opens the inode's remote version: at the pinned revision, or the binding's branch;
  // `looked` is what the caller has just read of the inode, when it has.
  kest::async::Task<Answer<Opened>> open(uint64_t ino, store::Binding binding, std::optional<std::string> pin,
                                         std::optional<Glance> looked = std::nullopt);
  // Opens the version the host was shown; Stale when its length is not the shown one.
  kest::async::Task<Answer<Opened>> open_shown(uint64_t ino, store::Binding binding, std::optional<Version> shown,
                                               std::optional<Glance> looked = std::nullopt);
  // The repository's (sequence, head revision), pinned from the service when the
  // store has none.
  kest::async::Task<Answer<std::pair<uint64_t, std::string>>> head(store::Binding binding);
  // Pins the binding's repository afresh.
  kest::async::Task<Answer<void>> resync(store::Binding binding);
  // Reads the inode's entry at the head into the store's cache; whether it exists.
  kest::async::Task<Answer<bool>> refresh(uint64_t ino);
  // Fills the handle's published admission for a captured generation, once.
  Answer<void> read_from(Handle& handle, uint64_t generation);

  // Makes the inode's missing working copy from its newest capture or its remote
  // version (`version` is the one its writer was shown or bound to); with `empty`, only
  // the admission it replaces is learnt and the copy stays empty. A file with local
  // bytes is left alone. One hydration of an inode runs at a time.
  kest::async::Task<Answer<void>> hydrate(uint64_t ino, std::optional<Version> version, bool empty);

  // Folder walks: off until `walk_folders` gives the reader itself and whether the
  // write-back's uploads are busy; `walked` reports a read that bound a remote version
  // of `ino`, shown in `parent` as `name`; `end_walks` drops every walk.
  using UploadsBusy = std::function<bool()>;
  void walk_folders(UploadsBusy busy);
  void walked(uint64_t ino, uint64_t parent, const std::string& name);
  void end_walks();
  std::optional<Walk> walk(const WalkKey& key) const;
  // First chunks that prefetch cached and no read used yet.
  bool first_chunk(const std::string& digest) const;

  // A bound version from a still valid plan of the inode, or none (an invalid plan is
  // dropped), checked against `looked` when given, else against the store read anew;
  // `unplan` drops the inode's plan when its content changed locally.
  kest::async::Task<Answer<Opened>> planned(uint64_t ino, store::Binding binding, std::optional<std::string> revision,
                                            std::optional<Glance> looked = std::nullopt);
  void unplan(uint64_t ino);
  size_t plan_count() const;
  // The same as `planned` with `looked`, on the calling thread.
  std::optional<Bound> planned_now(uint64_t ino, const store::Binding& binding,
                                   const std::optional<std::string>& revision, const Glance& looked);

  // Admissions whose bytes stayed not ready for a whole open deadline (at most 1024).
  bool stalled(const std::string& admission) const;
  void stall(const std::string& admission);
  size_t stalled_count() const;
  void unstall(const std::string& key);

  // For the open of a file that shows as empty: asks the service for the file's
  // readable content, once per pass, and waits (the open deadline at most) until the
  // service has content the store shows too, or says the file is empty. `Io` when the
  // content stayed not ready; the file is then remembered and fails at once next time.
  kest::async::Task<Answer<void>> await_empty(uint64_t ino, store::Binding binding);

  // Shown versions. A version stops being the one shown once the store has told the
  // host to forget its inode (or everything) after `seen`, the store's invalidation
  // number from before the version was read (the current one when not given): the host
  // asks again and is shown what the store holds then. `keep` leaves a version that is
  // still shown in place.
  void show(uint64_t ino, Version version, bool keep, std::optional<uint64_t> seen = std::nullopt);
  std::optional<Version> shown(uint64_t ino) const;
  std::shared_ptr<const Version> shared_shown(uint64_t ino) const;
  // Whether a version is recorded for the inode, shown still or outdated by a change.
  bool recorded(uint64_t ino) const;
  void unshow(uint64_t ino);
  void touch(uint64_t ino, int64_t mtime_ns);

  // Read leases: the usable id, or none; may start a background acquisition.
  std::optional<std::string> lease(const RepositoryKey& key);
  void forget(const RepositoryKey& key);
  const Leases& leases() const { return *leases_; }

  // Whether OpenRead may ask for direct links: no refusal in the last 300 s.
  bool direct() const;
  void refused();

  // The selector of an OpenRead: a pinned revision, or the binding's branch at the
  // newest sequence this mount had accepted in its repository.
  Answer<v1::ReadSelector> selector(uint64_t ino, const store::Binding& binding,
                                    const std::optional<std::string>& pin,
                                    const std::optional<std::string>& lease);

  // Chunk cache.
  Answer<void> set_cache_budget(uint64_t bytes, uint64_t per_mille);
  void record_use(const std::string& digest);
  bool vouched(const std::string& digest) const;
  // The cached copy of a chunk, checked against its digest on its first use of the run.
  kest::async::Task<Answer<std::optional<Bytes>>> cached(std::string digest, uint64_t length);
  // The verified bytes of chunk i of `bound` (the caller's own copy, which a renewal
  // changes), from the cache or fetched once for every task that wants it.
  kest::async::Task<Answer<Bytes>> chunk(Bound& bound, size_t i,
                                         std::optional<std::pair<size_t, size_t>> range = std::nullopt);
  Fetching& fetching() { return *fetching_; }

  // Read-ahead: the deepest useful depth for the cache budget (0 to 8 chunks); the
  // window of a read of [start, end) ending in chunk `last`, which updates the bound's
  // sequential-read state and gives the chunk index up to which to fetch ahead; and the
  // background fetches of chunks from..to-1 that are neither used nor in flight, while
  // one of the 8 background permits is free (never waiting), giving where it stopped.
  uint64_t most_ahead() const;
  uint64_t window(Bound& bound, uint64_t start, uint64_t end, size_t last);
  uint64_t fetch_ahead(const Bound& bound, uint64_t from, uint64_t to);
  uint64_t ahead_epoch() const { return ahead_epoch_.load(); }
  // Gives way to a demand fetch of the chunks `wanted` of inode `ino`: of the inode's
  // fetch-ahead tasks that nobody waits for and that fetch none of them, all but the
  // first are called off (their cells leave the in-flight table) and the read-ahead epoch
  // moves on. Other files' read-ahead is left alone: their readers would fetch it again.
  void yield_ahead(const std::set<std::string>& wanted, uint64_t ino);
  size_t free_permits() const;

 private:
  Reader(std::shared_ptr<store::Store> store, std::shared_ptr<const Backend> remote, fs::Options options);

  enum class Mark { Unset, Cache, Fetched };
  // The verified bytes of chunk i, fetched (after a look at the cache with `look`).
  kest::async::Task<Answer<Bytes>> fetch(Bound& bound, size_t i, Mark& mark, bool look);
  kest::async::Task<Answer<Bytes>> attempt(Bound& bound, size_t i);
  kest::async::Task<Answer<void>> renew(Bound& bound);
  kest::async::Task<void> write_cache(std::string digest, std::shared_ptr<FetchCell> cell, Bytes bytes);
  Instant now() const;
  kest::async::Task<Answer<std::vector<uint8_t>>> read_remote(std::shared_ptr<Handle> handle,
                                                              kest::async::MutexGuard lock, uint64_t offset,
                                                              uint64_t size, Into* into);
  kest::async::Task<Answer<void>> pin(const store::Binding& binding, bool keep_cursor);
  kest::async::Task<void> touch_used(std::string digest);
  // Whether the chunk was verified this run, or its file is the one an earlier run
  // verified (which then counts as this run's use); on the calling thread.
  bool vouched_now(const Chunk& chunk);
  // The warm road's plan of a read: the slices of chunk files that hold it, once the
  // chunks of the read and of its read-ahead are vouched; none when the road is closed.
  struct CachedPiece {
    std::string digest;
    uint64_t from = 0;  // within the chunk
    uint64_t to = 0;
    size_t at = 0;  // within the read
    FirstChunks::Kept kept;  // the chunk's verified bytes, when its prefetch kept them
  };
  std::optional<std::vector<CachedPiece>> plan_cached(Handle& handle, uint64_t offset, uint64_t size);
  // Records the uses of the pieces a warm-road read served (once a minute at most).
  void note_cached_uses(const std::vector<CachedPiece>& pieces);
  // The mapping of the chunk's file while its path names the file mapped, mapped anew
  // when it names another; none when the file is missing or shorter than `length`.
  std::shared_ptr<const MappedChunk> mapped(const std::string& digest, uint64_t length);
  // Whether a mapping of the chunk's file is kept.
  bool kept_mapped(const std::string& digest);
  // No longer keeps `chunk` mapped for later views (those holding it keep it).
  void let_mapping_go(const std::shared_ptr<const MappedChunk>& chunk);
  // The chunk files mapped last (the most recent at the back), a few at most, each with
  // its last use: one unused for kMappedIdle is let go at the next mapped().
  struct KeptMapping {
    std::string digest;
    std::shared_ptr<const MappedChunk> chunk;
    Instant used;
  };
  std::mutex mapped_mutex_;
  std::vector<KeptMapping> mapped_;

  fs::Options options_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const Backend> remote_;
  struct Shown {
    std::shared_ptr<const Version> version;  // replaced whole, never changed in place
    uint64_t seen = 0;  // the store's invalidation number from before it was read
  };
  // Whether the store has since told the host to forget the inode of `entry`.
  bool forgotten(uint64_t ino, const Shown& entry) const;
  mutable std::mutex shown_mutex_;
  std::map<uint64_t, Shown> shown_;
  std::shared_ptr<Leases> leases_ = std::make_shared<Leases>();
  mutable std::mutex refusal_mutex_;
  std::optional<Instant> refused_at_;
  std::shared_ptr<Uses> uses_ = std::make_shared<Uses>();
  std::shared_ptr<Fetching> fetching_ = std::make_shared<Fetching>();
  // Detached cache writes: at most 4 large ones wait for the disk at once and small ones
  // up to 8 MiB, so that the verified chunks they hold (with those the read-ahead holds)
  // keep the mount's memory bounded.
  std::shared_ptr<CacheWrites> writes_;
  // Background fetch permits, shared by read-ahead and prefetch.
  std::shared_ptr<kest::async::Semaphore> permits_ = std::make_shared<kest::async::Semaphore>(8);
  std::atomic<uint64_t> ahead_epoch_ = 0;
  // Running fetch-ahead tasks in the order they started (the lock comes before the
  // in-flight table's).
  struct AheadFlags {
    std::atomic<bool> called_off = false;
    std::atomic<bool> finished = false;
    kest::async::Notify off;  // stops the task's transfer
  };
  struct AheadEntry {
    uint64_t ino = 0;  // the file read ahead
    std::string digest;
    std::weak_ptr<FetchCell> cell;  // not held: a settled cell must be able to go
    std::shared_ptr<AheadFlags> flags;
  };
  std::mutex ahead_mutex_;
  std::vector<AheadEntry> ahead_;
  // Hydration locks: one asynchronous lock an inode while a hydration holds it.
  std::mutex hydrations_mutex_;
  std::map<uint64_t, std::shared_ptr<kest::async::Mutex>> hydrations_;
  kest::async::Task<Answer<void>> hydrate_locked(uint64_t ino, std::optional<Version> version, bool empty);
  // Folder walks.
  struct Walker {
    std::weak_ptr<Reader> reader;
    UploadsBusy busy;
  };
  mutable std::mutex walks_mutex_;
  std::map<WalkKey, Walk> walks_;
  Instant swept_{};  // the last sweep of idle walks
  std::optional<Walker> walker_;
  std::atomic<uint64_t> active_prefetches_ = 0;
  mutable std::mutex first_mutex_;
  FirstChunks first_chunks_;
  bool walking() const;
  // Under walks_mutex_.
  std::vector<kest::async::Task<void>> walked_locked(uint64_t ino, const WalkKey& key);
  std::vector<kest::async::Task<void>> install(const WalkKey& key, uint64_t epoch,
                                               std::optional<Walk::Listed> listed);
  // The prefetch tasks to start once the walks lock is released.
  std::vector<kest::async::Task<void>> prefetch_next(const WalkKey& key, Walk& walk);
  void unschedule(const WalkKey& key, uint64_t epoch, uint64_t ino);
  kest::async::Task<bool> make_room(uint64_t need, uint64_t limit);
  static kest::async::Task<void> list_walk(std::shared_ptr<Reader> self, WalkKey key, uint64_t epoch);
  static kest::async::Task<void> prefetch(std::shared_ptr<Reader> self, WalkKey key, uint64_t ino,
                                          std::shared_ptr<std::atomic<uint64_t>> epoch, uint64_t at);
  mutable std::mutex plans_mutex_;
  Plans plans_;
  // Whether the plan still answers an open of `binding` at `revision`, by what is known in
  // memory (the store's sequence and admission are checked apart).
  bool plan_current(const Plan& plan, uint64_t ino, const store::Binding& binding,
                    const std::optional<std::string>& revision) const;
  mutable std::mutex pin_mutex_;
  Pin pin_;
  mutable std::mutex stalled_mutex_;
  std::set<std::string> stalled_admissions_;
};

}  // namespace ksfs_mount::read
