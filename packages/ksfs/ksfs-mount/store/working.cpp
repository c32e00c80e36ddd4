// Working copies and the dirty set: the store side of writes, truncations and handles,
// the admission a file shows, the group sync's steps and the moves into recovery/.

#include <charconv>

#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

using kest::sqlite::Transaction;

// The decimal number that is the whole of `text`, without sign or leading zeros.
std::optional<uint64_t> decimal(std::string_view text) {
  // "0" is a number here but "007" is not, so each number has one spelling. The end check below
  // refuses "12.base", where parsing stops at the dot, and a value too large for 64 bits fails
  // with an error code.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The time the view shows for a file whose length a truncation keeps; none without one.
// Stands in for the listed attributes until the namespace view supplies them.
Result<std::optional<int64_t>> shown_mtime(Reads& reads, uint64_t ino) {
  auto intents = STORE_TRY(reads.attribute_intents(ino));
  std::optional<int64_t> mtime;
  // The last listed intent that carries a time wins; the newest capture is asked only when no
  // intent has one.
  for (const auto& intent : intents)
    if (intent.mtime_ns) mtime = intent.mtime_ns;
  if (!mtime) {
    if (auto newest = STORE_TRY(reads.newest(ino))) mtime = newest->mtime_ns;
  }
  return mtime;
}

// The folder an inode lies in: its pending place, else its cached entry's parent once
// that is bound. Stands in for the namespace view's walk up.
Result<std::optional<uint64_t>> parent_of(Reads& reads, uint64_t ino) {
  if (auto place = STORE_TRY(reads.place(ino))) return std::optional(place->parent);
  auto item = STORE_TRY(reads.item(ino));
  if (!item || !item->node_id) return std::optional<uint64_t>();
  auto select = STORE_TRY(
      db(reads.cache().prepare("SELECT parent_id FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
  STORE_TRY(db(select.bind_all(item->repo_id.view(), item->node_id->view())));
  if (!STORE_TRY(db(select.step())) || select.column_is_null(0)) return std::optional<uint64_t>();
  // The text is copied before the reset, which ends the life of the column's own buffer.
  const std::string parent(select.column_text(0));
  select.reset();
  return reads.ino_of(item->repo_id.view(), parent);
}

}  // namespace

// Makes sure work/ holds a copy of the inode, then records it as dirty in the database and last in
// the in-memory set. The copy comes first, so a failure to make it leaves no dirty row behind.
Result<void> Store::dirty(Locked& locked, uint64_t ino) {
  if (locked->dirty.contains(ino)) return {};
  const bool deferred = this->deferred();
  if (deferred) STORE_TRY(unfailed());
  const Path path = work(ino);
  const Path folder = state_dir_ / "work";

  // What was done to the working copy before a failure, for the failure mark.
  bool touched = false;
  auto make = [&]() -> Result<void> {
    auto length = disk_->len(path);
    if (!length) return fail(length.error());
    // A clean copy still in work/ is used again as it is. In deferred mode its bytes and name are
    // synced now, because sync_work() syncs the folder only after named() was called.
    if (*length) {
      if (deferred) {
        touched = true;
        STORE_TRY(disk_->sync_file(path));
        STORE_TRY(disk_->sync_dir(folder));
      }
      return {};
    }
    // A new working copy: a descriptor of an old one must not be written again.
    const MakingWork making(*this, ino);
    work_changed(ino);
    auto captured = STORE_TRY(captured_source(locked, ino));
    if (captured) {
      lineages_.started(ino, captured->first);
      touched = true;
      STORE_TRY(disk_->copy(spool(ino, captured->first), path));
      if (deferred) {
        STORE_TRY(disk_->sync_file(path));
        STORE_TRY(disk_->sync_dir(folder));
      }
      return {};
    }
    auto item = STORE_TRY(locked.item(ino));
    // A file bound to a node but without a captured source has content that must be fetched first.
    // Nothing has been written at this point, so the caller can supply the base and try again.
    if (item && item->node_id) return fail(Error(Error::Kind::NeedsBase));
    lineages_.started(ino, std::nullopt);
    // An empty write creates the file. In deferred mode its new name is not synced here; named()
    // leaves that to the next sync_work().
    STORE_TRY(disk_->write_at(path, 0, {}));
    if (deferred) named();
    return {};
  };
  if (auto made = make(); !made) {
    // NeedsBase comes before any file is made, so there is nothing to remove and no failure to
    // remember.
    if (made.error().kind() == Error::Kind::NeedsBase) return made;
    work_changed(ino);
    auto removed = disk_->remove(path);
    const bool remove_failed = !removed && !removed.error().not_found();
    // A copy that could not be removed, or a copy or sync that broke off, leaves the state on disk
    // uncertain, so later durability requests must fail. An error from the first length check
    // alone does not set the mark if the removal succeeds or finds no file.
    if (deferred && (remove_failed || touched)) syncs_.set_failed();
    return made;
  }
  auto insert = STORE_TRY(db(locked->state.prepare("INSERT OR IGNORE INTO dirty (ino) VALUES (?1)")));
  STORE_TRY(db(insert.bind(1, STORE_TRY(as_signed(ino)))));
  STORE_TRY(db(insert.run()));
  locked->dirty.insert(ino);
  return {};
}

Result<void> Store::write(uint64_t ino, uint64_t offset, std::span<const uint8_t> bytes) {
  ino = target(ino);
  auto guard = this->guard(ino);
  // A file that is already dirty is recognised from the published snapshot without the store's
  // lock. Only a clean one takes the lock, and dirty() looks again under it in case the set has
  // changed since.
  if (!STORE_TRY(this->snapshot())->dirty.contains(ino)) {
    auto locked = lock();
    STORE_TRY(dirty(locked, ino));
  }
  // The range is reported before the bytes go out, so a write that fails halfway has been reported
  // too.
  lineages_.wrote(ino, offset, bytes.size());
  if (auto file = open_work(ino))
    STORE_TRY(disk_->write_fd(file->fd, file->path, offset, bytes));
  else {
    // Writing by name makes the file again if it lost its name.
    const WorkInodes::Making making(work_inodes_, ino);
    STORE_TRY(disk_->write_at(work(ino), offset, bytes));
  }
  return wrote(ino);
}

// Gives the kept descriptor of the working copy or opens a new one. The result is null when the
// inode has no open handle or the file cannot be opened, and write() then goes by name.
std::shared_ptr<const WorkFile> Store::open_work(uint64_t ino) {
  std::shared_ptr<const WorkFile> fd;
  {
    std::lock_guard guard(open_files_mutex_);
    auto it = open_files_.find(ino);
    if (it == open_files_.end()) return nullptr;
    fd = it->second.work;
  }
  // Every change of what work/<ino> names drops the descriptor (`work_changed`); one
  // whose file lost its name is never written either.
  if (fd) {
    auto linked = disk_->linked(fd->fd);
    if (linked && *linked) return fd;
  }
  const Path path = work(ino);
  auto fresh = disk_->open_for_write(path);
  if (!fresh) return nullptr;
  fd = std::make_shared<const WorkFile>(WorkFile{std::move(fresh->first), path});
  std::lock_guard guard(open_files_mutex_);
  // The mutex was free during the open, so the last handle may have closed meanwhile. The
  // descriptor is then not kept and serves this caller alone.
  auto it = open_files_.find(ino);
  if (it != open_files_.end()) it->second.work = fd;
  return fd;
}

void Store::work_changed(uint64_t ino) {
  // Declared before the guard so that it is destroyed after it: if this is the last reference, the
  // file is closed with the mutex already released.
  std::shared_ptr<const WorkFile> old;
  std::lock_guard guard(open_files_mutex_);
  if (auto it = open_files_.find(ino); it != open_files_.end()) old = std::exchange(it->second.work, nullptr);
}

void Store::work_gone(uint64_t ino) {
  work_inodes_.forget(ino, [&] {
    auto length = disk_->len(work(ino));
    // A failed look counts as a copy still being there. Keeping the inode known costs only a later
    // look at the disk, while forgetting it wrongly would hide a copy.
    return !length || length->has_value();
  });
}

Result<void> Store::truncate(uint64_t ino, uint64_t length) {
  ino = target(ino);
  auto guard = this->guard(ino);
  auto mtime = read([&](Reading& view) { return shown_mtime(view, ino); });
  if (!mtime) {
    // An inode that is not found simply has no time to keep; any other error ends the call before
    // the working copy is touched.
    if (mtime.error().kind() != Error::Kind::NotFound) return fail(mtime.error());
    mtime = std::optional<int64_t>();
  }
  if (!STORE_TRY(this->snapshot())->dirty.contains(ino)) {
    auto locked = lock();
    STORE_TRY(dirty(locked, ino));
  }
  const Path path = work(ino);
  const uint64_t before = STORE_TRY(disk_->len(path)).value_or(0);
  if (before != length) {
    // Bytes below the smaller length are unaffected: going from 100 to 40 and from 40 to 100 both
    // cut at 40.
    lineages_.cut(ino, std::min(before, length));
    STORE_TRY(disk_->set_len(path, length));
  } else if (*mtime) {
    STORE_TRY(disk_->set_mtime(path, **mtime));
  }
  return wrote(ino);
}

// Puts an inode back into the dirty set, as take_over() needs when it fails after its record was
// committed. Without a working copy on disk nothing is recorded, since a dirty row would then
// stand for no content.
Result<void> Store::redirty(uint64_t ino) {
  auto locked = lock();
  if (!STORE_TRY(disk_->len(work(ino)))) return {};
  auto insert = STORE_TRY(db(locked->state.prepare("INSERT OR IGNORE INTO dirty (ino) VALUES (?1)")));
  STORE_TRY(db(insert.bind(1, STORE_TRY(as_signed(ino)))));
  STORE_TRY(db(insert.run()));
  locked->dirty.insert(ino);
  return {};
}

void Store::named() {
  std::lock_guard guard(written_mutex_);
  written_.named = true;
}

Result<void> Store::wrote(uint64_t ino) {
  if (!deferred()) return {};
  // This check follows the write itself, so after a failed sync the caller gets an error even
  // though the bytes may have reached the file.
  STORE_TRY(unfailed());
  {
    std::lock_guard guard(written_mutex_);
    written_.written.insert(ino);
  }
  group_sync_.notify_one();
  return {};
}

Result<void> Store::acknowledge() {
  // Without deferral the caller waits for a flush here. In deferred mode it only learns of an
  // earlier failure and wakes the group sync, without waiting for it.
  if (!deferred()) return durable();
  STORE_TRY(unfailed());
  group_sync_.notify_one();
  return {};
}

Result<void> Store::set_work_mtime(uint64_t ino, int64_t mtime_ns) {
  if (!STORE_TRY(this->snapshot())->dirty.contains(ino)) return {};
  STORE_TRY(disk_->set_mtime(work(ino), mtime_ns));
  return wrote(ino);
}

Result<bool> Store::is_dirty(uint64_t ino) { return STORE_TRY(this->snapshot())->dirty.contains(ino); }

Result<std::vector<uint64_t>> Store::dirty_inodes() {
  auto snapshot = STORE_TRY(this->snapshot());
  std::vector<uint64_t> out;
  for (uint64_t ino : snapshot->dirty) out.push_back(ino);
  return out;
}

void Store::opened(uint64_t ino) {
  std::lock_guard guard(open_files_mutex_);
  ++open_files_[ino].handles;
}

Result<void> Store::closed(uint64_t ino) {
  std::vector<PendingMove> moves;
  {
    std::lock_guard guard(open_files_mutex_);
    auto it = open_files_.find(ino);
    if (it == open_files_.end()) return {};
    if (--it->second.handles > 0) return {};
    // The moves are taken out and the entry erased under the mutex, which is given up before the
    // store's lock is taken. finish_moves_unless_open() takes the two in the opposite order, so
    // holding both here could deadlock.
    moves = std::move(it->second.moves);
    open_files_.erase(it);
  }
  if (moves.empty()) return {};
  auto locked = lock();
  for (const auto& move : moves)
    STORE_TRY(finish_move(locked, move.incident, move.source, move.recovery_name));
  return {};
}

bool Store::is_open(uint64_t ino) {
  std::lock_guard guard(open_files_mutex_);
  return open_files_.contains(ino);
}

Result<void> Store::finish_moves_unless_open(Locked& locked, uint64_t ino, std::vector<PendingMove> moves) {
  {
    std::lock_guard guard(open_files_mutex_);
    auto it = open_files_.find(ino);
    // While a handle is open the moves are parked with it, and the last closed() finishes them.
    // Otherwise they run after this block, once the mutex is released, because finish_move() may
    // take it through work_changed().
    if (it != open_files_.end()) {
      for (auto& move : moves) it->second.moves.push_back(std::move(move));
      return {};
    }
  }
  for (const auto& move : moves)
    STORE_TRY(finish_move(locked, move.incident, move.source, move.recovery_name));
  return {};
}

Result<void> Store::finish_move(Locked& locked, int64_t incident, std::string_view source,
                                std::string_view recovery_name) {
  // Both names are the store's own ("spool/12.3", "17-12.3"); anything that could leave
  // its folder is refused.
  auto plain = [](std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
  };
  const auto slash = source.find('/');
  if (slash == std::string_view::npos || !plain(recovery_name) || !plain(source.substr(slash + 1)) ||
      (source.substr(0, slash) != "spool" && source.substr(0, slash) != "work"))
    return fail(IoError::other("not a pending-work file: " + std::string(source)));
  const Path from = state_dir_ / source;
  const Path to = state_dir_ / "recovery" / recovery_name;
  // The file and both folders are synced before the row says it moved. If the work stops between
  // the rename and the update, a repeated call finds the target in place and only has to finish
  // these steps.
  auto kept = [&]() -> Result<void> {
    STORE_TRY(disk_->sync_file(to));
    STORE_TRY(disk_->sync_dir(state_dir_ / "recovery"));
    STORE_TRY(disk_->sync_dir(from.parent_path()));
    auto update =
        STORE_TRY(db(locked->state.prepare("UPDATE incidents SET moved = 1, kept_ns = ?2 WHERE id = ?1")));
    STORE_TRY(db(update.bind_all(incident, disk_->now_ns())));
    STORE_TRY(db(update.run()));
    return {};
  };
  if (STORE_TRY(disk_->len(to))) return kept();
  if (STORE_TRY(disk_->len(from))) {
    // "work/12" gives 12, while "work/12.base" gives none: only a bare number is a working copy
    // with a descriptor to drop and an inode to forget.
    const auto ino = source.substr(0, slash) == "work" ? decimal(source.substr(slash + 1)) : std::nullopt;
    // The descriptor goes before the rename, so that later writes do not follow the file into
    // recovery/. work_gone() must come after it, since it asks the disk whether the name still
    // exists.
    if (ino) work_changed(*ino);
    STORE_TRY(disk_->rename(from, to));
    if (ino) work_gone(*ino);
    return kept();
  }
  // Neither name exists, so there is nothing left to keep and the incident is dropped.
  auto forget = STORE_TRY(db(locked->state.prepare("DELETE FROM incidents WHERE id = ?1")));
  STORE_TRY(db(forget.bind_all(incident)));
  STORE_TRY(db(forget.run()));
  return {};
}

// Gives a spool file bytes of its own by copying it and renaming the copy over the same name. The
// name shows the old file until the finished, synced copy replaces it, so a failure midway leaves
// no partial spool file.
Result<void> Store::unshare_spool(std::string_view name) {
  // Only a spool name made of two numbers names a file here.
  const auto dot = name.find('.');
  const auto ino = dot == std::string_view::npos ? std::nullopt : decimal(name.substr(0, dot));
  const auto generation = dot == std::string_view::npos ? std::nullopt : decimal(name.substr(dot + 1));
  if (!ino || !generation) return fail(IoError::other("not a spool name: " + std::string(name)));
  const std::string own = spool_name(*ino, *generation);
  // The suffix keeps this name from being read as an inode number, so clean_work() passes over it.
  // A leftover from an interrupted attempt is removed first.
  const Path copy = state_dir_ / "work" / (own + ".unshared");
  if (auto removed = disk_->remove(copy); !removed && !removed.error().not_found())
    return fail(removed.error());
  STORE_TRY(disk_->copy(spool(*ino, *generation), copy));
  STORE_TRY(disk_->sync_file(copy));
  STORE_TRY(disk_->rename(copy, spool(*ino, *generation)));
  STORE_TRY(disk_->sync_dir(state_dir_ / "spool"));
  return {};
}

Result<void> Store::unshare(uint64_t ino, uint64_t generation) {
  auto done = unshare_spool(spool_name(ino, generation));
  // After a failure the spool file may still share its bytes with another name, so the whole store
  // stops promising durability.
  if (!done) syncs_.set_failed();
  return done;
}

// Chooses between the admission recorded with the item and the one in the cached entry. Anything
// but a file of kind 1 shows none.
Result<std::optional<std::string>> Store::shown(Reads& reads, uint64_t ino) {
  using Answer = std::optional<std::string>;
  auto selected = [&]() -> Result<Answer> {
    auto item = STORE_TRY(reads.item(ino));
    if (!item || !item->node_id) return Answer();
    auto select = STORE_TRY(
        db(reads.cache().prepare("SELECT admission_id FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
    STORE_TRY(db(select.bind_all(item->repo_id.view(), item->node_id->view())));
    if (!STORE_TRY(db(select.step())) || select.column_is_null(0)) return Answer();
    return Answer(std::string(select.column_text(0)));
  };
  auto item = STORE_TRY(reads.item(ino));
  if (!item) return selected();
  if (item->kind != 1) return Answer();
  Answer candidate;
  if (!item->admission_id.view().empty()) candidate = item->admission_id.str();
  // With local changes the recorded admission is shown even if newer ones are cached; the cached
  // entry answers only when none was recorded.
  if (STORE_TRY(disk_->len(work(ino))) || reads.is_dirty(ino)) {
    if (candidate) return candidate;
    return selected();
  }
  auto newest = STORE_TRY(reads.newest(ino));
  if (!newest) return selected();
  // For a clean file the recorded admission counts only while its newest capture is still current.
  if (candidate && STORE_TRY(current(reads, ino, *newest))) return candidate;
  return selected();
}

Result<std::map<uint64_t, uint64_t>> Store::backlog() {
  auto snapshot = STORE_TRY(this->snapshot());
  std::map<uint64_t, uint64_t> out;
  for (const auto& [key, rowid] : snapshot->unready) {
    const GenerationRow* row = snapshot->generations.find(rowid);
    // Lengths add up per inode: two unready generations of 10 and 20 bytes make a backlog of 30. A
    // generation without a row, or already at ready, adds nothing.
    if (row && row->phase.value() < Phase::ready) out[row->ino] += row->length;
  }
  return out;
}

Result<std::vector<std::pair<uint64_t, uint64_t>>> Store::clean_work() {
  auto names = STORE_TRY(disk_->list(state_dir_ / "work"));
  // The names were listed before the lock was taken, so a copy may be gone by now. Each is paired
  // with its next generation, by which drop_synced_work() notices a capture made in between.
  auto locked = lock_behind();
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& name : names) {
    auto ino = decimal(name);
    if (!ino || locked->dirty.contains(*ino)) continue;
    out.emplace_back(*ino, STORE_TRY(next_generation(locked->state, *ino)));
  }
  return out;
}

Result<void> Store::sync_work() {
  std::lock_guard one_at_a_time(sync_work_mutex_);
  std::set<uint64_t> syncing;
  bool named = false;
  {
    std::lock_guard guard(written_mutex_);
    // The inodes pass from one set to the other in a single hold of the mutex, so
    // work_synced_under() finds them in one of the two until their sync has ended.
    written_.syncing = std::exchange(written_.written, {});
    syncing = written_.syncing;
    named = std::exchange(written_.named, false);
  }
  // Every inode in `syncing` was published as dirty before it was added to the set, so the
  // published snapshot answers which are still dirty without waiting for the write lock.
  auto published = this->snapshot();
  if (!published) {
    std::lock_guard guard(written_mutex_);
    // Nothing has been synced yet, so the work is merged back for the next run, beside anything
    // written meanwhile. No sync failed, so the store is not marked.
    written_.written.insert(syncing.begin(), syncing.end());
    written_.syncing.clear();
    written_.named = written_.named || named;
    return fail(published.error());
  }
  const Snapshot& snapshot = **published;
  auto run = [&]() -> IoResult<void> {
    for (uint64_t ino : syncing) {
      if (!snapshot.dirty.contains(ino)) continue;
      auto synced = disk_->sync_file(work(ino));
      // A copy removed since the snapshot was taken has nothing left to sync; any other error ends
      // the run.
      if (!synced && !synced.error().not_found()) return synced;
    }
    // The folder changes all the time under the write-back's drops; it is synced only
    // when a dirty copy got a name since the last sync of it (every other name a dirty
    // copy has was synced when it was made or first dirtied).
    if (!named) return IoResult<void>();
    return disk_->sync_dir(state_dir_ / "work");
  };
  auto done = run();
  {
    std::lock_guard guard(written_mutex_);
    // The set is emptied after a failure too; what remains of it is the store's failure mark, set
    // below.
    written_.syncing.clear();
  }
  if (!done) {
    syncs_.set_failed();
    return fail(done.error());
  }
  return {};
}

Result<void> Store::drop_synced_work(uint64_t ino, uint64_t next) {
  const std::pair<uint64_t, uint64_t> one{ino, next};
  return drop_synced_work(std::span(&one, 1));
}

Result<void> Store::drop_synced_work(std::span<const std::pair<uint64_t, uint64_t>> copies) {
  // A few dozen at a time: each copy is marked as a taking capture, so that no write, read
  // or capture of it runs until it is gone; the checks take one hold of the lock, and the
  // files are removed after it is given up.
  constexpr size_t kEachHold = 64;
  // With 150 copies the rounds take 64, 64 and 22, so the lock is given up between them.
  for (size_t from = 0; from < copies.size(); from += kEachHold) {
    std::vector<Saving> marks;
    std::vector<uint64_t> doomed;
    {
      auto locked = lock_behind();
      for (const auto& [ino, next] : copies.subspan(from, std::min(kEachHold, copies.size() - from))) {
        auto mark = try_hold_capture(ino);
        // A copy that cannot be held, has a different next generation or is dirty again is skipped
        // and stays in work/.
        if (!mark) continue;
        if (STORE_TRY(next_generation(locked->state, ino)) != next) continue;
        if (!STORE_TRY(clean_in(locked, ino))) continue;
        work_changed(ino);
        doomed.push_back(ino);
        // The marks last until the end of the round and so cover the removals below, which run
        // without the store's lock.
        marks.push_back(std::move(*mark));
      }
    }
    for (uint64_t ino : doomed) {
      if (auto removed = disk_->remove(work(ino)); !removed && !removed.error().not_found())
        return fail(removed.error());
      work_gone(ino);
    }
  }
  return {};
}

// Asks the table through the locked connection rather than the in-memory set, so rows changed in a
// transaction still open on that connection count.
Result<bool> Store::clean_in(Locked& locked, uint64_t ino) {
  auto select = STORE_TRY(db(locked->state.prepare("SELECT 1 FROM dirty WHERE ino = ?1")));
  STORE_TRY(db(select.bind(1, STORE_TRY(as_signed(ino)))));
  return !STORE_TRY(db(select.step()));
}

Result<void> Store::drop_clean_work(uint64_t ino) {
  auto locked = lock();
  return drop_clean_work_in(locked, ino);
}

Result<void> Store::drop_clean_work_in(Locked& locked, uint64_t ino) {
  // A dirty copy holds writes not yet captured and must stay.
  if (!STORE_TRY(clean_in(locked, ino))) return {};
  const Path path = work(ino);
  if (STORE_TRY(disk_->len(path))) {
    work_changed(ino);
    STORE_TRY(disk_->remove(path));
    work_gone(ino);
  }
  return {};
}

}  // namespace ksfs_mount::store

namespace ksfs_mount::store {

Result<bool> Store::work_synced_under(uint64_t dir) {
  std::set<uint64_t> pending;
  {
    std::lock_guard guard(written_mutex_);
    // Both sets count, because an inode in `syncing` has left `written` but may not have reached
    // the disk.
    pending.insert(written_.written.begin(), written_.written.end());
    pending.insert(written_.syncing.begin(), written_.syncing.end());
  }
  if (pending.empty()) return true;
  constexpr int kMostParents = 256;
  for (int walk = 1;; ++walk) {
    auto view = STORE_TRY(reading());
    auto answer = [&]() -> Result<bool> {
      std::set<uint64_t> outside;
      for (uint64_t ino : pending) {
        std::vector<uint64_t> chain{ino};
        uint64_t at = ino;
        // The limit ends the walk even if the parents seen form a loop.
        for (int step = 0; step < kMostParents; ++step) {
          auto parent = STORE_TRY(parent_of(view, at));
          if (parent && *parent == dir) return false;
          // Folders already known to lie outside end the walk early. If file 12 lies in folder 7
          // and that in 1, the set becomes 12, 7 and 1, and another file in 7 stops after one
          // lookup.
          if (!parent || outside.contains(*parent)) break;
          chain.push_back(*parent);
          at = *parent;
        }
        outside.insert(chain.begin(), chain.end());
      }
      return true;
    }();
    // An error or a pending file under `dir` is returned at once. A clear answer from a view that
    // was behind is walked again if the published snapshot has changed since, at most three times
    // in all.
    if (!answer || !*answer || walk == 3 || !view.behind()) return answer;
    if (cell_.load() == view.shared_snapshot()) return answer;
  }
}

}  // namespace ksfs_mount::store
