// Captures: freezing a working copy into a numbered generation in the store's single
// order of intents and captures, superseding a capture of the same file made less than
// a second before unless a publication hold keeps it.

#include "kest/ksfs/v1/records.pb.h"
#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

// Ends a capture mark on every way out.
struct Marked {
  Store& store;
  uint64_t ino;
  ~Marked() { store.finish_capture(ino); }
};

}  // namespace

// Opens no transaction, so the caller must wrap it: the superseded marks, the new generation, its
// spool name and the counter belong together. Without previous nothing is superseded. Its first
// part names the one generation that may be, or any when null; its second is a seq the superseded
// row must exceed.
Result<std::vector<Superseded>> commit_capture(
    Connection& state, const Captured& captured, int64_t mtime_ns, bool external,
    std::optional<std::pair<std::optional<uint64_t>, uint64_t>> previous) {
  const int64_t ino = STORE_TRY(as_signed(captured.ino));
  const int64_t generation = STORE_TRY(as_signed(captured.generation));
  std::vector<Superseded> superseded;
  if (previous) {
    // SQLite integers are signed, so a larger bound is clamped to INT64_MAX. No seq exceeds that,
    // and nothing is superseded.
    const int64_t bound = static_cast<int64_t>(std::min<uint64_t>(previous->second, INT64_MAX));
    std::optional<int64_t> earlier;
    // When null, COALESCE compares each generation with itself and all match. When set, the row
    // must also carry the last seq handed out: with next at 8 only seq 7 qualifies, so an intent
    // or capture numbered in between keeps the earlier one.
    if (previous->first) earlier = STORE_TRY(as_signed(*previous->first));
    // The superseded rows are read, then marked, rather than returned by the update: SQLite
    // answers RETURNING from a temporary table made and dropped at every call.
    static const std::string kSuperseded =
        " WHERE ino = ?1 AND external = ?2 AND batch IS NULL AND phase IN ('local_ready', 'hashed') AND "
        "generation = COALESCE(?3, generation) AND seq > ?4 AND (?3 IS NULL OR seq = (SELECT next - 1 FROM "
        "sequence WHERE id = 1))";
    // Both statements share one condition and the same bindings, so the rows returned are the rows
    // marked.
    static const std::string kSelect = "SELECT generation, length, seq FROM generations" + kSuperseded;
    static const std::string kUpdate = "UPDATE generations SET phase = 'reclaimable'" + kSuperseded;
    auto select = STORE_TRY(db(state.prepare(kSelect)));
    STORE_TRY(db(select.bind_all(ino, int64_t{external}, earlier, bound)));
    while (STORE_TRY(db(select.step())))
      superseded.push_back(Superseded{STORE_TRY(Columns(select).u64(0)), STORE_TRY(Columns(select).u64(1)),
                                      STORE_TRY(Columns(select).u64(2))});
    select.reset();
    if (!superseded.empty()) {
      auto update = STORE_TRY(db(state.prepare(kUpdate)));
      STORE_TRY(db(update.bind_all(ino, int64_t{external}, earlier, bound)));
      STORE_TRY(db(update.run()));
    }
  }
  // Must come after the supersede step. Taking a number first would make next - 1 this capture's
  // own seq, and a named earlier generation would no longer match.
  const uint64_t seq = STORE_TRY(Store::next_seq(state));
  auto insert = STORE_TRY(db(state.prepare(
      "INSERT INTO generations (ino, generation, length, phase, mtime_ns, seq, external) VALUES (?1, ?2, ?3, "
      "'local_ready', ?4, ?5, ?6)")));
  STORE_TRY(db(insert.bind_all(ino, generation, STORE_TRY(as_signed(captured.length)), mtime_ns,
                               STORE_TRY(as_signed(seq)), int64_t{external})));
  STORE_TRY(db(insert.run()));
  auto file = STORE_TRY(db(state.prepare("INSERT INTO spool (name, ino, generation) VALUES (?1, ?2, ?3)")));
  STORE_TRY(db(file.bind_all(Store::spool_name(captured.ino, captured.generation), ino, generation)));
  STORE_TRY(db(file.run()));
  auto counter =
      STORE_TRY(db(state.prepare("INSERT INTO counters (ino, next) VALUES (?1, ?2) ON CONFLICT (ino) DO "
                                 "UPDATE SET next = excluded.next")));
  // Capturing generation 4 leaves next at 5.
  STORE_TRY(db(counter.bind_all(ino, STORE_TRY(as_signed(captured.generation + 1)))));
  STORE_TRY(db(counter.run()));
  return superseded;
}

// Returns the time to remember for this capture, which is the superseded capture's time if there
// was one. Steady captures therefore cannot push the window along: with a one-second window and
// captures at 0, 0.6 and 1.2 s, the second replaces the first and inherits 0, and the third leaves
// the second in place.
Result<int64_t> Store::commit_newest(Connection& state, const Captured& captured, int64_t mtime_ns) {
  const int64_t now = disk_->monotonic_ns();
  std::optional<LastCapture> candidate;
  {
    std::lock_guard guard(last_capture_mutex_);
    // Only the store's latest capture is remembered, so capturing another file in between ends the
    // chance to supersede.
    if (last_capture_ && last_capture_->ino == captured.ino && now - last_capture_->time_ns <= kSupersedeNs)
      candidate = last_capture_;
  }
  std::optional<std::pair<std::optional<uint64_t>, uint64_t>> previous;
  if (candidate) previous.emplace(candidate->generation, hold_bound());
  auto superseded = STORE_TRY(commit_capture(state, captured, mtime_ns, false, previous));
  // Deleted in the capture's own transaction, so a rollback leaves the file dirty.
  auto clean = STORE_TRY(db(state.prepare("DELETE FROM dirty WHERE ino = ?1")));
  STORE_TRY(db(clean.bind(1, STORE_TRY(as_signed(captured.ino)))));
  STORE_TRY(db(clean.run()));
  return !superseded.empty() ? candidate->time_ns : now;
}

// Takes the store lock twice, to read the length and number and then to commit, and leaves it free
// during the copy and syncs. Both callers set the capture mark first. With takes the working copy
// is renamed into the spool, otherwise it is copied.
Result<Captured> Store::capture_unlocked(uint64_t ino, bool takes) {
  const Path working = work(ino);
  Captured captured{ino, 0, 0};
  int64_t mtime_ns = 0;
  {
    auto locked = lock();
    auto length = STORE_TRY(disk_->len(working));
    if (!length) return fail(IoError::os_with_text(ENOENT, "nothing written"));
    captured.length = *length;
    captured.generation = STORE_TRY(next_generation(locked->state, ino));
    mtime_ns = STORE_TRY(disk_->mtime(working));
  }

  const Path spooled = spool(ino, captured.generation);
  // Puts the working copy back, or removes a partial copy; its own errors are ignored.
  auto undo = [&] {
    if (takes) {
      auto left = disk_->len(working);
      // Goes back only if the disk confirms that no working copy is there; a later write may have
      // made a new one, which the rename would replace.
      if (left && !*left) {
        const MakingWork making(*this, ino);
        (void)disk_->rename(spooled, working);
      }
    } else {
      (void)disk_->remove(spooled);
    }
  };
  // Taking moves the working copy away: later writes open the one made next.
  if (takes) work_changed(ino);
  auto produce = [&]() -> IoResult<void> {
    if (auto made = takes ? disk_->rename(working, spooled) : disk_->copy(working, spooled); !made)
      return made;
    // The contents are synced, then the folder that names them, and both before the rows are
    // committed, so that a committed generation has its file on disk.
    if (auto synced = disk_->sync_file(spooled); !synced) return synced;
    return disk_->sync_dir(state_dir_ / "spool");
  };
  if (auto made = produce(); !made) {
    undo();
    return fail(made.error());
  }

  {
    auto locked = lock();
    auto commit = [&]() -> Result<int64_t> {
      auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(locked->state)));
      const int64_t time = STORE_TRY(commit_newest(locked->state, captured, mtime_ns));
      STORE_TRY(db(transaction.commit()));
      return time;
    };
    auto time = commit();
    if (!time) {
      // The undo does its file work without the store lock.
      locked.unlock();
      undo();
      return fail(time.error());
    }
    {
      // Set only after the commit, or a later capture could try to supersede a generation that was
      // rolled back.
      std::lock_guard guard(last_capture_mutex_);
      last_capture_ = LastCapture{ino, captured.generation, *time};
    }
    // The set in memory follows the deleted dirty row, once the commit has succeeded.
    locked->dirty.erase(ino);
  }
  // Nothing puts the taken copy back now.
  if (takes) work_gone(ino);
  lineages_.captured(ino, captured.generation, !takes);
  // A failure here is returned although the capture is committed; nothing is undone.
  STORE_TRY(acknowledge());
  return captured;
}

// Gives none when the file is not dirty, or is empty and skip_empty is set. The working copy is
// taken away only for an urgent capture outside deferred mode.
Result<std::optional<Captured>> Store::capture_pending(uint64_t ino, bool urgent, bool skip_empty) {
  const bool takes = urgent && !deferred();
  start_capture(ino, takes);
  Marked marked{*this, ino};
  if (!STORE_TRY(is_dirty(ino))) return std::optional<Captured>();
  if (skip_empty) {
    // An error or a missing file is not reported here; capture_unlocked asks again and reports it.
    auto length = disk_->len(work(ino));
    if (length && *length && **length == 0) return std::optional<Captured>();
  }
  return std::optional(STORE_TRY(capture_unlocked(ino, takes)));
}

// Captures without asking whether the file is dirty, and copies so that the working copy stays.
Result<Captured> Store::capture_as(uint64_t ino) {
  start_capture(ino, false);
  Marked marked{*this, ino};
  return capture_unlocked(ino, false);
}

Result<std::optional<Capture>> Store::newest_capture(uint64_t ino) {
  auto snapshot = STORE_TRY(this->snapshot());
  auto rows = snapshot->generations_of(ino);
  // Walks from the back, relying on rows in ascending generation order. A refused generation can
  // be the answer, as only reclaimable ones are passed over.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (it->phase != Phase::reclaimable)
      return std::optional(Capture{it->generation, it->length, it->manifest});
  return std::optional<Capture>();
}

// Acknowledged incidents count as well.
Result<bool> Store::capture_refused(uint64_t ino) {
  auto locked = lock();
  auto select =
      STORE_TRY(db(locked->state.prepare("SELECT EXISTS (SELECT 1 FROM incidents WHERE ino = ?1 AND kind = "
                                         "'rejected_write' AND generation IS NOT "
                                         "NULL)")));
  STORE_TRY(db(select.bind(1, STORE_TRY(as_signed(ino)))));
  STORE_TRY(db(select.step()));
  return select.column_int64(0) != 0;
}

std::optional<LastCapture> Store::last_capture() {
  std::lock_guard guard(last_capture_mutex_);
  return last_capture_;
}

// The callback supplies the chunks of an earlier generation from its stored manifest. A failed
// snapshot, an absent row or manifest, or bytes that do not parse all give none instead of an
// error.
std::optional<lineage::HashBase> Store::hash_base(uint64_t ino, uint64_t generation) {
  return lineages_.base(ino, generation,
                        [this](uint64_t ino, uint64_t since) -> std::optional<std::vector<lineage::ChunkId>> {
                          auto snapshot = this->snapshot();
                          if (!snapshot) return std::nullopt;
                          for (const auto& row : (*snapshot)->generations_of(ino)) {
                            if (row.generation != since || !row.manifest) continue;
                            kest::ksfs::v1::ContentManifest manifest;
                            const auto bytes = row.manifest->view();
                            if (!manifest.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
                              return std::nullopt;
                            std::vector<std::pair<std::string, uint64_t>> chunks;
                            for (const auto& chunk : manifest.chunks())
                              chunks.emplace_back(chunk.digest(), chunk.length());
                            return chunks_of(chunks);
                          }
                          return std::nullopt;
                        });
}

}  // namespace ksfs_mount::store
