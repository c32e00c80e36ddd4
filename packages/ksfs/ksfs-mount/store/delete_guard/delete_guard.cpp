/*
 * Counts recent deletes per repository in memory and, once too many files go within the window,
 * moves those deletes into a durable hold that keeps them from being published. `Store::seen`
 * gathers what is known about a delete, and `Store::defer_delete` then either adds it to the open
 * hold or gives it a settle time and checks the limits. `counts_wanted` and `counted` supply the
 * repository's total for the share rule. The bursts are rebuilt from the intents table when the
 * guard is set. Where both locks are needed, the store's lock is taken before `guard_mutex_`.
 */
#include "store/delete_guard/delete_guard.h"

#include <algorithm>

#include "base/crypto/random.h"
#include "base/sqlite/connection.h"
#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/namespace/listing.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace delete_guard {

// Relies on `recent` being in order of time, as it stops at the first entry young enough; one made
// exactly at the cutoff stays. When the burst runs empty, the asking state starts afresh, so the
// next burst asks for a new count, while the last known total is kept.
void Burst::forget_before(int64_t cutoff) {
  while (!recent.empty() && recent.front().made_ns < cutoff) {
    if (recent.front().files && files > 0) --files;
    recent.pop_front();
  }
  if (recent.empty()) {
    next_ask_ns = 0;
    ask_backoff = 0;
    counted = false;
    witness.reset();
  }
}

void Burst::clear() {
  recent.clear();
  witness.reset();
  files = 0;
  next_ask_ns = 0;
  ask_backoff = 0;
  counted = false;
}

// The file limit needs no total; the share rule does, and is skipped while none is known. With
// min_files 20 and min_per_mille 250, 30 deletes out of 100 give 30000 against 25000 and hold,
// while 24 give 24000 and do not. Multiplying in 128 bits avoids both rounding and overflow.
bool holds(const DeleteGuardSettings& settings, uint64_t files, std::optional<uint64_t> total) {
  if (files >= settings.hold_files) return true;
  if (files >= settings.min_files && total) {
    const unsigned __int128 share = static_cast<unsigned __int128>(files) * 1000;
    const unsigned __int128 needed = static_cast<unsigned __int128>(*total) * settings.min_per_mille;
    if (share >= needed) return true;
  }
  return false;
}

// Finds only holds still waiting for an answer: a restoring hold takes no further deletes, so new
// ones start a burst of their own.
Result<std::optional<int64_t>> open_hold(Connection& state, const Repository& repository) {
  auto select =
      STORE_TRY(db(state.prepare("SELECT id FROM delete_holds WHERE repo_id = ?1 AND branch_id = ?2 AND "
                                 "state = 'held' ORDER BY id LIMIT 1")));
  STORE_TRY(db(select.bind_all(repository.repo_id, repository.branch_id)));
  if (!STORE_TRY(db(select.step()))) return std::optional<int64_t>();
  return std::optional(select.column_int64(0));
}

// Folders can be held too, but only files enter the hold's figures.
Result<void> count(Connection& state, int64_t hold, bool files, uint64_t bytes) {
  if (!files) return {};
  auto update = STORE_TRY(
      db(state.prepare("UPDATE delete_holds SET files = files + 1, bytes = bytes + ?2 WHERE id = ?1")));
  STORE_TRY(db(update.bind_all(hold, STORE_TRY(as_signed(bytes)))));
  STORE_TRY(db(update.run()));
  return {};
}

// Runs inside the caller's transaction, with `guard_mutex_` held for the burst. Every delete in
// the burst is either taken into the new hold or, if it can no longer be stopped, marked as noted.
Result<int64_t> start(Connection& state, const Repository& repository, Burst& burst, int64_t now_ns) {
  auto insert = STORE_TRY(db(state.prepare(
      "INSERT INTO delete_holds (workspace_id, repo_id, branch_id, started_ns) VALUES (?1, ?2, ?3, ?4)")));
  STORE_TRY(db(insert.bind_all(repository.workspace_id, repository.repo_id, repository.branch_id, now_ns)));
  STORE_TRY(db(insert.run()));
  const int64_t hold = state.last_insert_rowid();
  for (const Recent& recent : burst.recent) {
    const int64_t seq = STORE_TRY(as_signed(recent.seq));
    // Only a delete that is neither accepted nor in a batch can still be held back. Clearing
    // settle_ns leaves the hold as the one thing it waits for and keeps `recount` from picking it
    // up again.
    auto take =
        STORE_TRY(db(state.prepare("UPDATE intents SET hold_id = ?2, settle_ns = NULL WHERE seq = ?1 AND op "
                                   "= 'delete' AND accepted_seq IS NULL "
                                   "AND batch IS NULL")));
    STORE_TRY(db(take.bind_all(seq, hold)));
    STORE_TRY(db(take.run()));
    if (state.changes() == 1) {
      STORE_TRY(count(state, hold, recent.files, recent.bytes));
      continue;
    }
    // It has gone, or is on its way: the hold notes the node, unless an inode shows it again.
    auto shown = STORE_TRY(db(
        state.prepare("SELECT 1 FROM items WHERE repo_id = ?1 AND node_id = ?2 AND unlinked_seq IS NOT ?3")));
    STORE_TRY(db(shown.bind_all(repository.repo_id, recent.node_id, seq)));
    if (!STORE_TRY(db(shown.step()))) {
      auto note = STORE_TRY(
          db(state.prepare("INSERT OR IGNORE INTO delete_hold_nodes (hold_id, node_id) VALUES (?1, ?2)")));
      STORE_TRY(db(note.bind_all(hold, recent.node_id)));
      STORE_TRY(db(note.run()));
    }
    // Set even when the node was not noted, so that `recount` never counts this delete towards
    // another hold. If the intent is already gone, the update touches no row.
    auto noted = STORE_TRY(db(state.prepare("UPDATE intents SET noted = 1 WHERE seq = ?1")));
    STORE_TRY(db(noted.bind(1, seq)));
    STORE_TRY(db(noted.run()));
  }
  // These deletes now belong to the hold; left in the burst, they would count towards a second
  // one.
  burst.clear();
  return hold;
}

// Rebuilds the bursts from intents that have a settle time and were neither accepted nor noted;
// held deletes have none and stay out. It opens no hold itself: the limits are checked at the next
// delete or count. Reading by seq keeps each burst in the order `forget_before` expects.
Result<void> recount(Connection& state, std::map<Repository, Burst>& bursts,
                     const DeleteGuardSettings& settings, int64_t now_ns) {
  auto select = STORE_TRY(db(state.prepare(
      "SELECT i.seq, i.made_ns, it.workspace_id, it.repo_id, it.branch_id, it.node_id, it.kind FROM intents "
      "i "
      "JOIN items it ON it.ino = i.ino WHERE i.settle_ns IS NOT NULL AND i.made_ns IS NOT NULL AND "
      "i.accepted_seq IS NULL AND i.noted = 0 AND it.node_id IS NOT NULL ORDER BY i.seq")));
  const int64_t cutoff = now_ns - settings.window.count();
  while (STORE_TRY(db(select.step()))) {
    const Columns c(select);
    const int64_t made = STORE_TRY(c.i64(1));
    if (made < cutoff) continue;
    Repository repository{STORE_TRY(c.text(2)).str(), STORE_TRY(c.text(3)).str(), STORE_TRY(c.text(4)).str()};
    const bool file = STORE_TRY(c.i64(6)) == 1;
    Burst& burst = bursts[repository];
    // The size is not read back, so a file from a rebuilt burst adds zero bytes to a hold's
    // figures.
    burst.recent.push_back(Recent{STORE_TRY(c.text(5)).str(), made, STORE_TRY(c.u64(0)), 0, file});
    if (file) ++burst.files;
  }
  return {};
}

// Tells whether the folder would still show something without the deleted inode. The witness, a
// child's comparison key kept between calls, usually answers this with one lookup instead of a
// full listing.
Result<bool> shows_another(Reads& locked, Connection& state, std::optional<std::string>& witness,
                           uint64_t folder, uint64_t deleted) {
  if (witness) {
    auto found = STORE_TRY(view::shown_name(locked, folder, *witness));
    // An entry without an inode cannot be the deleted one, so it counts as another child.
    if (found && !(found->ino() && *found->ino() == deleted)) return true;
  }
  auto children = STORE_TRY(view::children(locked, state, folder));
  std::erase_if(children, [&](const Entry& entry) { return entry.ino == deleted; });
  if (children.empty()) {
    witness.reset();
    return false;
  }
  // A random child is unlikely to be the next one to go when a folder is emptied in listing order,
  // so the witness tends to last. The list is not empty here, which the modulo needs.
  const Entry& chosen = children[kest::crypto::random_u64() % children.size()];
  witness = ksfs_format::name::comparison_key(chosen.name);
  return true;
}

}  // namespace delete_guard

using delete_guard::Burst;

// Passing no settings turns the guard off and drops the bursts; holds already in the database stay
// as they are.
void Store::guard_deletes(std::optional<DeleteGuardSettings> settings) {
  auto locked = lock();
  std::lock_guard guard(guard_mutex_);
  guarding_.bursts.clear();
  guarding_.settings = settings;
  // A failed recount leaves the bursts rebuilt so far.
  if (settings) (void)delete_guard::recount(locked->state, guarding_.bursts, *settings, disk_->now_ns());
}

// Needs the store's lock, which the caller holds. Returns nothing when the guard is off or the
// item is unknown; otherwise the result is meant for `defer_delete`, which writes it down.
Result<std::optional<Seen>> Store::seen(Locked& locked, const Kind& kind, uint64_t ino, uint64_t dir) {
  std::lock_guard guard(guard_mutex_);
  if (!guarding_.settings) return std::optional<Seen>();
  const DeleteGuardSettings& settings = *guarding_.settings;
  auto item = STORE_TRY(locked.item(ino));
  if (!item) return std::optional<Seen>();
  Seen seen;
  seen.repository = Repository{item->workspace_id.str(), item->repo_id.str(), item->branch_id.str()};
  if (item->node_id) seen.node_id = item->node_id->str();
  seen.files = kind.type == Kind::File;
  if (auto hold = STORE_TRY(delete_guard::open_hold(locked->state, seen.repository))) {
    seen.hold = hold;
  } else {
    Burst& burst = guarding_.bursts[seen.repository];
    burst.forget_before(disk_->now_ns() - settings.window.count());
    // This delete is not in the burst yet, so it is added for the test: with emptied_files 5 and 4
    // files counted, the fifth delete already looks at the folder.
    const uint64_t adds = seen.files && seen.node_id ? 1 : 0;
    // The cheap count comes first and spares most deletes the lookups. Only a folder without a
    // parent qualifies, and only when it is completely listed, since otherwise unseen children
    // could remain.
    if (burst.files + adds >= settings.emptied_files && !STORE_TRY(view::parent_of(locked, dir)) &&
        !STORE_TRY(view::unlisted(locked, dir)))
      seen.empties = !STORE_TRY(delete_guard::shows_another(locked, locked->state, burst.witness, dir, ino));
  }
  // The size comes from the cache and is zero when the file or its length is not known there, so a
  // hold's bytes can be lower than the real sum.
  if (seen.files && seen.node_id)
    if (auto cached = STORE_TRY(locked.cached(item->repo_id.view(), item->node_id->view())))
      seen.bytes = cached->length.value_or(0);
  return std::optional(std::move(seen));
}

Result<void> Store::defer_delete(Connection& state, uint64_t seq, const Seen& seen) {
  const int64_t now = disk_->now_ns();
  const int64_t signed_seq = STORE_TRY(as_signed(seq));
  if (seen.hold) {
    // An item without a node id was never given a published identity, so there is no remote delete
    // to hold back.
    if (!seen.node_id) return {};
    auto update =
        STORE_TRY(db(state.prepare("UPDATE intents SET hold_id = ?2, made_ns = ?3 WHERE seq = ?1")));
    STORE_TRY(db(update.bind_all(signed_seq, *seen.hold, now)));
    STORE_TRY(db(update.run()));
    // With a hold open, the delete joins it directly: it gets no settle time and never enters a
    // burst.
    return delete_guard::count(state, *seen.hold, seen.files, seen.bytes);
  }
  std::lock_guard guard(guard_mutex_);
  if (!guarding_.settings) return {};
  const DeleteGuardSettings& settings = *guarding_.settings;
  Burst& burst = guarding_.bursts[seen.repository];
  if (seen.node_id) {
    auto update =
        STORE_TRY(db(state.prepare("UPDATE intents SET settle_ns = ?2, made_ns = ?3 WHERE seq = ?1")));
    // The delete may not go before this time, which gives the rest of a burst the chance to arrive
    // and pull it into a hold. Made at second 100 with a settle of 10 seconds, it is due at 110.
    STORE_TRY(db(update.bind_all(signed_seq, now + settings.settle.count(), now)));
    STORE_TRY(db(update.run()));
    if (seen.files) ++burst.files;
    burst.recent.push_back(delete_guard::Recent{*seen.node_id, now, seq, seen.bytes, seen.files});
  }
  // Checked after the delete has been added, so the one that reaches a limit is itself taken into
  // the hold.
  if (delete_guard::holds(settings, burst.files, burst.total) ||
      (seen.empties && burst.files >= settings.emptied_files))
    STORE_TRY(delete_guard::start(state, seen.repository, burst, now));
  return {};
}

// Names the repositories whose total would matter now: enough files for the share rule and no
// count yet in this burst. Each call that names one also pushes back its next turn, so call it
// only when ready to ask.
std::vector<Repository> Store::counts_wanted() {
  std::lock_guard guard(guard_mutex_);
  std::vector<Repository> out;
  if (!guarding_.settings) return out;
  const int64_t now = disk_->now_ns();
  constexpr uint64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond;
  for (auto& [repository, burst] : guarding_.bursts) {
    burst.forget_before(now - guarding_.settings->window.count());
    if (burst.counted || burst.files < guarding_.settings->min_files || burst.next_ask_ns > now) continue;
    // Zero doubles to zero and is raised to one second, so the waits run 1, 2, 4, 8, 16, 32 and
    // then 60 seconds.
    burst.ask_backoff = std::clamp(burst.ask_backoff * 2, kSecond, kMinute);
    burst.next_ask_ns = now + static_cast<int64_t>(burst.ask_backoff);
    out.push_back(repository);
  }
  return out;
}

// A total can arrive after the deletes it applies to, so the limits are checked again here. The
// early returns leave the transaction uncommitted, which loses nothing, as only memory has changed
// by then.
Result<void> Store::counted(const Repository& repository, uint64_t total) {
  auto locked = lock();
  auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(locked->state)));
  std::lock_guard guard(guard_mutex_);
  if (!guarding_.settings) return {};
  Burst& burst = guarding_.bursts[repository];
  const int64_t now = disk_->now_ns();
  burst.forget_before(now - guarding_.settings->window.count());
  burst.total = total;
  burst.counted = true;
  // Deletes already join the open hold, so a second one must not be opened beside it.
  if (STORE_TRY(delete_guard::open_hold(locked->state, repository))) return {};
  if (!delete_guard::holds(*guarding_.settings, burst.files, burst.total)) return {};
  STORE_TRY(delete_guard::start(locked->state, repository, burst, now));
  STORE_TRY(db(transaction.commit()));
  return {};
}

// Makes all waiting deletes due now. The time is lowered to now instead of cleared, because
// `recount` finds deletes by their settle time. Held ones have NULL there, which never compares as
// greater, so they stay held.
Result<void> Store::end_settles() {
  auto locked = lock();
  const int64_t now = disk_->now_ns();
  auto any =
      STORE_TRY(db(locked->state.prepare("SELECT EXISTS (SELECT 1 FROM intents WHERE settle_ns > ?1)")));
  STORE_TRY(db(any.bind(1, now)));
  if (!STORE_TRY(db(any.step())) || any.column_int64(0) == 0) return {};
  auto update =
      STORE_TRY(db(locked->state.prepare("UPDATE intents SET settle_ns = ?1 WHERE settle_ns > ?1")));
  STORE_TRY(db(update.bind(1, now)));
  STORE_TRY(db(update.run()));
  return {};
}

Result<std::vector<DeleteHold>> Store::delete_holds() {
  auto locked = lock();
  return STORE_TRY(collect<DeleteHold>(locked->state,
                                       "SELECT id, workspace_id, repo_id, branch_id, started_ns, files, "
                                       "bytes, state FROM delete_holds ORDER BY id",
                                       [](Statement& row) -> DbResult<DeleteHold> {
                                         const Columns c(row);
                                         DeleteHold hold;
                                         hold.id = COLUMN(c.i64(0));
                                         hold.repository =
                                             Repository{COLUMN(c.text(1)).str(), COLUMN(c.text(2)).str(),
                                                        COLUMN(c.text(3)).str()};
                                         hold.started_ns = COLUMN(c.i64(4));
                                         hold.files = COLUMN(c.u64(5));
                                         hold.bytes = COLUMN(c.u64(6));
                                         hold.state = parse_hold_state(COLUMN(c.text(7)).view());
                                         return hold;
                                       }));
}

// Holds being restored are left out, since their deletes are no longer pending.
Result<uint64_t> Store::held_files() {
  auto locked = lock();
  auto sum = STORE_TRY(
      query_int(locked->state, "SELECT COALESCE(SUM(files), 0) FROM delete_holds WHERE state = 'held'"));
  return static_cast<uint64_t>(std::max<int64_t>(sum.value_or(0), 0));
}

void Store::set_held_up(std::set<uint64_t> seqs) {
  std::lock_guard guard(guard_mutex_);
  guarding_.held_up = std::move(seqs);
}

std::set<uint64_t> Store::held_up() {
  std::lock_guard guard(guard_mutex_);
  return guarding_.held_up;
}

Result<Deferral> Store::deferral() {
  int64_t settle = 0;
  {
    // The mutex is released before `snapshot()` is called, so it is not kept across that work.
    // With the guard off, the settle stays zero and `next_due` finds no time to wait for.
    std::lock_guard guard(guard_mutex_);
    if (guarding_.settings) settle = guarding_.settings->settle.count();
  }
  Deferral out;
  out.snapshot = STORE_TRY(snapshot());
  out.now_ns = disk_->now_ns();
  out.settle_ns = settle;
  return out;
}

bool Deferral::held(uint64_t seq) const { return snapshot->held.contains(seq); }

std::optional<std::chrono::nanoseconds> Deferral::next_due(const std::vector<Intent>& intents) const {
  std::optional<int64_t> earliest;
  for (const auto& intent : intents) {
    if (intent.op != Op::Delete || !intent.settle_ns) continue;
    const int64_t at = *intent.settle_ns;
    // Skips deletes already due and times further off than a full settle, which a clock set back
    // can produce. With now 1000 and settle 300, a delete at 1200 gives a wait of 200, while those
    // at 1000 and 1400 are passed over.
    if (at <= now_ns || at - now_ns > settle_ns) continue;
    if (!earliest || at < *earliest) earliest = at;
  }
  if (!earliest) return std::nullopt;
  return std::chrono::nanoseconds(*earliest - now_ns);
}

}  // namespace ksfs_mount::store
