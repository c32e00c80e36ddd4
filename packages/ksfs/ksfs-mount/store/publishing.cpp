// Publishing results: an answered ApplyEdits batch settled in one transaction, announced
// generations published one at a time, and published bytes reclaimed and released.
#include "store/publishing.h"

#include <map>
#include <set>

#include "store/cache_updates.h"
#include "store/cache_work.h"
#include "store/columns.h"
#include "store/kept.h"
#include "store/namespace/settle.h"
#include "store/store.h"

namespace ksfs_mount::store {

using kest::sqlite::Transaction;

namespace {

// The value must not exceed 2^63 - 1, as a larger one comes out negative here; `as_signed` is the
// variant that can report an error.
std::optional<int64_t> signed_opt(std::optional<uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

bool has_intent(const std::vector<Member>& members, uint64_t seq) {
  for (const Member& m : members)
    if (const auto* i = std::get_if<Member::IntentSeq>(&m.value); i && i->seq == seq) return true;
  return false;
}

bool has_generation(const std::vector<Member>& members, uint64_t ino, uint64_t generation) {
  for (const Member& m : members)
    if (const auto* g = std::get_if<Member::Generation>(&m.value);
        g && g->ino == ino && g->generation == generation)
      return true;
  return false;
}

Result<void> acknowledge_refusals(Connection& state, int64_t ino) {
  // Looked for first: an update of the column its index is partial on collects the rows in
  // a temporary table that SQLite makes and drops at every call, and there is seldom one.
  auto any = STORE_TRY(db(state.prepare(
      "SELECT 1 FROM incidents WHERE ino = ?1 AND kind = 'rejected_write' AND NOT acknowledged LIMIT 1")));
  STORE_TRY(db(any.bind_all(ino)));
  if (!STORE_TRY(db(any.step()))) return {};
  // The lookup is finished before the update starts, so no open read is left standing on the rows
  // that the update changes.
  any.reset();
  STORE_TRY(run(
      state,
      "UPDATE incidents SET acknowledged = 1 WHERE ino = ?1 AND kind = 'rejected_write' AND NOT acknowledged",
      ino));
  return {};
}

}  // namespace

// Marks rows and removes no bytes. A ready or refused generation qualifies if it is external, if a
// newer one is ready, or if the item is released and its unlinking intent is neither settling nor
// held. With 1 and 2 ready and 3 announced, the highest ready one is 2, so 1 is marked while 2 and
// 3 stay. With none ready, MAX is null and the comparison selects nothing. An unlinking intent
// whose row is gone does not hold anything back.
Result<void> reclaim_sweep(Connection& state, uint64_t ino) {
  STORE_TRY(run(
      state,
      "UPDATE generations SET phase = 'reclaimable' WHERE phase IN ('ready', 'refused') AND ino = ?1 AND "
      "(external OR generation < (SELECT MAX(generation) FROM generations newer WHERE newer.ino = ?1 AND "
      "newer.phase = 'ready') OR EXISTS (SELECT 1 FROM items it WHERE it.ino = ?1 AND it.released AND NOT "
      "EXISTS (SELECT 1 FROM intents i WHERE i.seq = it.unlinked_seq AND (i.settle_ns IS NOT NULL OR "
      "i.hold_id IS NOT NULL))))",
      STORE_TRY(as_signed(ino))));
  return {};
}

// Runs inside a transaction that the caller has begun and must commit. The item normally takes
// `admission`. If generation 3 is published as a conflict while a generation 4 or a dirty row
// exists, the item takes the admission recorded with generation 3 instead, or keeps its own if
// none was recorded.
Result<void> published_in(Connection& state, uint64_t ino, uint64_t generation, std::string_view admission,
                          std::optional<uint64_t> projected_length, uint64_t accepted_seq, bool conflicted,
                          std::optional<uint64_t> dir, int64_t ready_ns) {
  const int64_t i = STORE_TRY(as_signed(ino));
  const int64_t g = STORE_TRY(as_signed(generation));
  const int64_t a = STORE_TRY(as_signed(accepted_seq));
  const int64_t c = conflicted;
  // A conflict alternative that newer local work already builds on leaves the item at
  // the admission its generation recorded.
  STORE_TRY(run(
      state,
      "UPDATE items SET admission_id = CASE WHEN ?3 AND admission_id IS NOT ?2 AND (EXISTS (SELECT 1 FROM "
      "generations WHERE ino = ?1 AND generation > ?4) OR EXISTS (SELECT 1 FROM dirty WHERE ino = ?1)) THEN "
      "COALESCE((SELECT admission_id FROM generations WHERE ino = ?1 AND generation = ?4), admission_id) "
      "ELSE ?2 END WHERE ino = ?1",
      i, admission, c, g));
  // The CASE has no ELSE, so `projected_length` is stored for a conflict and set to null
  // otherwise, whatever the caller passed.
  STORE_TRY(run(
      state,
      "UPDATE generations SET phase = 'ready', repo_seq = ?3, conflicted = ?4, projected_length = CASE WHEN "
      "?4 THEN ?5 END, ready_ns = ?6 WHERE ino = ?1 AND generation = ?2",
      i, g, a, c, signed_opt(projected_length), ready_ns));
  // Has to follow the update to 'ready': the sweep compares with the highest ready generation, and
  // only now does this one count and let the older ones go.
  STORE_TRY(reclaim_sweep(state, ino));
  STORE_TRY(acknowledge_refusals(state, i));
  // Deletes of this inode that are still unaccepted, and below them moves that replace it, now
  // refer to the admission of the generation just published. Accepted ones keep the `shown` they
  // were sent with.
  STORE_TRY(run(
      state,
      "UPDATE intents SET shown = (SELECT admission_id FROM generations WHERE ino = ?1 AND generation = ?2) "
      "WHERE ino = ?1 AND op = 'delete' AND accepted_seq IS NULL",
      i, g));
  STORE_TRY(run(
      state,
      "UPDATE intents SET shown = (SELECT admission_id FROM generations WHERE ino = ?1 AND generation = ?2) "
      "WHERE replaced_ino = ?1 AND op = 'move' AND accepted_seq IS NULL",
      i, g));
  if (conflicted)
    STORE_TRY(
        run(state,
            "INSERT INTO incidents (kind, ino, generation, detail, barrier_dir) VALUES (?1, ?2, ?3, ?4, ?5)",
            "conflicted_edit", i, g, "another client changed it first; this write is a conflict alternative",
            signed_opt(dir)));
  STORE_TRY(run(state, "DELETE FROM parts WHERE ino = ?1 AND generation = ?2", i, g));
  STORE_TRY(view::acked(state, ino, accepted_seq));
  return {};
}

// Works in three stages: it reads what the rows say now, applies the whole answer in one
// transaction, and then moves files and sends invalidations. An id without a batch row counts as
// success, so a repeated answer changes nothing.
Result<void> Store::settle_batch(int64_t id, const Settled& settled) {
  const uint64_t accepted = settled.accepted_seq;
  auto locked = lock_behind();
  auto& state = locked->state;
  {
    auto select = STORE_TRY(db(state.prepare("SELECT 1 FROM batches WHERE id = ?1")));
    STORE_TRY(db(select.bind_all(id)));
    if (!STORE_TRY(db(select.step()))) return {};  // settled or unfrozen already
  }
  // Read out in full before anything is written, because the loop below changes `batch`, the very
  // column this query selects by. The order by seq means that intents settle in the order of their
  // numbers.
  std::vector<std::pair<uint64_t, uint64_t>> intents;
  {
    auto select = STORE_TRY(db(state.prepare("SELECT seq, ino FROM intents WHERE batch = ?1 ORDER BY seq")));
    STORE_TRY(db(select.bind_all(id)));
    while (STORE_TRY(db(select.step())))
      intents.emplace_back(STORE_TRY(Columns(select).u64(0)), STORE_TRY(Columns(select).u64(1)));
  }
  struct Before {
    std::optional<uint64_t> dir;
    std::optional<std::string> shown;
  };
  // The folder and the shown version are taken ahead of the transaction, so that `reject_in`
  // receives them as they were before this batch changed any row. Several overtaken generations of
  // one inode share the entry made for the first.
  std::map<uint64_t, Before> overtaken;
  for (const Member& m : settled.overtaken)
    if (const auto* g = std::get_if<Member::Generation>(&m.value); g && !overtaken.contains(g->ino))
      overtaken[g->ino] = {STORE_TRY(view::parent_of(locked, g->ino)),
                           STORE_TRY(view::selected(locked, g->ino))};
  // The same set of inodes is used for the view before and the view after, which is what lets
  // `changed_view` compare the two. Overtaken inodes are gathered separately in `moved`.
  Touched touched;
  for (const Captured& w : settled.written) touched.inodes.insert(w.ino);
  for (const auto& a : settled.announced) touched.inodes.insert(a.ino);
  View before = view_now(locked, touched);

  std::map<uint64_t, std::string> nodes(settled.node_ids.begin(), settled.node_ids.end());
  std::vector<Captured> published;
  std::vector<PendingMove> moves;
  std::set<uint64_t> moved;
  bool any_conflicted = false;
  {
    const int64_t now = disk_->now_ns();
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    for (const auto& [seq, ino] : intents) {
      const int64_t s = STORE_TRY(as_signed(seq));
      std::optional<std::string_view> node;
      if (auto it = nodes.find(seq); it != nodes.end()) {
        auto repo = STORE_TRY(db(state.prepare("SELECT repo_id FROM items WHERE ino = ?1")));
        STORE_TRY(db(repo.bind_all(STORE_TRY(as_signed(ino)))));
        if (!STORE_TRY(db(repo.step()))) return fail(Error(Error::Kind::NotFound));
        const std::string repo_id = STORE_TRY(Columns(repo).text(0)).str();
        repo.reset();
        if (STORE_TRY(pending_through_in(state, repo_id, it->second))) {
          // Another local inode still works on that node: the intent waits unsettled.
          STORE_TRY(run(state, "UPDATE intents SET batch = NULL WHERE seq = ?1", s));
          continue;
        }
        node = it->second;
      }
      // A deferred intent merely leaves the batch. It is not settled and does not count as a
      // conflict, so its row stays as pending work.
      if (has_intent(settled.deferred, seq)) {
        STORE_TRY(run(state, "UPDATE intents SET batch = NULL WHERE seq = ?1", s));
        continue;
      }
      // An overtaken intent is settled as a conflict too, and one conflict is enough to make
      // `rest` invalidate everything at the end.
      const bool conflicted = has_intent(settled.conflicted, seq) || has_intent(settled.overtaken, seq);
      STORE_TRY(view::settle_intent_in(state, seq, ino, node, conflicted, accepted));
      any_conflicted = any_conflicted || conflicted;
    }
    const int64_t a = STORE_TRY(as_signed(accepted));
    for (const Captured& w : settled.written) {
      const int64_t i = STORE_TRY(as_signed(w.ino));
      STORE_TRY(run(
          state,
          "UPDATE generations SET phase = 'ready', repo_seq = ?3, batch = NULL, ready_ns = ?4 WHERE ino = ?1 "
          "AND generation = ?2",
          i, STORE_TRY(as_signed(w.generation)), a, now));
      // Comes after the generation became ready, so that the sweep measures older generations
      // against it.
      STORE_TRY(reclaim_sweep(state, w.ino));
      STORE_TRY(acknowledge_refusals(state, i));
      STORE_TRY(view::acked(state, w.ino, accepted));
      published.push_back(w);
    }
    for (const auto& e : settled.announced) {
      const bool conflicted = has_generation(settled.conflicted, e.ino, e.generation);
      std::optional<int64_t> epoch;
      if (e.epoch) epoch = STORE_TRY(as_signed(*e.epoch));
      STORE_TRY(run(
          state,
          "UPDATE generations SET phase = 'announced', admission_id = ?3, session_epoch = ?4, conflicted = "
          "?5, announced_seq = ?6, batch = NULL WHERE ino = ?1 AND generation = ?2",
          STORE_TRY(as_signed(e.ino)), STORE_TRY(as_signed(e.generation)), e.admission, epoch,
          int64_t{conflicted}, a));
      STORE_TRY(view::acked(state, e.ino, accepted));
      // With an admission, no epoch and no conflict there is nothing further to wait for, so the
      // generation goes from announced to ready in the same transaction. The update above must
      // come first, because `published_in` copies the admission from the generation's row into the
      // waiting intents.
      if (e.admission && !e.epoch && !conflicted) {
        STORE_TRY(published_in(state, e.ino, e.generation, *e.admission, std::nullopt, accepted, false,
                               std::nullopt, now));
        published.push_back({e.ino, e.generation, e.length});
      }
    }
    for (const auto& r : settled.rewrites) {
      STORE_TRY(rewrite_in(state, r.ino, r.generation, r.admission));
      STORE_TRY(view::acked(state, r.ino, accepted));
    }
    // Clearing both the batch and the scope detaches a deferred generation from this attempt while
    // its phase stays as it is.
    for (const Member& m : settled.deferred)
      if (const auto* g = std::get_if<Member::Generation>(&m.value))
        STORE_TRY(run(state,
                      "UPDATE generations SET batch = NULL, scope = NULL WHERE ino = ?1 AND generation = ?2",
                      STORE_TRY(as_signed(g->ino)), STORE_TRY(as_signed(g->generation))));
    for (const Member& m : settled.overtaken) {
      const auto* g = std::get_if<Member::Generation>(&m.value);
      if (!g) continue;
      const Before& b = overtaken[g->ino];
      std::optional<std::string_view> shown;
      if (b.shown) shown = *b.shown;
      auto more = STORE_TRY(reject_in(state, g->ino, g->generation,
                                      "another client changed the file before these bytes uploaded", b.dir,
                                      shown, std::nullopt));
      // The rejection changes rows now, but its file moves are only collected, since they may not
      // start before the commit has been made durable.
      for (auto& move : more) moves.push_back(std::move(move));
      moved.insert(g->ino);
    }
    // The batch row goes in the same transaction as its results, so the check at the top is
    // reliable: either everything was applied and the row is gone, or the row is still there.
    STORE_TRY(run(state, "DELETE FROM batches WHERE id = ?1", id));
    STORE_TRY(db(transaction.commit()));
  }
  // Takes the lock as a parameter because it runs either under the first lock or, after file
  // moves, under the second one.
  auto rest = [&](Locked& locked) -> Result<void> {
    STORE_TRY(after_published(locked, published, accepted, false));
    View now = view_now(locked, touched);
    auto changed = view::changed_view(touched, before, now);
    if (!changed.empty()) invalidate(std::move(changed));
    // The outcome is kept rather than returned at once, so that the invalidation after a conflict
    // still goes out when `settle_passed` fails.
    Result<void> result;
    if (!intents.empty()) {
      // The repository of the first intent stands for the whole batch.
      auto repo = view::repo_of(locked, intents.front().second);
      result = repo ? settle_passed(locked, *repo) : Result<void>(kest::unexpected(repo.error()));
    }
    if (any_conflicted) invalidate({Invalidation::all()});
    return result;
  };
  if (moves.empty()) return rest(locked);
  // The rows that describe the moves are durable before any byte moves.
  locked.unlock();
  // Called with the lock given up, so other threads can work meanwhile. That is why `rest` takes
  // its second view only after the lock is held again.
  STORE_TRY(durable());
  auto relocked = lock_behind();
  for (const PendingMove& move : moves)
    STORE_TRY(finish_move(relocked, move.incident, move.source, move.recovery_name));
  std::vector<Invalidation> batch;
  for (uint64_t ino : moved) batch.push_back(Invalidation::inode(ino, true));
  invalidate(std::move(batch));
  return rest(relocked);
}

Result<void> Store::published(const Captured& generation, std::string_view admission,
                              std::optional<uint64_t> projected_length, uint64_t accepted_seq,
                              bool conflicted) {
  auto locked = lock_behind();
  // Read before the transaction, along with the first view. The folder becomes the `barrier_dir`
  // of the incident if the generation turns out to be a conflict.
  const auto dir = STORE_TRY(view::parent_of(locked, generation.ino));
  Touched touched;
  touched.inodes.insert(generation.ino);
  View before = view_now(locked, touched);
  {
    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    STORE_TRY(published_in(locked->state, generation.ino, generation.generation, admission, projected_length,
                           accepted_seq, conflicted, dir, disk_->now_ns()));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(after_published(locked, std::span(&generation, 1), accepted_seq, conflicted));
  View now = view_now(locked, touched);
  auto changed = view::changed_view(touched, before, now);
  if (!changed.empty()) invalidate(std::move(changed));
  return {};
}

// After a conflict the working copies are dropped and their inodes invalidated. Otherwise it
// invalidates those published inodes that `passed_unselected` lists. The caller holds the lock and
// has committed its rows.
Result<void> Store::after_published(Locked& locked, std::span<const Captured> published,
                                    uint64_t accepted_seq, bool conflicted) {
  if (conflicted) {
    // With deferred syncing the commit may not be on disk yet, and it has to be before the working
    // copy is dropped.
    if (deferred()) STORE_TRY(durable());
    // A conflict alternative is not what the file shows: its working copy must not serve reads.
    std::vector<Invalidation> batch;
    for (const Captured& g : published) {
      STORE_TRY(drop_clean_work_in(locked, g.ino));
      batch.push_back(Invalidation::inode(g.ino, true));
    }
    if (!batch.empty()) invalidate(std::move(batch));
    return {};
  }
  // Also guards the subtraction below: 0 - 1 in an unsigned number would wrap to the largest
  // sequence there is.
  if (accepted_seq == 0) return {};
  // Looks for the first generation whose inode has a node, asks once for that node's repository
  // and then leaves the loop. With A lacking a node and B and C having one, B supplies the
  // repository and all three are checked against the answer. For an accepted sequence of 42 the
  // question goes up to 41.
  for (const Captured& g : published) {
    auto node = STORE_TRY(view::node_of(locked, g.ino));
    if (!node) continue;
    auto unselected = STORE_TRY(passed_unselected(locked, node->first, accepted_seq - 1));
    const std::set<uint64_t> listed(unselected.begin(), unselected.end());
    std::vector<Invalidation> batch;
    for (const Captured& p : published)
      if (listed.contains(p.ino)) batch.push_back(Invalidation::inode(p.ino, true));
    if (!batch.empty()) invalidate(std::move(batch));
    break;
  }
  return {};
}

// Answers from the snapshot without taking the lock: `files` leads from inode and generation to a
// rowid, and that to the row. An unknown generation and one without an admission both give an
// empty result. The text is copied out because the row is owned by the snapshot.
Result<std::optional<std::string>> Store::published_as(uint64_t ino, uint64_t generation) {
  auto snapshot = STORE_TRY(this->snapshot());
  const int64_t* rowid = snapshot->files.find(std::make_pair(ino, generation));
  if (!rowid) return std::optional<std::string>();
  const GenerationRow* row = snapshot->generations.find(*rowid);
  if (!row || !row->admission_id) return std::optional<std::string>();
  return std::optional(row->admission_id->str());
}

// The order protects against a stop halfway: mark the rows, make that durable, remove the bytes,
// then forget the rows. If bytes went first, a row could still say 'ready' after its bytes were
// gone.
Result<void> Store::reclaim(std::span<const Captured> generations) {
  std::vector<Captured> kept;
  {
    auto locked = lock();
    auto& state = locked->state;
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    for (const Captured& g : generations) {
      const int64_t i = STORE_TRY(as_signed(g.ino));
      const int64_t n = STORE_TRY(as_signed(g.generation));
      // Rows already marked 'reclaimable' match as well, so a call that was interrupted after
      // marking can be repeated and will finish the removal.
      if (STORE_TRY(run(
              state,
              "UPDATE generations SET phase = 'reclaimable' WHERE ino = ?1 AND generation = ?2 AND phase IN "
              "('ready', 'reclaimable')",
              i, n)) > 0) {
        kept.push_back(g);
        continue;
      }
      auto exists =
          STORE_TRY(db(state.prepare("SELECT 1 FROM generations WHERE ino = ?1 AND generation = ?2")));
      STORE_TRY(db(exists.bind_all(i, n)));
      // A row in another phase fails the whole call before the commit, whereas a generation with
      // no row at all is passed over as already forgotten.
      if (STORE_TRY(db(exists.step()))) return fail(Error::no_generation(g.ino, g.generation));
    }
    STORE_TRY(db(transaction.commit()));
  }
  if (kept.empty()) return {};
  // The lock was released at the end of the block above, so neither the sync nor the removal of
  // files holds up other threads.
  STORE_TRY(durable());
  STORE_TRY(remove_spool(kept));
  auto locked = lock();
  return forget_reclaimed(locked, kept);
}

Result<void> Store::release(uint64_t ino) {
  // Only an unlinked file has anything to drop. Read before the guard: every unlink
  // publishes before it asks whether a handle is left, and every close lets go of its
  // handle before it reads here, so one of the two sees the file unlinked.
  if (!STORE_TRY(this->snapshot())->unlinked.contains(ino)) return {};
  auto guard = this->guard(ino);
  {
    auto locked = lock();
    auto& state = locked->state;
    const int64_t i = STORE_TRY(as_signed(ino));
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    // Asks again under the lock whether the file is unlinked, since the snapshot read above may be
    // out of date by now. If no row matches, the function returns without committing.
    if (STORE_TRY(
            run(state, "UPDATE items SET released = 1 WHERE ino = ?1 AND unlinked_seq IS NOT NULL", i)) == 0)
      return {};
    // Depends on the update before it: the sweep reads `released` from the item to let go of the
    // newest ready generation too.
    STORE_TRY(reclaim_sweep(state, ino));
    STORE_TRY(acknowledge_refusals(state, i));
    STORE_TRY(run(state, "DELETE FROM dirty WHERE ino = ?1", i));
    // The extended attributes stay while the delete is settling or held, for a Restore.
    if (STORE_TRY(
            run(state,
                "DELETE FROM xattrs WHERE ino = ?1 AND NOT EXISTS (SELECT 1 FROM items it JOIN intents i ON "
                "i.seq = it.unlinked_seq WHERE it.ino = ?1 AND (i.settle_ns IS NOT NULL OR i.hold_id IS NOT "
                "NULL))",
                i)) > 0)
      locked->changed_attributes.insert(ino);
    STORE_TRY(db(transaction.commit()));
    // Follows the commit, so the set in memory does not drop an inode whose row is still there
    // because the commit failed.
    locked->dirty.erase(ino);
  }
  // In deferred mode this call only wakes the waiter on `group_sync_` and leaves the working file
  // where it is.
  if (deferred()) {
    group_sync_.notify_one();
    return {};
  }
  const Path path = work(ino);
  // A file that was never written locally may have no working copy, in which case there is nothing
  // to remove or announce. Otherwise the removal is framed by `work_changed` before it and
  // `work_gone` once it has succeeded.
  if (STORE_TRY(disk_->len(path))) {
    work_changed(ino);
    STORE_TRY(disk_->remove(path));
    work_gone(ino);
  }
  return {};
}

}  // namespace ksfs_mount::store
