#include "read/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "read/blocking.h"
#include "store/digest.h"

namespace ksfs_mount::read {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using kest::async::Task;

namespace {

kest::unexpected<Errno> refuse(Errno error) { return kest::unexpected<Errno>(error); }


bool expired(const Status& status) { return status.message.starts_with("EXPIRED"); }

// The end of a fetch on a final status: a version that is gone is stale.
Errno final_errno(const Status& status) {
  if (status.code == StatusCode::NOT_FOUND || expired(status)) return Errno::Stale;
  return errno_of(status);
}

struct CacheJob {
  std::weak_ptr<store::Store> store;
  std::shared_ptr<Fetching> fetching;
  std::shared_ptr<FetchCell> cell;
  std::string digest;
  Bytes bytes;
};

// Writes verified bytes into the cache (when the store still lives), records them as
// used, and settles their in-flight entry.
// `writes` keeps the semaphore of `permit` alive for as long as the task runs.
Task<void> cache_task(CacheJob job, std::shared_ptr<Uses> uses, std::shared_ptr<kest::async::Semaphore> writes,
                      kest::async::Permit permit, Reader::Instant at) {
  if (auto store = job.store.lock()) {
    auto parsed = store::parse_digest(job.digest);
    auto bytes = job.bytes;
    // The bytes were verified before they came here: the store records the file as such.
    auto write = [store, d = *parsed, bytes] { return store->cache_chunk(d, *bytes); };
    auto wrote = co_await blocking_store(std::move(write));
    store.reset();
    if (wrote && *wrote) {
      std::lock_guard lock(uses->mutex);
      for (const auto& evicted : **wrote) uses->at.erase(store::digest_text(evicted));
      uses->at.insert_or_assign(job.digest, at);
    }
  }
  job.fetching->settle(job.digest, job.cell);
  permit.release();
  writes.reset();
}

}  // namespace

// Cache writes of fetched chunks: the slots of large ones, and small ones queued (8 MiB
// at most, with those whose rows wait) for one task that writes them in batches, the rows
// of several batches in one commit, so that
// many readers' chunks neither take a blocking-pool thread each nor the store's write
// lock one after the other.
struct CacheWrites {
  static constexpr uint64_t kMostQueued = 8 << 20;
  // As many slots as background fetch permits: a large chunk's write into fresh page-cache
  // pages takes longer than its transfer and check, so with fewer slots the fetches of
  // several readers wait for one with their permits held. The chunks in memory stay
  // bounded by the permits and the slots together.
  static constexpr size_t kSlots = 8;
  std::shared_ptr<kest::async::Semaphore> slots = std::make_shared<kest::async::Semaphore>(kSlots);
  std::mutex mutex;
  std::vector<std::pair<CacheJob, Reader::Instant>> queued;
  uint64_t queued_bytes = 0;
  bool draining = false;
};

namespace {

// Writes the queued small chunks until the queue is empty: each batch's files at once,
// their chunks then recorded as used so that the warm road reads them, and the rows of
// the batches placed one after another in one commit, once a placement finds nothing new
// queued (or 256 chunks or 2 MiB wait). The in-flight entries are settled after the
// commit: until then their verified bytes serve the reads that do not take the warm road.
Task<void> drain_writes(std::shared_ptr<CacheWrites> writes, std::shared_ptr<Uses> uses) {
  constexpr size_t kMostRows = 256;
  constexpr uint64_t kMostRowBytes = 2 << 20;
  std::vector<store::Store::PlacedChunk> rows;
  std::vector<CacheJob> held;  // the jobs of `rows`' chunks
  uint64_t held_bytes = 0;
  std::weak_ptr<store::Store> weak;
  auto settle = [&writes](std::vector<CacheJob>& jobs) {
    uint64_t bytes = 0;
    for (auto& job : jobs) {
      job.fetching->settle(job.digest, job.cell);
      bytes += job.bytes->size();
    }
    jobs.clear();
    std::lock_guard lock(writes->mutex);
    writes->queued_bytes -= std::min(writes->queued_bytes, bytes);
  };
  for (;;) {
    std::vector<std::pair<CacheJob, Reader::Instant>> batch;
    {
      std::lock_guard lock(writes->mutex);
      if (writes->queued.empty() && rows.empty()) {
        writes->draining = false;
        break;
      }
      batch.swap(writes->queued);
    }
    if (!batch.empty()) {
      weak = batch.front().first.store;
      std::vector<CacheJob> unkept;
      if (auto store = weak.lock()) {
        std::vector<store::Store::ChunkWrite> chunks;
        std::vector<size_t> of;  // the batch entry of each chunk
        for (size_t i = 0; i < batch.size(); ++i) {
          auto parsed = store::parse_digest(batch[i].first.digest);
          if (!parsed) continue;
          chunks.push_back({*parsed, *batch[i].first.bytes});
          of.push_back(i);
        }
        // The bytes were verified before they came here: the store records the files as such.
        auto place = [store, chunks = std::move(chunks)] { return store->place_chunks(chunks); };
        auto placed = co_await blocking_store(std::move(place));
        store.reset();
        std::vector<bool> kept(batch.size(), false);
        if (placed) {
          std::lock_guard lock(uses->mutex);
          for (size_t k = 0; k < of.size(); ++k)
            if (placed->kept[k]) {
              kept[of[k]] = true;
              uses->at.insert_or_assign(batch[of[k]].first.digest, batch[of[k]].second);
            }
          for (auto& one : placed->placed) rows.push_back(std::move(one));
        }
        for (size_t i = 0; i < batch.size(); ++i) {
          if (kept[i]) {
            held_bytes += batch[i].first.bytes->size();
            held.push_back(std::move(batch[i].first));
          } else {
            unkept.push_back(std::move(batch[i].first));
          }
        }
      } else {
        for (auto& [job, at] : batch) unkept.push_back(std::move(job));
      }
      settle(unkept);
      if (rows.size() < kMostRows && held_bytes < kMostRowBytes) continue;
    }
    if (auto store = weak.lock(); store && !rows.empty()) {
      // The chunks whose files the placements wrote, one to one with `held`.
      std::vector<std::string> written;
      for (size_t k = 0; k < rows.size() && k < held.size(); ++k)
        if (!rows[k].standing) written.push_back(held[k].digest);
      auto index = [store, rows = std::move(rows)] { return store->index_chunks(rows); };
      rows.clear();
      auto indexed = co_await blocking_store(std::move(index));
      store.reset();
      std::lock_guard lock(uses->mutex);
      if (indexed) {
        for (const auto& evicted : *indexed) uses->at.erase(store::digest_text(evicted));
      } else {
        // The files the placements wrote are gone with their rows.
        for (const auto& digest : written) uses->at.erase(digest);
      }
    }
    rows.clear();
    held_bytes = 0;
    settle(held);
  }
}

// Writes fetched bytes into the cache and settles the in-flight entry without holding
// the read the bytes serve: below 1 MiB through the queue of small writes, larger ones as
// a detached task once one of the 8 slots is free, so that the verified chunks waiting
// for the disk keep the mount's memory bounded. A small chunk that finds the queue full
// is written on the calling task, holding its reader back while the disk catches up.
Task<void> write_cache(CacheJob job, std::shared_ptr<Uses> uses, std::shared_ptr<CacheWrites> writes,
                       Reader::Instant at) {
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr) {
    co_await cache_task(std::move(job), std::move(uses), nullptr, kest::async::Permit(), at);
    co_return;
  }
  if (job.bytes->size() < kBlockingBytes) {
    bool queued = false;
    bool start = false;
    {
      std::lock_guard lock(writes->mutex);
      if (writes->queued_bytes + job.bytes->size() <= CacheWrites::kMostQueued) {
        writes->queued_bytes += job.bytes->size();
        writes->queued.emplace_back(std::move(job), at);
        queued = true;
        start = !std::exchange(writes->draining, true);
      }
    }
    if (start) runtime->spawn(drain_writes(writes, std::move(uses)));
    if (!queued) co_await cache_task(std::move(job), std::move(uses), nullptr, kest::async::Permit(), at);
    co_return;
  }
  auto slot = co_await writes->slots->acquire();
  if (!slot) {
    job.fetching->settle(job.digest, job.cell);
    co_return;
  }
  runtime->spawn(cache_task(std::move(job), std::move(uses), writes->slots, std::move(*slot), at));
}

struct AheadJob {
  std::weak_ptr<store::Store> store;
  std::shared_ptr<const Backend> remote;
  std::shared_ptr<Uses> uses;
  std::shared_ptr<Fetching> fetching;
  std::shared_ptr<kest::async::Semaphore> permits;
  std::shared_ptr<CacheWrites> writes;
  std::string digest;
  ByteSource source;
  std::shared_ptr<FetchCell> cell;
  std::shared_ptr<void> flags;  // the reader's record of the task
  std::atomic<bool>* called_off = nullptr;
  std::atomic<bool>* finished = nullptr;
  kest::async::Notify* off = nullptr;  // notified when the task is called off
};

// The chunk's transfer, or none once the task is called off (the transfer then stops and
// frees its connection, so a chunk a demand fetch takes over is not downloaded twice).
Task<std::optional<Outcome<Bytes>>> fetched_bytes(const Backend& remote, ByteSource source) {
  auto got = co_await transfer(remote, std::move(source));
  co_return std::optional<Outcome<Bytes>>(std::move(got));
}
Task<std::optional<Outcome<Bytes>>> until_called_off(kest::async::Notify& off) {
  (void)co_await off.notified();
  co_return std::nullopt;
}
Task<std::optional<Outcome<Bytes>>> unless_called_off(const AheadJob& job) {
  auto fetching = fetched_bytes(*job.remote, job.source);
  auto off = until_called_off(*job.off);
  auto raced = co_await kest::async::race(std::move(fetching), std::move(off));
  if (!raced) co_return std::nullopt;
  co_return std::move(raced->value);
}

// Fetches one chunk ahead of its reads into its cell, verifies and caches it; silent on
// failure, when the next fetcher of the cell fetches for itself. `permit` is one of the
// background permits of `job.permits`.
Task<void> ahead_task(AheadJob job, kest::async::Permit permit) {
  bool fetched = false;
  auto gate = co_await job.cell->gate().acquire();
  if (gate && !job.cell->bytes() && !job.called_off->load()) {
    if (auto store = job.store.lock()) {
      auto parsed = store::parse_digest(job.digest);
      auto has = [store, d = *parsed] { return store->has_chunk(d); };
      auto cached = co_await blocking_store(std::move(has));
      store.reset();
      if (cached && !*cached) {
        auto got = co_await unless_called_off(job);
        if (got && *got) {
          Bytes bytes = std::move(**got);
          auto good = co_await verified(bytes, job.digest);
          if (good && *good) {
            job.cell->set(bytes);
            fetched = true;
          }
        }
      }
    }
  }
  if (gate) gate->release();
  if (fetched) {
    // A large chunk's write runs detached, as a demand fetch's: the permit goes back for
    // the next chunk while this one is on its way to the disk.
    CacheJob cache{job.store, job.fetching, job.cell, job.digest, *job.cell->bytes()};
    co_await write_cache(std::move(cache), job.uses, job.writes, kest::async::current_clock().now());
  } else {
    job.fetching->settle(job.digest, job.cell);
  }
  permit.release();
  job.permits.reset();
  job.finished->store(true);
}

// Asks the service to hold a lease id and records the answer in the table.
Task<void> lease_task(std::shared_ptr<const Backend> remote, std::shared_ptr<Leases> leases, RepositoryKey key,
                      std::string id, Reader::Instant started, v1::AcquireReadLeaseRequest request) {
  auto answer = co_await remote->acquire_read_lease(std::move(request));
  remote::Outcome<void> outcome;
  if (!answer) outcome = remote::failed(std::move(answer.error()));
  leases->ended(key, id, started, outcome);
}

}  // namespace

Errno errno_of(const Status& status) {
  return status.code == StatusCode::NOT_FOUND ? Errno::NoEntry : Errno::Io;
}

v1::ReadSelector at_revision(const std::string& revision) {
  v1::ReadSelector selector;
  selector.set_revision_id(revision);
  selector.set_min_repo_seq(0);
  return selector;
}

RepositoryKey repository(const store::Binding& binding) { return {binding.workspace_id, binding.repo_id}; }

std::shared_ptr<Handle> Handle::reading(uint64_t ino, Source source) {
  auto handle = std::make_shared<Handle>(ino, std::nullopt);
  handle->source_ = std::move(source);
  return handle;
}

std::optional<Version> Handle::version() const {
  auto version = shared_version();
  if (!version) return std::nullopt;
  return *version;
}

std::shared_ptr<const Version> Handle::shared_version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void Handle::touch(int64_t mtime_ns) {
  std::lock_guard lock(mutex_);
  if (!version_) return;
  auto touched = std::make_shared<Version>(*version_);
  touched->mtime = mtime_ns;
  version_ = std::move(touched);
}

std::optional<std::string> Handle::published_as() const {
  std::lock_guard lock(mutex_);
  return published_as_;
}

void Handle::set_published_as(std::optional<std::string> admission) {
  std::lock_guard lock(mutex_);
  published_as_ = std::move(admission);
}

Reader::Reader(std::shared_ptr<store::Store> store, std::shared_ptr<const Backend> remote, fs::Options options)
    : options_(std::move(options)),
      store_(std::move(store)),
      remote_(std::move(remote)),
      writes_(std::make_shared<CacheWrites>()) {}

std::shared_ptr<Reader> Reader::create(std::shared_ptr<store::Store> store, std::shared_ptr<const Backend> remote,
                                       fs::Options options) {
  (void)store->set_cache_budget(options.cache_bytes, options.disk_share);
  return std::shared_ptr<Reader>(new Reader(std::move(store), std::move(remote), std::move(options)));
}

Reader::Instant Reader::now() const { return kest::async::current_clock().now(); }

bool Reader::forgotten(uint64_t ino, const Shown& entry) const { return store_ && store_->sent_since(entry.seen, ino); }

void Reader::show(uint64_t ino, Version version, bool keep, std::optional<uint64_t> seen) {
  const uint64_t mark = seen ? *seen : store_ ? store_->invalidations_sent() : 0;
  std::lock_guard lock(shown_mutex_);
  auto at = shown_.find(ino);
  if (keep && at != shown_.end() && !forgotten(ino, at->second)) return;
  shown_.insert_or_assign(ino, Shown{std::make_shared<const Version>(std::move(version)), mark});
}

std::optional<Version> Reader::shown(uint64_t ino) const {
  auto version = shared_shown(ino);
  if (!version) return std::nullopt;
  return *version;
}

std::shared_ptr<const Version> Reader::shared_shown(uint64_t ino) const {
  std::lock_guard lock(shown_mutex_);
  auto at = shown_.find(ino);
  if (at == shown_.end() || forgotten(ino, at->second)) return nullptr;
  return at->second.version;
}

bool Reader::recorded(uint64_t ino) const {
  std::lock_guard lock(shown_mutex_);
  return shown_.contains(ino);
}

void Reader::unshow(uint64_t ino) {
  std::lock_guard lock(shown_mutex_);
  shown_.erase(ino);
}

void Reader::touch(uint64_t ino, int64_t mtime_ns) {
  std::lock_guard lock(shown_mutex_);
  auto at = shown_.find(ino);
  if (at == shown_.end()) return;
  auto touched = std::make_shared<Version>(*at->second.version);
  touched->mtime = mtime_ns;
  at->second.version = std::move(touched);
}

std::optional<std::string> Reader::lease(const RepositoryKey& key) {
  const Instant started = now();
  auto taken = leases_->take(key, started);
  if (taken.start) {
    v1::AcquireReadLeaseRequest request;
    request.mutable_repository()->set_workspace_id(key.first);
    request.mutable_repository()->set_repo_id(key.second);
    request.set_lease_id(*taken.start);
    request.set_lifetime_ns(kLeaseLifetimeNs);
    if (auto* runtime = kest::async::Runtime::current()) {
      runtime->spawn(lease_task(remote_, leases_, key, *taken.start, started, std::move(request)));
    } else {
      leases_->ended(key, *taken.start, started, remote::failed(remote::make_status(StatusCode::UNAVAILABLE, "no runtime")));
    }
  }
  return taken.id;
}

void Reader::forget(const RepositoryKey& key) { leases_->forget(key); }

bool Reader::direct() const {
  std::lock_guard lock(refusal_mutex_);
  return !refused_at_ || now() - *refused_at_ >= 300s;
}

void Reader::refused() {
  const Instant at = now();
  std::lock_guard lock(refusal_mutex_);
  refused_at_ = at;
}

Answer<v1::ReadSelector> Reader::selector(uint64_t ino, const store::Binding& binding,
                                          const std::optional<std::string>& pin,
                                          const std::optional<std::string>& lease) {
  uint64_t acked = 0;
  if (!pin) {
    auto seq = store_->acked_seq(ino);
    if (!seq) return refuse(Errno::from(seq.error()));
    acked = *seq;
  }
  return selecting(binding, pin, acked, lease);
}

v1::ReadSelector selecting(const store::Binding& binding, const std::optional<std::string>& pin, uint64_t acked,
                           const std::optional<std::string>& lease) {
  v1::ReadSelector selector;
  if (pin) {
    selector = at_revision(*pin);
  } else {
    selector.set_branch_id(binding.branch_id);
    selector.set_min_repo_seq(acked);
  }
  selector.set_read_lease_id(lease.value_or(""));
  return selector;
}

uint64_t Reader::most_ahead() const { return std::min<uint64_t>(store_->cache_budget() >> 25, 8); }

size_t Reader::free_permits() const { return permits_->available(); }

uint64_t Reader::window(Bound& bound, uint64_t start, uint64_t end, size_t last) {
  constexpr uint64_t kNear = 2 << 20;
  bool sequential = false;
  if (bound.last_end) {
    const uint64_t span = end - start;
    const uint64_t w = span > UINT64_MAX / 4 ? UINT64_MAX : std::max(kNear, 4 * span);
    const uint64_t reach = end > UINT64_MAX - w ? UINT64_MAX : end + w;
    const uint64_t back = *bound.last_end > UINT64_MAX - w ? UINT64_MAX : *bound.last_end + w;
    sequential = reach >= *bound.last_end && start <= back;
  }
  if (sequential) {
    if (end > *bound.last_end) {
      if (bound.ahead == 0 || bound.last_chunk != last) bound.ahead = bound.ahead == 0 ? 1 : std::min<uint64_t>(2 * bound.ahead, 8);
      bound.last_end = end;
    }
  } else {
    if (last >= 2 && bound.last_end && bound.jump_start == 0 && last + 1 == bound.count()) (void)fetch_ahead(bound, 1, 2);
    bound.ahead = start == 0 && bound.last_end ? 1 : 0;
    bound.last_end = end;
    bound.jump_start = start;
    ++bound.jumps;
    bound.ahead_to = 0;
  }
  bound.last_chunk = last;
  const uint64_t depth = std::min(bound.ahead, most_ahead());
  return std::min<uint64_t>(bound.count(), last + depth + 1);
}

uint64_t Reader::fetch_ahead(const Bound& bound, uint64_t from, uint64_t to) {
  auto* runtime = kest::async::Runtime::current();
  if (runtime == nullptr || from >= to || bound.due(now())) return from;
  std::lock_guard ahead(ahead_mutex_);
  std::erase_if(ahead_, [](const AheadEntry& entry) { return entry.flags->finished.load(); });
  for (uint64_t i = from; i < to && i < bound.count(); ++i) {
    const std::string& digest = (*bound.chunks)[i].digest;
    // Chunks used this run are cached; the task itself asks the cache for the others.
    if (vouched(digest) || fetching_->contains(digest)) continue;
    auto permit = permits_->try_acquire();
    if (!permit) return i;
    auto cell = fetching_->begin(digest);
    if (!cell) {
      permit->release();
      continue;
    }
    auto flags = std::make_shared<AheadFlags>();
    ahead_.push_back({bound.ino, digest, cell, flags});
    AheadJob job{store_,
                 remote_,
                 uses_,
                 fetching_,
                 permits_,
                 writes_,
                 digest,
                 bound.source(i),
                 std::move(cell),
                 flags,
                 &flags->called_off,
                 &flags->finished,
                 &flags->off};
    runtime->spawn(ahead_task(std::move(job), std::move(*permit)));
  }
  return std::max(from, to);
}

void Reader::yield_ahead(const std::set<std::string>& wanted, uint64_t ino) {
  bool called_off = false;
  bool kept_one = false;
  std::lock_guard ahead(ahead_mutex_);
  std::erase_if(ahead_, [&](const AheadEntry& entry) {
    auto cell = entry.cell.lock();
    if (entry.flags->finished.load() || !cell) return true;
    if (entry.ino != ino) return false;
    // Held by the table, the task and here: more means someone waits for it.
    if (!fetching_->contains(entry.digest) || cell->bytes() || cell.use_count() > 3 || wanted.contains(entry.digest))
      return false;
    if (!kept_one) {
      kept_one = true;
      return false;
    }
    entry.flags->called_off.store(true);
    entry.flags->off.notify_one();
    fetching_->drop(entry.digest, cell);
    called_off = true;
    return true;
  });
  if (called_off) ahead_epoch_.fetch_add(1);
}

Answer<void> Reader::set_cache_budget(uint64_t bytes, uint64_t per_mille) {
  auto evicted = store_->set_cache_budget(bytes, per_mille);
  if (!evicted) return refuse(Errno::from(evicted.error()));
  {
    std::lock_guard lock(uses_->mutex);
    for (const auto& digest : *evicted) uses_->at.erase(store::digest_text(digest));
  }
  // An evicted chunk's file is not held mapped (and on the disk) any longer.
  std::lock_guard lock(mapped_mutex_);
  for (const auto& digest : *evicted)
    std::erase_if(mapped_, [text = store::digest_text(digest)](const auto& entry) { return entry.digest == text; });
  return {};
}

void Reader::record_use(const std::string& digest) {
  if (auto parsed = store::parse_digest(digest)) (void)store_->touch_chunk(*parsed);
  const Instant at = now();
  std::lock_guard lock(uses_->mutex);
  uses_->at.insert_or_assign(digest, at);
}

bool Reader::vouched(const std::string& digest) const {
  std::lock_guard lock(uses_->mutex);
  return uses_->at.contains(digest);
}

Task<Answer<std::optional<Bytes>>> Reader::cached(std::string digest, uint64_t length) {
  auto parsed = store::parse_digest(digest);
  if (!parsed) co_return refuse(Errno::Io);
  auto store = store_;
  std::optional<Instant> used;
  {
    std::lock_guard lock(uses_->mutex);
    auto at = uses_->at.find(digest);
    if (at != uses_->at.end()) used = at->second;
  }
  // A chunk not used this run needs no hashing while its file is the one verified before.
  struct Looked {
    std::optional<std::vector<uint8_t>> bytes;
    bool checked = false;
  };
  auto look = [store, d = *parsed, length, recorded = !used]() -> store::Result<Looked> {
    Looked looked;
    // A chunk not used this run whose file is missing is not cached: a look at the
    // directory entry answers without the store's queries.
    if (recorded) {
      struct stat st {};
      if (::stat(store::Store::chunk(store->cache_dir(), d).c_str(), &st) != 0 && errno == ENOENT) return looked;
    }
    looked.checked = recorded && STORE_TRY(store->chunk_vouched(d, length));
    looked.bytes = STORE_TRY(store->cached_chunk(d));
    return looked;
  };
  auto copy = co_await blocking_store(std::move(look));
  if (!copy) co_return refuse(copy.error());
  if (!copy->bytes) co_return std::optional<Bytes>();
  Bytes bytes = share(std::move(*copy->bytes));
  bool touch = false;
  bool vouch = false;
  if (used) {
    touch = now() - *used >= 60s;
  } else if (copy->checked) {
    touch = true;
  } else {
    auto good = co_await verified(bytes, digest);
    if (!good) co_return refuse(Errno::Io);
    if (!*good) {
      auto drop = [store, d = *parsed] { return store->forget_chunk(d); };
      auto forgot = co_await blocking_store(std::move(drop));
      if (!forgot) co_return refuse(forgot.error());
      co_return std::optional<Bytes>();
    }
    touch = true;
    vouch = true;
  }
  if (touch) {
    auto self = shared_from_this();
    auto use = [self, digest, d = *parsed, vouch]() -> store::Result<void> {
      if (vouch) (void)self->store()->vouch_chunk(d);
      self->record_use(digest);
      return {};
    };
    (void)co_await blocking_store(std::move(use));
  }
  co_return std::optional<Bytes>(std::move(bytes));
}

Task<Answer<Bytes>> Reader::chunk(Bound& bound, size_t i, std::optional<std::pair<size_t, size_t>> range) {
  const Chunk chunk = (*bound.chunks)[i];
  // Bytes fetched and verified a moment ago are served from their cell while their cache
  // write runs, not read back whole from the file before its use is recorded.
  if (auto fetched = fetching_->find(chunk.digest))
    if (auto got = fetched->bytes()) co_return std::move(*got);
  auto hit = co_await cached(chunk.digest, chunk.length);
  if (!hit) co_return refuse(hit.error());
  if (*hit) co_return std::move(**hit);

  bool made = false;
  auto cell = fetching_->join(chunk.digest, &made);
  Mark mark = Mark::Unset;
  std::optional<Bytes> got = cell->bytes();
  if (!got) {
    // Only a fetch this read starts gives way: a chunk already on its way (a sequential
    // reader's own read-ahead) leaves the fetches behind it alone.
    if (made) {
      std::set<std::string> wanted{chunk.digest};
      if (range)
        for (size_t j = range->first; j < range->second && j < bound.count(); ++j)
          wanted.insert((*bound.chunks)[j].digest);
      yield_ahead(wanted, bound.ino);
    }
    auto permit = co_await cell->gate().acquire();
    if (!permit) {
      fetching_->settle(chunk.digest, cell);
      co_return refuse(Errno::Io);
    }
    got = cell->bytes();
    if (!got) {
      // A cell made here follows the cache's miss a moment ago: only a task that waited
      // for another's fetch looks at the cache again.
      auto fetched = co_await fetch(bound, i, mark, !made);
      if (!fetched) {
        permit->release();
        fetching_->settle(chunk.digest, cell);
        co_return refuse(fetched.error());
      }
      cell->set(*fetched);
      got = std::move(*fetched);
    }
  }
  if (mark == Mark::Cache) fetching_->settle(chunk.digest, cell);
  if (mark == Mark::Fetched) co_await write_cache(chunk.digest, cell, *got);
  co_return std::move(*got);
}

Task<Answer<Bytes>> Reader::fetch(Bound& bound, size_t i, Mark& mark, bool look) {
  const Chunk chunk = (*bound.chunks)[i];
  if (look) {
    auto hit = co_await cached(chunk.digest, chunk.length);
    if (!hit) co_return refuse(hit.error());
    if (*hit) {
      mark = Mark::Cache;
      co_return std::move(**hit);
    }
  }
  for (int tries = 0; tries < 2; ++tries) {
    auto bytes = co_await attempt(bound, i);
    if (!bytes) co_return refuse(bytes.error());
    auto good = co_await verified(*bytes, chunk.digest);
    if (good && *good) {
      mark = Mark::Fetched;
      co_return std::move(*bytes);
    }
  }
  co_return refuse(Errno::Io);
}

// One byte read of chunk i, renewing the links first or after a refusal as needed.
Task<Answer<Bytes>> Reader::attempt(Bound& bound, size_t i) {
  std::optional<std::string> lease = this->lease(bound.repository);
  if (!lease) lease = bound.lease_id;
  bool renew_first = bound.lease_id && lease != bound.lease_id;
  const bool arrived = !bound.lease_id && lease;
  if (bound.due(now())) renew_first = true;
  if (!renew_first) {
    auto bytes = co_await transfer(*remote_, bound.source(i));
    if (bytes) co_return std::move(*bytes);
    const Status& s = bytes.error();
    if (s.code == StatusCode::PERMISSION_DENIED || (s.code == StatusCode::NOT_FOUND && bound.has_chunk_urls)) {
      // renewal below
    } else if (lapsed(s)) {
      forget(bound.repository);
    } else if (arrived && (s.code == StatusCode::NOT_FOUND || expired(s))) {
      // renewal below
    } else {
      co_return refuse(final_errno(s));
    }
  }
  auto renewed = co_await renew(bound);
  if (!renewed) co_return refuse(renewed.error());
  auto bytes = co_await transfer(*remote_, bound.source(i));
  if (bytes) co_return std::move(*bytes);
  const Status s = bytes.error();
  if (!bound.has_chunk_urls || (s.code != StatusCode::NOT_FOUND && s.code != StatusCode::PERMISSION_DENIED)) {
    co_return refuse(final_errno(s));
  }
  bound.drop_chunk_urls();
  if (s.code == StatusCode::PERMISSION_DENIED) refused();
  auto whole = co_await transfer(*remote_, bound.source(i));
  if (whole) co_return std::move(*whole);
  co_return refuse(final_errno(whole.error()));
}

// Opens the bound's revision again for fresh links, under the current lease.
Task<Answer<void>> Reader::renew(Bound& bound) {
  auto store = store_;
  const uint64_t ino = bound.ino;
  auto find = [store, ino] { return store->binding(ino); };
  auto binding = co_await blocking_store(std::move(find));
  if (!binding) co_return refuse(binding.error());
  if (!*binding) co_return refuse(Errno::NoEntry);
  for (int call = 0; call < 2; ++call) {
    std::optional<std::string> lease = this->lease(bound.repository);
    if (!lease) lease = bound.lease_id;
    v1::OpenReadRequest request;
    request.mutable_repository()->set_workspace_id((*binding)->workspace_id);
    request.mutable_repository()->set_repo_id((*binding)->repo_id);
    *request.mutable_selector() = at_revision(bound.revision_id);
    request.mutable_selector()->set_read_lease_id(lease.value_or(""));
    request.set_node_id(bound.node_id);
    request.set_direct(direct());
    request.set_download(false);
    auto reply = co_await remote_->open_read(std::move(request));
    if (!reply) {
      if (lapsed(reply.error())) {
        forget(bound.repository);
        bound.lease_id.reset();
        continue;
      }
      co_return refuse(final_errno(reply.error()));
    }
    if (reply->admission_id() != bound.admission_id) co_return refuse(Errno::Io);
    bound.renew(std::move(lease), *reply, now());
    co_return Answer<void>();
  }
  co_return refuse(Errno::Stale);
}

Task<void> Reader::write_cache(std::string digest, std::shared_ptr<FetchCell> cell, Bytes bytes) {
  // A named job: a braced temporary in a co_await is destroyed twice by g++ 12.
  CacheJob job{store_, fetching_, std::move(cell), std::move(digest), std::move(bytes)};
  co_await read::write_cache(std::move(job), uses_, writes_, now());
}

}  // namespace ksfs_mount::read
