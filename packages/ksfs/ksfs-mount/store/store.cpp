#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/files/fd.h"
#include "store/cache_db.h"
#include "store/schema.h"

namespace ksfs_mount::store {
namespace {

using kest::files::Fd;

IoError io_from(const kest::Error& error) {
  if (error.sys_errno() != 0) return IoError::os_with_text(error.sys_errno(), error.chain());
  return IoError::other(error.chain());
}

// Creates a folder of the drive (and its missing parents) private, and takes group and
// other access away from one an earlier build left open.
IoResult<void> private_folder(const RealDisk& disk, const Path& path) {
  if (auto made = disk.create_dir_all(path); !made) return made;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kest::unexpected(IoError::os(errno, "stat " + path.string()));
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0)
    return kest::unexpected(IoError::os(errno, "chmod " + path.string()));
  return {};
}

// What opening learns about state.db before it writes anything.
struct Probe {
  int64_t version = 0;
  int64_t tables = 0;
  std::optional<int64_t> opens_from;
};

Result<Probe> probe(const RealDisk& disk, const Path& state_dir) {
  const Path path = state_dir / "state.db";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a database that is not there counts as missing; another failure is reported.
    if (errno != ENOENT) return fail(IoError::os(errno, "stat " + path.string()));
    for (const char* folder : {"spool", "recovery"}) {
      auto names = STORE_TRY(disk.list(state_dir / folder));
      if (!names.empty())
        return fail(Error::corrupt("state.db is missing but " + std::string(folder) + "/ holds files"));
    }
    return Probe{};
  }
  auto connection = STORE_TRY(open_database(path, kest::sqlite::OpenMode::read_only));
  Probe found;
  found.version = STORE_TRY(query_int(connection, "PRAGMA user_version")).value_or(0);
  found.tables =
      STORE_TRY(query_int(connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table'")).value_or(0);
  if (auto from = query_int(connection, "SELECT from_version FROM opens"); from && *from)
    found.opens_from = **from;
  return found;
}

Result<void> version_rule(const Probe& found) {
  const int64_t v = found.version;
  if (v > SCHEMA) {
    if (found.opens_from && *found.opens_from <= SCHEMA) return {};
    return fail(Error::schema_too_new(v, SCHEMA));
  }
  if (v < OLDEST_MIGRATABLE && (v != 0 || found.tables > 0))
    return fail(Error::corrupt("state.db has schema " + std::to_string(v) + ", older than any release"));
  return {};
}

// Brings the schema to SCHEMA in one transaction; a failure rolls everything back.
Result<void> migrate(Connection& state, int64_t v) {
  STORE_TRY(db(state.exec("BEGIN")));
  auto run = [&]() -> DbResult<void> {
    if (v == 0) {
      if (auto ok = db(state.exec(STATE_SCRIPT)); !ok) return ok;
    } else if (v <= SCHEMA) {
      for (int64_t from = v; from < SCHEMA; ++from) {
        const auto& step = migrations()[static_cast<size_t>(from - OLDEST_MIGRATABLE)];
        if (step.script.empty()) continue;
        if (auto ok = db(state.exec(step.script)); !ok) return ok;
      }
    }
    return db(state.exec(v <= SCHEMA ? closing_batch() : std::string(" COMMIT;")));
  };
  if (auto ok = run(); !ok) {
    (void)state.exec("ROLLBACK");
    return fail(ok.error());
  }
  return {};
}

// Whether the last run ended cleanly; a run marked open must pass the quick check.
Result<bool> clean_shutdown(Connection& state) {
  auto mark = STORE_TRY(query_int(state, "SELECT clean_shutdown FROM mount"));
  if (mark == 1) return true;
  if (mark == 0) {
    auto check = STORE_TRY(query_text(state, "PRAGMA quick_check"));
    if (check.value_or("") != "ok") return fail(Error::corrupt(check.value_or("")));
  }
  return false;
}

// Records every change of a mirrored state.db row for the next publish.
void install_state_hook(Connection& connection, const std::shared_ptr<ChangedRows>& changes) {
  connection.set_update_hook(
      [changes](kest::sqlite::Change, std::string_view, std::string_view table, int64_t rowid) {
        auto mirrored = Table::of(table);
        if (!mirrored) return;
        std::lock_guard lock(changes->mutex);
        changes->rows.emplace(*mirrored, rowid);
      });
}

// The chunk index (the cached chunks and the identities of their verified files): no read
// view pairs its rows with the snapshot, so their commits hold no reader back.
bool chunk_index(std::string_view table) { return table == "chunks" || table == "chunk_checks"; }

// Whether cache.db's open transaction changed a row outside the chunk index.
struct CacheChanges {
  std::shared_ptr<std::atomic<uint64_t>> epoch;
  bool pending = false;
};

int cache_committing(void* changes) {
  auto* seen = static_cast<CacheChanges*>(changes);
  if (std::exchange(seen->pending, false)) {
    const uint64_t now = seen->epoch->load(std::memory_order_relaxed);
    if (now % 2 == 0) seen->epoch->store(now + 1, std::memory_order_release);
  }
  return 0;  // the commit goes ahead
}

void cache_rolled_back(void* changes) { static_cast<CacheChanges*>(changes)->pending = false; }

// The commit of a cache.db row change outside the chunk index makes the epoch odd until
// the next publish; only the write lock's holder runs it. The epoch turns odd as the
// commit starts, not at the first change: until the commit no reader sees the rows, so
// readers are held back only from the commit to the publish.
void install_cache_hook(Connection& connection, const std::shared_ptr<std::atomic<uint64_t>>& epoch) {
  auto changes = std::make_shared<CacheChanges>(CacheChanges{epoch});
  // The update hook keeps `changes` alive as long as the connection.
  sqlite3_commit_hook(connection.handle(), &cache_committing, changes.get());
  sqlite3_rollback_hook(connection.handle(), &cache_rolled_back, changes.get());
  connection.set_update_hook([changes](kest::sqlite::Change, std::string_view, std::string_view table, int64_t) {
    if (!chunk_index(table)) changes->pending = true;
  });
}

// A log hook, called after each commit: the frames the log holds, for a checkpoint after
// the lock.
int count_log_frames(void* frames, sqlite3*, const char*, int count) {
  static_cast<std::atomic<int>*>(frames)->store(count, std::memory_order_relaxed);
  return SQLITE_OK;
}

std::shared_ptr<const Snapshot> stale_snapshot() {
  auto empty = std::make_shared<Snapshot>();
  empty->stale = true;
  return empty;
}

}  // namespace

DbResult<void> pragmas(Connection& state) {
  // The layer keeps its own statement cache; the rest is set here, in this order.
  static constexpr std::string_view kSettings[] = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA wal_autocheckpoint = 0",
      // A log started anew writes over its file's pages from the start instead of growing
      // a truncated file page by page (each new page allocated and zeroed at a commit).
      "PRAGMA journal_size_limit = 33554432",
      "PRAGMA fullfsync = ON",
      "PRAGMA checkpoint_fullfsync = ON",
      "PRAGMA busy_timeout = 5000",
  };
  for (auto setting : kSettings) {
    if (auto ok = db(state.exec(setting)); !ok) return ok;
  }
  return {};
}

Store::Store(std::shared_ptr<RealDisk> disk, Path state_dir, Path cache_dir, kest::files::FileLock lock_file,
             Inner inner, uint64_t used)
    : lock_file_(std::move(lock_file)),
      disk_(std::move(disk)),
      state_dir_(std::move(state_dir)),
      cache_dir_(std::move(cache_dir)),
      inner_(std::move(inner)),
      used_(used),
      readers_(std::make_shared<Readers>(cache_dir_ / "cache.db")) {
  // Replaces SQLite's checkpoint at a commit, which ran under the write lock.
  sqlite3_wal_hook(inner_.cache_db.handle(), &count_log_frames, &cache_log_frames_);
  // state.db's log keeps its file when it starts anew, so its length is counted in frames.
  sqlite3_wal_hook(inner_.state.handle(), &count_log_frames, &state_log_frames_);
  if (auto page = query_int(inner_.state, "PRAGMA page_size"); page && *page && **page > 0)
    state_page_bytes_ = static_cast<uint64_t>(**page);
}

Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::open(std::shared_ptr<RealDisk> disk, const Path& state_dir,
                                           const Path& cache_dir) {
  // The folders.
  STORE_TRY(private_folder(*disk, state_dir));
  STORE_TRY(private_folder(*disk, cache_dir));
  for (const char* folder : {"spool", "work", "recovery"})
    STORE_TRY(disk->create_dir_all(state_dir / folder));

  // One engine at a time owns the state folder.
  auto locked = kest::files::FileLock::try_acquire(state_dir / "lock");
  if (!locked) return fail(io_from(locked.error()));
  if (!*locked) return fail(Error::locked());
  kest::files::FileLock lock_file = std::move(**locked);

  // Decide from the version whether this build may use the database.
  Probe found = STORE_TRY(probe(*disk, state_dir));
  STORE_TRY(version_rule(found));

  // Open it for writing and bring the schema up to date.
  const Path state_path = state_dir / "state.db";
  if (auto made = ensure_private_file(state_path); !made) return fail(made.error());
  auto state = STORE_TRY(open_database(state_path, kest::sqlite::OpenMode::read_write_create));
  STORE_TRY(pragmas(state));
  STORE_TRY(migrate(state, found.version));

  // The marks of the last run.
  const bool clean = STORE_TRY(clean_shutdown(state));
  const bool deferred = STORE_TRY(query_int(state, "SELECT deferred FROM mount")) == 1;

  // The cache.
  auto cache = STORE_TRY(open_cache(cache_dir, !clean));
  if (!clean) STORE_TRY(forget_unlisted_chunks(cache, cache_dir));
  const int64_t used = STORE_TRY(query_int(cache, "SELECT COALESCE(SUM(length), 0) FROM chunks")).value_or(0);

  // The run is open until close says otherwise.
  STORE_TRY(
      db(state.exec("INSERT INTO mount (id, clean_shutdown) VALUES (1, 0) ON CONFLICT (id) DO UPDATE SET "
                    "clean_shutdown = 0")));

  // Change tracking on both connections, then the first snapshot.
  Inner inner(std::move(state), std::move(cache), std::make_shared<ChangedRows>());
  auto epoch = std::make_shared<std::atomic<uint64_t>>(0);
  install_state_hook(inner.state, inner.changed_rows);
  install_cache_hook(inner.cache_db, epoch);
  auto first = STORE_TRY(Snapshot::load(inner.state));
  auto dirty = STORE_TRY(collect<uint64_t>(inner.state, "SELECT ino FROM dirty", [](Statement& row) -> DbResult<uint64_t> {
    return static_cast<uint64_t>(row.column_int64(0));
  }));
  inner.dirty.insert(dirty.begin(), dirty.end());

  // The store value.
  std::shared_ptr<Store> store(
      new Store(std::move(disk), state_dir, cache_dir, std::move(lock_file), std::move(inner), static_cast<uint64_t>(used)));
  store->publish_epoch_ = std::move(epoch);
  store->cell_.store(std::make_shared<const Snapshot>(std::move(first)));

  // The working copies left from before.
  for (uint64_t ino : inode_names(STORE_TRY(store->disk_->list(state_dir / "work")))) store->work_inodes_.add(ino);

  // Recovery and what follows it; a database made just now describes nothing in work/.
  STORE_TRY(store->finish_open(deferred, found.version == 0));

  // The folder's entries and the log on stable storage.
  STORE_TRY(store->disk_->sync_dir(state_dir));
  STORE_TRY(store->durable());
  return store;
}

Result<void> Store::close(std::shared_ptr<Store> store) {
  {
    auto locked = store->lock();
    STORE_TRY(db(locked->state.exec("UPDATE mount SET clean_shutdown = 1")));
  }
  return store->durable();
}

Store::Locked Store::lock() {
  if (waiting_.load(std::memory_order_acquire)) {
    std::unique_lock gate(wait_mutex_);
    wait_gate_.wait(gate, [&] { return !waiting_.load(std::memory_order_acquire); });
  }
  foreground_waiting_.fetch_add(1);
  std::unique_lock write(write_mutex_);
  foreground_waiting_.fetch_sub(1);
  write_owner_.store(std::this_thread::get_id());
  return Locked(this, &inner_, std::move(write));
}

Store::Locked Store::lock_behind() {
  if (foreground_waiting_.load() > 0) {
    std::unique_lock wait(behind_mutex_);
    behind_waiting_.fetch_add(1);
    const uint64_t from = releases_;
    behind_gate_.wait(wait, [&] {
      return foreground_waiting_.load() == 0 || releases_ - from >= kYieldedHolds;
    });
    behind_waiting_.fetch_sub(1);
  }
  if (waiting_.load(std::memory_order_acquire)) {
    std::unique_lock gate(wait_mutex_);
    wait_gate_.wait(gate, [&] { return !waiting_.load(std::memory_order_acquire); });
  }
  std::unique_lock write(write_mutex_);
  write_owner_.store(std::this_thread::get_id());
  return Locked(this, &inner_, std::move(write));
}

Store::LockWaiters Store::lock_waiters() const {
  return {foreground_waiting_.load(), behind_waiting_.load()};
}

void Store::Locked::unlock() {
  if (!store_) return;
  Store* store = std::exchange(store_, nullptr);
  // Publish first, so that whatever the change's invalidations make the kernel read
  // again already shows it.
  store->publish(*inner_);
  // Then the invalidations queued meanwhile go out as one batch, still under the lock,
  // which is given up before the queue: a batch queued meanwhile finds it free.
  std::lock_guard queue(store->queue_mutex_);
  if (!store->queue_.empty()) store->send(std::exchange(store->queue_, {}));
  store->write_owner_.store(std::thread::id());
  lock_.unlock();
  if (store->behind_waiting_.load() > 0) {
    {
      std::lock_guard wait(store->behind_mutex_);
      ++store->releases_;
    }
    store->behind_gate_.notify_all();
  }
  store->checkpoint_cache();
}

void Store::checkpoint_cache() {
  if (cache_log_frames_.load(std::memory_order_relaxed) < kCacheCheckpointFrames) return;
  std::unique_lock attempt(cache_checkpoint_mutex_, std::try_to_lock);
  if (!attempt.owns_lock()) return;  // the checkpoint running covers this commit too
  // The hook counts every frame since the log last started anew, and views that keep
  // reading the log keep it from starting anew: past the mark, the next checkpoint waits
  // for as many frames again rather than running after every commit, each run syncing
  // both files. A log grown to kCacheCheckpointAlways frames is checkpointed after every
  // commit again, for the moment no view reads it and it can start anew.
  const int frames = cache_log_frames_.load(std::memory_order_relaxed);
  if (frames < cache_checkpointed_frames_) cache_checkpointed_frames_ = 0;  // the log started anew
  if (frames < cache_checkpointed_frames_ + kCacheCheckpointFrames && frames < kCacheCheckpointAlways) return;
  cache_checkpointed_frames_ = frames;
  if (!cache_checkpoint_connection_) {
    auto opened = open_database(cache_dir_ / "cache.db", kest::sqlite::OpenMode::read_write);
    if (!opened) {
      std::fprintf(stderr, "checkpointing the cache's log: %s\n", Error(opened.error()).display().c_str());
      return;
    }
    cache_checkpoint_connection_ = std::move(*opened);
  }
  // Views share no transaction begun before this, so the checkpoint can pass them once they end.
  readers_->end_kept();
  // Passive, as SQLite's own: it copies what no reader still needs and waits for nobody.
  // A failure leaves the log as it is, for the checkpoint after a later commit.
  if (auto ran = query_int(*cache_checkpoint_connection_, "PRAGMA wal_checkpoint(PASSIVE)"); !ran)
    std::fprintf(stderr, "checkpointing the cache's log: %s\n", Error(ran.error()).display().c_str());
}

void Store::publish(Inner& inner) {
  std::set<std::pair<Table, int64_t>> rows;
  {
    std::lock_guard guard(inner.changed_rows->mutex);
    rows.swap(inner.changed_rows->rows);
  }
  std::set<uint64_t> attributes;
  attributes.swap(inner.changed_attributes);
  std::shared_ptr<const Snapshot> current = cell_.load();

  if (!rows.empty() || !attributes.empty() || current->stale) {
    auto update = [&]() -> Result<std::shared_ptr<const Snapshot>> {
      if (current->stale) return std::make_shared<const Snapshot>(STORE_TRY(Snapshot::load(inner.state)));
      // The rows are read back in one read transaction rather than one for each.
      std::optional<kest::sqlite::Transaction> reading;
      if (!inner.state.in_transaction())
        if (auto begun = kest::sqlite::Transaction::begin(inner.state)) reading.emplace(std::move(*begun));
      Snapshot next = *current;
      next.begin_edit();
      for (const auto& [table, rowid] : rows) {
        STORE_TRY(next.reload(inner.state, table, rowid));
        // Releasing or deleting an item may delete its xattrs rows, which no hook reports.
        if (table == Table{Table::items}) {
          const Item* item = next.items.find(static_cast<uint64_t>(rowid));
          if (!item || item->released) attributes.insert(static_cast<uint64_t>(rowid));
        }
      }
      for (uint64_t ino : attributes) STORE_TRY(next.reload_xattrs(inner.state, ino));
      if (reading) (void)reading->commit();
      next.end_edit();
      return std::make_shared<const Snapshot>(std::move(next));
    };
    auto next = update();
    cell_.store(next ? std::move(*next) : stale_snapshot());
  }

  if (publish_epoch_->load(std::memory_order_acquire) % 2 == 1) {
    {
      std::lock_guard guard(reading_mutex_);
      publish_epoch_->fetch_add(1, std::memory_order_acq_rel);
    }
    reading_changed_.notify_all();
  }
}

Result<std::shared_ptr<const Snapshot>> Store::snapshot() {
  auto current = cell_.load();
  if (!current->stale) return current;
  lock().unlock();  // the release publishes, which reloads everything
  current = cell_.load();
  if (current->stale) return fail(IoError::other("the store's rows could not be read back"));
  return current;
}

Result<Reading> Store::reading() {
  for (;;) {
    uint64_t epoch = publish_epoch_->load(std::memory_order_acquire);
    while (epoch % 2 == 1) {
      std::unique_lock guard(reading_mutex_);
      reading_changed_.wait(guard, [&] { return publish_epoch_->load(std::memory_order_acquire) != epoch; });
      epoch = publish_epoch_->load(std::memory_order_acquire);
    }
    auto snapshot = STORE_TRY(this->snapshot());
    auto reader = STORE_TRY(readers_->get_at(epoch));
    if (publish_epoch_->load(std::memory_order_acquire) != epoch) {
      reader.shared_at(std::nullopt);
      continue;
    }
    // Begun (or kept from a view begun) while nothing outside the chunk index changed.
    reader.shared_at(epoch);
    return Reading(std::move(snapshot), std::move(reader));
  }
}

Result<uint64_t> Store::acked_seq(uint64_t ino) {
  return read([&](Reading& view) { return view.acked_seq(ino); });
}

Store::Guard Store::guard(uint64_t ino) {
  std::unique_lock guard(held_mutex_);
  held_changed_.wait(guard, [&] {
    auto it = held_.find(ino);
    if (it == held_.end()) return true;
    const Held& held = it->second;
    return !held.guarded && held.shared == 0 && !held.capture;
  });
  held_[ino].guarded = true;
  return Guard(this, ino);
}

Store::SharedGuard Store::shared_guard(uint64_t ino) {
  std::unique_lock guard(held_mutex_);
  held_changed_.wait(guard, [&] {
    auto it = held_.find(ino);
    if (it == held_.end()) return true;
    const Held& held = it->second;
    return !held.guarded && !(held.capture && held.capture->takes);
  });
  ++held_[ino].shared;
  return SharedGuard(this, ino);
}

std::optional<Store::SharedGuard> Store::shared_guard_now(uint64_t ino) {
  std::lock_guard guard(held_mutex_);
  if (auto it = held_.find(ino); it != held_.end()) {
    const Held& held = it->second;
    if (held.guarded || (held.capture && held.capture->takes)) return std::nullopt;
  }
  ++held_[ino].shared;
  return SharedGuard(this, ino);
}

void Store::release_guard(uint64_t ino, bool shared) {
  {
    std::lock_guard guard(held_mutex_);
    auto it = held_.find(ino);
    if (it != held_.end()) {
      if (shared) {
        if (it->second.shared > 0) --it->second.shared;
      } else {
        it->second.guarded = false;
      }
      if (it->second.empty()) held_.erase(it);
    }
  }
  held_changed_.notify_all();
}

Store::Guard::~Guard() {
  if (store_) store_->release_guard(ino_, false);
}

Store::SharedGuard::~SharedGuard() {
  if (store_) store_->release_guard(ino_, true);
}

void Store::start_capture(uint64_t ino, bool takes) {
  std::unique_lock guard(held_mutex_);
  held_changed_.wait(guard, [&] {
    auto it = held_.find(ino);
    if (it == held_.end()) return true;
    const Held& held = it->second;
    return !held.guarded && !held.capture && !(takes && held.shared > 0);
  });
  held_[ino].capture = Held::Capture{takes};
}

void Store::wait_capture(uint64_t ino) {
  std::unique_lock guard(held_mutex_);
  held_changed_.wait(guard, [&] {
    auto it = held_.find(ino);
    return it == held_.end() || (!it->second.guarded && !it->second.capture);
  });
}

std::optional<Store::Saving> Store::try_hold_capture(uint64_t ino) {
  std::lock_guard guard(held_mutex_);
  auto it = held_.find(ino);
  if (it != held_.end() && !it->second.empty()) return std::nullopt;
  held_[ino].capture = Held::Capture{true};
  return Saving(this, ino);
}

void Store::finish_capture(uint64_t ino) {
  {
    std::lock_guard guard(held_mutex_);
    auto it = held_.find(ino);
    if (it != held_.end()) {
      it->second.capture.reset();
      if (it->second.empty()) held_.erase(it);
    }
  }
  held_changed_.notify_all();
}

Store::Saving::~Saving() {
  if (store_) store_->finish_capture(ino_);
}

Store::Hold Store::hold() {
  auto locked = lock();
  const uint64_t number = next_hold_.fetch_add(1);
  {
    std::lock_guard guard(holds_mutex_);
    holds_.insert_or_assign(number, kUnbounded);
  }
  return Hold(this, number);
}

void Store::Hold::through(uint64_t seq) {
  std::lock_guard guard(store_->holds_mutex_);
  if (auto it = store_->holds_.find(number_); it != store_->holds_.end()) it->second = seq;
}

Store::Hold::~Hold() {
  if (!store_) return;
  std::lock_guard guard(store_->holds_mutex_);
  store_->holds_.erase(number_);
}

uint64_t Store::hold_bound() {
  std::lock_guard guard(holds_mutex_);
  uint64_t bound = 0;
  for (const auto& [number, through] : holds_) bound = std::max(bound, through);
  return bound;
}

IoResult<void> Store::flush_log() const {
  Path path = state_dir_ / "state.db-wal";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    path = state_dir_ / "state.db";
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return kest::unexpected(IoError::os(errno, "open " + path.string()));
  Fd owned(fd);
  int rc;
  do rc = ::fsync(owned.get());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return kest::unexpected(IoError::os(errno, "fsync " + path.string()));
  return {};
}

Result<void> Store::durable() {
  return syncs_.durable([this] { return flush_log(); });
}

Result<void> Store::unfailed() { return syncs_.unfailed(); }

void Store::checkpoint() {
  std::unique_lock attempt(checkpoint_mutex_, std::try_to_lock);
  if (!attempt.owns_lock()) return;
  // The bytes of the frames the log holds since it last started anew (a frame is a page
  // and its 24-byte header).
  const auto frames = static_cast<uint64_t>(std::max(0, state_log_frames_.load(std::memory_order_relaxed)));
  const uint64_t length = frames * (state_page_bytes_ + 24);
  if (length < wal_bytes_) wal_bytes_ = 0;
  if (!checkpoint_due(length, wal_bytes_)) return;

  if (!checkpoint_connection_) {
    auto opened = open_database(state_dir_ / "state.db", kest::sqlite::OpenMode::read_write_create);
    DbResult<void> configured = opened ? pragmas(*opened) : DbResult<void>(kest::unexpected(opened.error()));
    if (configured)
      checkpoint_connection_ = std::move(*opened);
    else
      std::fprintf(stderr, "checkpointing under the store's lock: %s\n",
                   Error(configured.error()).display().c_str());
  }

  auto run = [](Connection& connection) { return query_int(connection, "PRAGMA wal_checkpoint(PASSIVE)"); };
  DbResult<std::optional<int64_t>> result;
  if (length <= kCheckpointAlways && checkpoint_connection_) {
    result = run(*checkpoint_connection_);
  } else {
    // Served before writers that arrive later: they wait at the gate.
    waiting_.store(true, std::memory_order_release);
    {
      std::lock_guard write(write_mutex_);
      result = run(checkpoint_connection_ ? *checkpoint_connection_ : inner_.state);
    }
    send_queued();
    {
      std::lock_guard gate(wait_mutex_);
      waiting_.store(false, std::memory_order_release);
    }
    wait_gate_.notify_all();
  }
  if (result)
    wal_bytes_ = length;
  else if (result.error().primary() == SQLITE_IOERR)
    syncs_.set_failed();
}

Result<Usage> Store::usage() const {
  auto usage = disk_->usage(state_dir_);
  if (!usage) return fail(usage.error());
  return *usage;
}

Result<uint64_t> Store::next_ino(Connection& state) {
  // Read back after the update rather than through RETURNING, which SQLite answers from a
  // temporary table made and dropped at every call; the store's one writer keeps the two
  // steps together. The same in `next_seq`.
  auto update = STORE_TRY(db(state.prepare(
      "UPDATE inodes SET next = MAX(next, (SELECT COALESCE(MAX(ino), 0) FROM items) + 1) + 1 WHERE id = 1")));
  STORE_TRY(db(update.run()));
  auto next = STORE_TRY(query_int(state, "SELECT next - 1 FROM inodes WHERE id = 1"));
  if (!next) return fail(DbError(SQLITE_ERROR, "the inodes row is missing"));
  return static_cast<uint64_t>(*next);
}

Result<uint64_t> Store::next_seq(Connection& state) {
  auto update = STORE_TRY(db(state.prepare("UPDATE sequence SET next = next + 1 WHERE id = 1")));
  STORE_TRY(db(update.run()));
  auto next = STORE_TRY(query_int(state, "SELECT next - 1 FROM sequence WHERE id = 1"));
  if (!next) return fail(DbError(SQLITE_ERROR, "the sequence row is missing"));
  return static_cast<uint64_t>(*next);
}

void Store::alias(uint64_t alias, uint64_t ino, uint64_t generation) {
  std::lock_guard guard(aliases_mutex_);
  aliases_.insert(alias, ino,
                  state_dir_ / "spool" / (std::to_string(ino) + "." + std::to_string(generation)));
}

uint64_t Store::target(uint64_t number) {
  if ((number & kKeptBit) == 0) return number;
  std::lock_guard guard(aliases_mutex_);
  return aliases_.target(number).value_or(number);
}

bool Store::aliased(uint64_t ino) {
  std::lock_guard guard(aliases_mutex_);
  return aliases_.aliased(ino);
}

void Store::unalias(uint64_t alias) {
  std::lock_guard guard(aliases_mutex_);
  aliases_.remove(alias);
}

void Store::unalias_reused(uint64_t number) {
  std::lock_guard guard(aliases_mutex_);
  const Path* spool = aliases_.spool(number);
  if (spool && !disk_->links(*spool)) aliases_.remove(number);
}

Result<void> Store::bind(uint64_t ino, const Binding& binding) {
  bool recorded = false;
  {
    auto locked = lock();
    auto other = STORE_TRY(db(locked->state.prepare(
        "SELECT branch_id FROM items WHERE workspace_id = ?1 AND repo_id = ?2 AND branch_id != ?3 LIMIT 1")));
    STORE_TRY(db(other.bind_all(binding.workspace_id, binding.repo_id, binding.branch_id)));
    if (STORE_TRY(db(other.step())))
      return fail(Error::other_branch(binding.repo_id, std::string(other.column_text(0))));
    auto insert = STORE_TRY(db(locked->state.prepare(
        "INSERT OR IGNORE INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")));
    std::optional<std::string> node;
    if (!binding.node_id.empty()) node = binding.node_id;
    STORE_TRY(db(insert.bind_all(static_cast<int64_t>(ino), binding.workspace_id, binding.repo_id,
                                 binding.branch_id, node, binding.admission_id, binding.kind)));
    STORE_TRY(db(insert.run()));
    recorded = locked->state.changes() > 0;
  }
  STORE_TRY(durable());
  // A new binding may be a repository the watch should follow.
  if (recorded) watch_.notify_one();
  return {};
}

Result<uint64_t> Store::bind_root(const Binding& binding) {
  uint64_t ino;
  {
    auto locked = lock();
    auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(locked->state)));
    auto lookup = STORE_TRY(db(locked->state.prepare(
        "SELECT ino FROM items WHERE repo_id = ?1 AND branch_id = ?2 AND node_id = ?3")));
    STORE_TRY(db(lookup.bind_all(binding.repo_id, binding.branch_id, binding.node_id)));
    if (STORE_TRY(db(lookup.step()))) return static_cast<uint64_t>(lookup.column_int64(0));
    ino = STORE_TRY(next_ino(locked->state));
    if (ino == 1) ino = STORE_TRY(next_ino(locked->state));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(bind(ino, binding));
  return ino;
}

Result<std::optional<Binding>> Store::binding(uint64_t ino) {
  auto found = STORE_TRY(bindings(std::span<const uint64_t>(&ino, 1)));
  if (found.empty()) return std::optional<Binding>();
  return std::optional<Binding>(std::move(found.begin()->second));
}

Result<std::map<uint64_t, Binding>> Store::bindings(std::span<const uint64_t> inodes) {
  auto snapshot = STORE_TRY(this->snapshot());
  std::map<uint64_t, Binding> out;
  for (uint64_t ino : inodes) {
    const Item* item = snapshot->items.find(ino);
    if (!item) continue;
    out.emplace(ino, Binding{item->workspace_id.str(), item->repo_id.str(), item->branch_id.str(),
                             item->node_id ? item->node_id->str() : std::string(), item->admission_id.str(),
                             item->kind});
  }
  return out;
}

Result<std::optional<std::pair<std::string, int64_t>>> Store::layout() {
  auto locked = lock();
  auto select = STORE_TRY(db(locked->state.prepare("SELECT layout_id, version FROM layout")));
  if (!STORE_TRY(db(select.step()))) return std::optional<std::pair<std::string, int64_t>>();
  return std::optional(std::make_pair(std::string(select.column_text(0)), select.column_int64(1)));
}

Result<void> Store::set_layout(std::string_view layout_id, int64_t version) {
  auto locked = lock();
  auto upsert = STORE_TRY(db(locked->state.prepare(
      "INSERT INTO layout (id, layout_id, version) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET layout_id = excluded.layout_id, version = excluded.version")));
  STORE_TRY(db(upsert.bind_all(layout_id, version)));
  STORE_TRY(db(upsert.run()));
  return {};
}

void Store::mounted_at(std::map<uint64_t, std::string> records) {
  std::map<uint64_t, std::string> old;
  std::lock_guard guard(mount_records_mutex_);
  old.swap(mount_records_);
  mount_records_ = std::move(records);
}

std::map<uint64_t, std::string> Store::mount_records() {
  std::lock_guard guard(mount_records_mutex_);
  return mount_records_;
}

}  // namespace ksfs_mount::store
