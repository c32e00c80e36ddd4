// Settling namespace intents: answers of the service accept or undo them, a refusal
// undoes them with their dependants, the watch cursor passing their accepted sequence
// removes them with their overlay rows, and the write-back may forget them.
#include "store/namespace/settle.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/kept.h"
#include "store/namespace/intents.h"
#include "store/store.h"

namespace ksfs_mount::store {

using kest::sqlite::Transaction;
namespace view {
namespace {

std::optional<int64_t> signed_opt(std::optional<uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

}  // namespace

// Raises the repository's acked_seq and never lowers it, so answers may come out of order: after
// 12, a late 9 leaves 12. The item row supplies the workspace and repository, so it must still
// exist; without it nothing is recorded and the call succeeds.
Result<void> acked(Connection& state, uint64_t ino, uint64_t accepted_seq) {
  // The item's repository is read first: an insert of a selected row opens a statement
  // journal (a 64 KiB buffer) at every call.
  std::string workspace_id, repo_id;
  {
    auto select = STORE_TRY(db(state.prepare("SELECT workspace_id, repo_id FROM items WHERE ino = ?1")));
    STORE_TRY(db(select.bind(1, STORE_TRY(as_signed(ino)))));
    if (!STORE_TRY(db(select.step()))) return {};
    workspace_id = std::string(select.column_text(0));
    repo_id = std::string(select.column_text(1));
  }
  STORE_TRY(run(state,
                "INSERT INTO repos (workspace_id, repo_id, acked_seq) VALUES (?1, ?2, ?3) ON CONFLICT "
                "(workspace_id, repo_id) DO UPDATE SET acked_seq = MAX(acked_seq, excluded.acked_seq)",
                workspace_id, repo_id, STORE_TRY(as_signed(accepted_seq))));
  return {};
}

// Dissolves a whole batch, not one intent: every intent and generation in it becomes free again.
// The phase goes back from 'beginning' to 'hashed' before the generations lose their batch number,
// because that number is how their rows are found. Runs inside the caller's transaction.
Result<void> unfreeze_in(Connection& state, int64_t batch) {
  STORE_TRY(run(state, "UPDATE intents SET batch = NULL WHERE batch = ?1", batch));
  STORE_TRY(
      run(state, "UPDATE generations SET phase = 'hashed' WHERE batch = ?1 AND phase = 'beginning'", batch));
  STORE_TRY(run(state, "UPDATE generations SET batch = NULL, scope = NULL WHERE batch = ?1", batch));
  STORE_TRY(run(state, "DELETE FROM batches WHERE id = ?1", batch));
  return {};
}

// Undoes the unlinking done by one intent: items that carry its sequence in unlinked_seq count as
// linked again and are no longer released. Items unlinked by another intent keep their mark.
Result<void> relink(Connection& state, uint64_t seq) {
  const int64_t s = STORE_TRY(as_signed(seq));
  // The delete's node leaves its delete hold.
  STORE_TRY(delete_guard::unapplied(state, seq));
  STORE_TRY(run(state, "UPDATE items SET unlinked_seq = NULL, released = 0 WHERE unlinked_seq = ?1", s));
  return {};
}

// Removes one intent and gives the names it covered back to the newest earlier intent that decided
// them. Say intent 3 created `a` in directory 1 and intent 5 deleted it: forgetting 5 drops its
// overlay row, finds the create and writes the row again with that inode and sequence 3. With no
// earlier intent for the name, the cached state shows through. The steps are several statements,
// so callers wrap them in a transaction.
Result<void> forget(Connection& state, uint64_t seq) {
  const int64_t s = STORE_TRY(as_signed(seq));
  {
    auto select = STORE_TRY(db(state.prepare("SELECT batch FROM intents WHERE seq = ?1")));
    STORE_TRY(db(select.bind_all(s)));
    std::optional<int64_t> batch;
    if (STORE_TRY(db(select.step()))) batch = STORE_TRY(Columns(select).opt_i64(0));
    select.reset();
    // An intent still in a batch takes the whole batch apart, its other members included. A caller
    // that wants to spare them clears the batch column first, as the conflicted path of
    // `settle_intent_in` does.
    if (batch) STORE_TRY(unfreeze_in(state, *batch));
  }
  std::vector<std::pair<uint64_t, std::string>> keys;
  {
    // The keys are collected before the delete below, since afterwards nothing tells which names
    // lost their row.
    auto select = STORE_TRY(db(state.prepare("SELECT parent_ino, fold FROM overlay WHERE seq = ?1")));
    STORE_TRY(db(select.bind_all(s)));
    while (STORE_TRY(db(select.step())))
      keys.emplace_back(STORE_TRY(Columns(select).u64(0)), STORE_TRY(Columns(select).text(1)).str());
  }
  STORE_TRY(run(state, "DELETE FROM overlay WHERE seq = ?1", s));
  STORE_TRY(run(state, "DELETE FROM intents WHERE seq = ?1", s));
  // No overlay row carried this sequence, so no name was uncovered and the earlier intents need
  // not be read.
  if (keys.empty()) return {};

  struct Earlier {
    uint64_t seq = 0;
    uint64_t ino = 0;
    bool create = false;
    std::optional<uint64_t> parent;
    std::optional<std::string> name;
    std::optional<uint64_t> to_parent;
    std::optional<std::string> to_name;
  };
  std::vector<Earlier> earlier;
  {
    // Newest first, so the first match for a key is the one that decided the name last. Accepted
    // intents count too as long as their row exists. An intent whose op was rewritten to 'adopted'
    // is not in this list and restores nothing.
    auto select =
        STORE_TRY(db(state.prepare("SELECT seq, ino, op = 'create', parent_ino, name, to_parent_ino, to_name "
                                   "FROM intents WHERE seq < ?1 AND "
                                   "op IN ('create', 'delete', 'move') ORDER BY seq DESC")));
    STORE_TRY(db(select.bind_all(s)));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      Earlier e;
      e.seq = STORE_TRY(c.u64(0));
      e.ino = STORE_TRY(c.u64(1));
      e.create = STORE_TRY(c.flag(2));
      e.parent = STORE_TRY(c.opt_u64(3));
      if (auto name = STORE_TRY(c.opt_text(4))) e.name = name->str();
      e.to_parent = STORE_TRY(c.opt_u64(5));
      if (auto name = STORE_TRY(c.opt_text(6))) e.to_name = name->str();
      earlier.push_back(std::move(e));
    }
  }
  for (const auto& [dir, fold] : keys) {
    for (const Earlier& e : earlier) {
      // The target of a move is tried before its source. When a move stays in one directory and
      // both names have the same fold, both tests would match, and the name must lead to the moved
      // inode rather than to nothing.
      if (e.to_parent && e.to_name && *e.to_parent == dir) {
        auto [normal, key_fold] = STORE_TRY(key(*e.to_name));
        if (key_fold == fold) {
          STORE_TRY(overlay(state, dir, fold, normal, e.ino, e.seq));
          break;
        }
      }
      if (e.parent && e.name && *e.parent == dir) {
        auto [normal, key_fold] = STORE_TRY(key(*e.name));
        if (key_fold == fold) {
          // Only a create puts its inode at its own name. For a delete, or the source of a move,
          // the row is written without an inode.
          STORE_TRY(overlay(state, dir, fold, normal,
                            e.create ? std::optional<uint64_t>(e.ino) : std::nullopt, e.seq));
          break;
        }
      }
    }
  }
  return {};
}

// Applies one answer to the state database; the caller holds the lock and an open transaction. A
// conflicted answer undoes the intent on the spot. Any other answer only marks it accepted, and
// its overlay rows go on covering the names until `settle_through` is given a sequence at or above
// `accepted_seq`.
Result<void> settle_intent_in(Connection& state, uint64_t seq, uint64_t ino,
                              std::optional<std::string_view> node, bool conflicted, uint64_t accepted_seq) {
  const int64_t s = STORE_TRY(as_signed(seq));
  const int64_t n = STORE_TRY(as_signed(ino));
  if (node) {
    // The node now belongs to this inode alone within its repository.
    // The other holders are found first and their attributes dropped one by one: SQLite
    // walks an IN subquery through a temporary table it makes and drops at every call.
    std::vector<int64_t> others;
    {
      auto select =
          STORE_TRY(db(state.prepare("SELECT o.ino FROM items o JOIN items i ON i.ino = ?1 WHERE "
                                     "o.repo_id = i.repo_id AND o.node_id = ?2 AND o.ino != ?1")));
      STORE_TRY(db(select.bind_all(n, *node)));
      while (STORE_TRY(db(select.step()))) others.push_back(select.column_int64(0));
    }
    for (const int64_t other : others) STORE_TRY(run(state, "DELETE FROM xattrs WHERE ino = ?1", other));
    // The other holders go before this item takes the node, so two items of the repository never
    // hold it at the same time. Their rows are deleted, not merely unbound, so anything that still
    // refers to those inodes loses its item; `adopt_directory` checks for that first.
    STORE_TRY(run(
        state,
        "DELETE FROM items WHERE ino != ?1 AND node_id = ?2 AND repo_id = (SELECT repo_id FROM items WHERE "
        "ino = ?1)",
        n, *node));
    STORE_TRY(run(state, "UPDATE items SET node_id = ?2 WHERE ino = ?1", n, *node));
  }
  // Recorded for a conflicted answer as well, so acked_seq covers both outcomes.
  STORE_TRY(acked(state, ino, accepted_seq));
  if (conflicted) {
    // Leaving the batch first keeps `forget` from dissolving it. If intents 4 and 5 share batch 2
    // and only 4 conflicts, `forget` finds no batch on 4, and 5 stays in batch 2 with its
    // generations.
    STORE_TRY(run(state, "UPDATE intents SET batch = NULL WHERE seq = ?1", s));
    STORE_TRY(forget(state, seq));
    STORE_TRY(relink(state, seq));
    STORE_TRY(run(state, "INSERT INTO incidents (kind, ino, detail) VALUES (?1, ?2, ?3)", "conflicted_edit",
                  n, "another client changed it first"));
    return {};
  }
  STORE_TRY(run(state, "UPDATE intents SET accepted_seq = ?2, batch = NULL WHERE seq = ?1", s,
             STORE_TRY(as_signed(accepted_seq))));
  return {};
}

// Collects what `settle_through` is about to change for the same repository and sequence. It has
// to run before it, because both the intents and the overlay rows it reads are deleted there. The
// LEFT JOIN keeps intents without an overlay row, which still contribute their inodes. Results are
// added to `touched`; nothing is cleared.
Result<void> settling(Store::Locked& locked, std::string_view repo_id, uint64_t seq, Touched& touched) {
  std::set<uint64_t> inodes;
  auto& connection = locked->state;
  // CROSS JOIN keeps the accepted intents the outer loop, not every item of the repository.
  auto select =
      STORE_TRY(db(connection.prepare("SELECT t.ino, t.replaced_ino, o.parent_ino, o.name FROM intents t "
                                      "CROSS JOIN items i ON i.ino = t.ino LEFT JOIN "
                                      "overlay o ON o.seq = t.seq WHERE i.repo_id = ?1 AND t.accepted_seq IS "
                                      "NOT NULL AND t.accepted_seq <= ?2")));
  STORE_TRY(db(select.bind_all(repo_id, STORE_TRY(as_signed(seq)))));
  while (STORE_TRY(db(select.step()))) {
    Columns c(select);
    inodes.insert(STORE_TRY(c.u64(0)));
    if (auto replaced = STORE_TRY(c.opt_u64(1))) inodes.insert(*replaced);
    auto dir = STORE_TRY(c.opt_u64(2));
    auto name = STORE_TRY(c.opt_text(3));
    if (dir && name) touched.names.emplace(*dir, name->str());
  }
  select.reset();
  for (uint64_t ino : inodes) {
    // Once the overlay row is gone the cached entry may show under a different name or directory
    // than the overlay did, so the cached place is added too. An entry without parent or name, or
    // whose parent has no inode yet, adds no name.
    if (auto node = STORE_TRY(node_of(locked, ino))) {
      auto entry = STORE_TRY(db(
          locked.cache().prepare("SELECT parent_id, name FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
      STORE_TRY(db(entry.bind_all(node->first, node->second)));
      if (STORE_TRY(db(entry.step())) && !entry.column_is_null(0) && !entry.column_is_null(1)) {
        const std::string parent(entry.column_text(0));
        std::string name(entry.column_text(1));
        // Parent and name are copied into strings before the reset, because column text does not
        // outlive it.
        entry.reset();
        if (auto dir = STORE_TRY(locked.ino_of(repo_id, parent)))
          touched.names.emplace(*dir, std::move(name));
      }
    }
    touched.inodes.insert(ino);
  }
  return {};
}

namespace {

// A failed read on either side counts as a difference, so an unknown state leads to an
// invalidation instead of a stale name. Two absent names are equal.
bool same_name(const Result<std::optional<Found>>& before, const Result<std::optional<Found>>& after) {
  if (!before || !after) return false;
  if (!*before && !*after) return true;
  if (!*before || !*after) return false;
  return (*before)->name == (*after)->name && (*before)->kind == (*after)->kind &&
         (*before)->leads == (*after)->leads;
}

}  // namespace

// Compares the two views slot by slot. A slot has no key of its own: it belongs to the name or
// inode at the same position in `touched`, so both views must be taken from the same unchanged
// `touched`. Names or inodes beyond the end of the shorter view are not compared.
std::vector<Invalidation> changed_view(const Touched& touched, const View& before, const View& after) {
  std::vector<Invalidation> out;
  size_t i = 0;
  for (const auto& [dir, name] : touched.names) {
    if (i >= before.names.size() || i >= after.names.size()) break;
    const auto& b = before.names[i];
    const auto& a = after.names[i];
    ++i;
    if (same_name(b, a)) continue;
    out.push_back(Invalidation::entry(dir, name));
    // The inode that stood behind the name before is reported as well, since its link to this name
    // has changed.
    if (b && *b && (*b)->ino()) out.push_back(Invalidation::inode(*(*b)->ino(), false));
  }
  i = 0;
  for (uint64_t ino : touched.inodes) {
    if (i >= before.inodes.size() || i >= after.inodes.size()) break;
    const auto& b = before.inodes[i];
    const auto& a = after.inodes[i];
    ++i;
    if (b && a && ((!*b && !*a) || (*b && *a && **b == **a))) continue;
    // `whole` is set when the bytes may differ: a read failed, the inode appeared or vanished, or
    // its source changed. If only the mtime moved and the source is equal, it stays false.
    const bool whole = !b || !a || (!*b != !*a) || (*b && *a && (*b)->source != (*a)->source);
    out.push_back(Invalidation::inode(ino, whole));
  }
  return out;
}

}  // namespace view

// Drops every accepted intent up to `seq`, together with its overlay rows, in one transaction that
// also raises settled_seq. It sends no invalidations; `settle_passed` does that around it. The
// intents are listed first and deleted afterwards, so no select is open on rows that are being
// removed.
Result<void> Store::settle_through(Locked& locked, std::string_view repo_id, uint64_t seq) {
  auto& state = locked->state;
  struct Passed {
    uint64_t seq = 0;
    uint64_t ino = 0;
    std::optional<uint64_t> replaced;
  };
  std::vector<Passed> passed;
  {
    // From the accepted intents, as in `settling`.
    auto select =
        STORE_TRY(db(state.prepare("SELECT t.seq, t.ino, t.replaced_ino FROM intents t CROSS JOIN items i ON "
                                   "i.ino = t.ino WHERE i.repo_id = ?1 AND "
                                   "t.accepted_seq IS NOT NULL AND t.accepted_seq <= ?2")));
    STORE_TRY(db(select.bind_all(repo_id, STORE_TRY(as_signed(seq)))));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      passed.push_back({STORE_TRY(c.u64(0)), STORE_TRY(c.u64(1)), STORE_TRY(c.opt_u64(2))});
    }
  }
  // With nothing to remove, settled_seq stays as it was, even when `seq` is higher.
  if (passed.empty()) return {};
  auto transaction = STORE_TRY(db(Transaction::begin(state)));
  for (const Passed& p : passed) {
    const int64_t s = STORE_TRY(as_signed(p.seq));
    const int64_t n = STORE_TRY(as_signed(p.ino));
    // Asked before the deletes, because the join needs the intent's row. It holds only when this
    // very intent unlinked the item, the item is released and the intent has a made_ns.
    auto check =
        STORE_TRY(db(state.prepare("SELECT 1 FROM items i JOIN intents t ON t.seq = ?1 WHERE i.ino = ?2 AND "
                                   "i.unlinked_seq = ?1 AND i.released "
                                   "= 1 AND t.made_ns IS NOT NULL")));
    STORE_TRY(db(check.bind_all(s, n)));
    const bool kept = STORE_TRY(db(check.step()));
    check.reset();
    STORE_TRY(run(state, "DELETE FROM overlay WHERE seq = ?1", s));
    STORE_TRY(run(state, "DELETE FROM intents WHERE seq = ?1", s));
    // One inode at a time: SQLite walks an IN list through a temporary table it makes
    // and drops at every call.
    static constexpr std::string_view kForgetNode =
        "UPDATE items SET node_id = NULL WHERE ino = ?2 AND unlinked_seq = ?1";
    // Only an inode unlinked by this intent loses its node. A created or moved inode has no such
    // mark and keeps it, as does one unlinked by another intent.
    STORE_TRY(run(state, kForgetNode, s, n));
    if (p.replaced && *p.replaced != p.ino)
      STORE_TRY(run(state, kForgetNode, s, STORE_TRY(as_signed(*p.replaced))));
    if (kept) {
      STORE_TRY(run(state, "DELETE FROM xattrs WHERE ino = ?1", n));
      // `changes()` reports on the latest statement, so it is read directly after the delete and
      // before the sweep runs others. The inode is noted only if attributes were really removed.
      if (state.changes() > 0) locked->changed_attributes.insert(p.ino);
      STORE_TRY(reclaim_sweep(state, p.ino));
    }
  }
  // Row by row through the key: an update of many rows opens a statement journal (a 64 KiB
  // buffer) at every call.
  std::vector<std::string> workspaces;
  {
    auto select = STORE_TRY(db(state.prepare("SELECT workspace_id FROM repos WHERE repo_id = ?1")));
    STORE_TRY(db(select.bind(1, repo_id)));
    while (STORE_TRY(db(select.step()))) workspaces.emplace_back(select.column_text(0));
  }
  // The caller knows only the repository id, so the row of each workspace that has this repository
  // is raised. MAX keeps a lower `seq` from taking the mark back.
  for (const auto& workspace_id : workspaces)
    STORE_TRY(run(
        state, "UPDATE repos SET settled_seq = MAX(settled_seq, ?3) WHERE workspace_id = ?1 AND repo_id = ?2",
        workspace_id, repo_id, STORE_TRY(as_signed(seq))));
  STORE_TRY(db(transaction.commit()));
  return {};
}

// Settles up to the cached watch cursor and reports only what looks different afterwards. The
// order matters: `touched` first, then the view before, the settling, and the view after. Without
// a cursor nothing is settled. The caller holds the lock and has no transaction open on the state
// database, since `settle_through` begins one.
Result<void> Store::settle_passed(Locked& locked, std::string_view repo_id) {
  auto cursor = STORE_TRY(view::cursor(locked, repo_id));
  if (!cursor) return {};
  const auto after = static_cast<uint64_t>(cursor->after_seq);
  Touched touched;
  STORE_TRY(view::settling(locked, repo_id, after, touched));
  if (touched.names.empty() && touched.inodes.empty()) return {};
  View before = view_now(locked, touched);
  STORE_TRY(settle_through(locked, repo_id, after));
  View now = view_now(locked, touched);
  invalidate(view::changed_view(touched, before, now));
  return {};
}

// Brings the two databases into step, one watch cursor at a time. If the cursor stands at 40 but
// settled_seq is 45, the intents up to 45 are gone from the state while the cache has only reached
// 40, so that repository's cache is dropped. At 45 or above, the accepted intents up to the cursor
// are settled.
Result<void> Store::settle_cached() {
  auto locked = lock();
  struct Row {
    std::string repo;
    int64_t after = 0;
  };
  auto rows = STORE_TRY(collect<Row>(locked->cache_db, "SELECT repo_id, after_seq FROM watch_cursors",
                                     [](const Statement& s) -> DbResult<Row> {
                                       Columns c(s);
                                       // A null repository id becomes an empty row, which the loop
                                       // below skips.
                                       if (c.is_null(0)) return Row{};
                                       return Row{COLUMN(c.text(0)).str(), COLUMN(c.i64(1))};
                                     }));
  for (const Row& row : rows) {
    if (row.repo.empty()) continue;
    auto select = STORE_TRY(
        db(locked->state.prepare("SELECT COALESCE(MAX(settled_seq), 0) FROM repos WHERE repo_id = ?1")));
    STORE_TRY(db(select.bind_all(row.repo)));
    // An aggregate without GROUP BY gives one row even when no repository matches, so only an
    // error matters here. COALESCE turns the missing maximum into 0.
    STORE_TRY(db(select.step()));
    const uint64_t settled = static_cast<uint64_t>(select.column_int64(0));
    select.reset();
    if (static_cast<uint64_t>(row.after) < settled) {
      // The cache lacks what those settled intents did: the watch rebuilds it.
      auto transaction = STORE_TRY(db(Transaction::begin(locked->cache_db)));
      // Entries, directories and cursor go in one transaction: a cursor left without its entries
      // would claim a state the cache no longer holds.
      STORE_TRY(run(locked->cache_db, "DELETE FROM entries WHERE repo_id = ?1", row.repo));
      STORE_TRY(run(locked->cache_db, "DELETE FROM dirs WHERE repo_id = ?1", row.repo));
      STORE_TRY(run(locked->cache_db, "DELETE FROM watch_cursors WHERE repo_id = ?1", row.repo));
      STORE_TRY(db(transaction.commit()));
    } else {
      STORE_TRY(settle_through(locked, row.repo, static_cast<uint64_t>(row.after)));
    }
  }
  return {};
}

}  // namespace ksfs_mount::store

namespace ksfs_mount::store {

// Records the answer in a first transaction and settles what the cursor has passed in a second.
// The answer therefore stays recorded even if the settling fails.
Result<void> Store::settle_intent(const Intent& intent, std::optional<std::string_view> node, bool conflicted,
                                  uint64_t accepted_seq) {
  auto locked = lock();
  {
    auto select =
        STORE_TRY(db(locked->state.prepare("SELECT 1 FROM intents WHERE seq = ?1 AND accepted_seq IS NULL")));
    STORE_TRY(db(select.bind_all(STORE_TRY(as_signed(intent.seq)))));
    // Settled, forgotten or rejected already: a repeated answer changes nothing.
    if (!STORE_TRY(db(select.step()))) return {};
  }
  {
    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    STORE_TRY(view::settle_intent_in(locked->state, intent.seq, intent.ino, node, conflicted, accepted_seq));
    STORE_TRY(db(transaction.commit()));
  }
  const std::string repo = STORE_TRY(view::repo_of(locked, intent.ino));
  // The result is held back rather than returned at once, so a conflicted answer still invalidates
  // everything when the settling failed.
  auto passed = settle_passed(locked, repo);
  if (conflicted) invalidate({Invalidation::all()});
  return passed;
}

// Lets the intent's inode take over a directory node that another inode may already hold. False
// means that the other inode has pending work and nothing was changed; true means adopted now or
// answered earlier.
Result<bool> Store::adopt_directory(const Intent& intent, std::string_view node, uint64_t accepted_seq) {
  // The check, the settle and the op rewrite run under one hold of the lock and in one
  // transaction, so no change can give the other directory pending work in between.
  auto locked = lock();
  auto& state = locked->state;
  const int64_t s = STORE_TRY(as_signed(intent.seq));
  {
    auto select =
        STORE_TRY(db(state.prepare("SELECT 1 FROM intents WHERE seq = ?1 AND accepted_seq IS NULL")));
    STORE_TRY(db(select.bind_all(s)));
    if (!STORE_TRY(db(select.step()))) return true;  // answered already
  }
  const std::string repo = STORE_TRY(view::repo_of(locked, intent.ino));
  auto other = STORE_TRY(locked.ino_of(repo, node));
  // The node may already be bound to this very inode, which is then no rival.
  if (other == intent.ino) other.reset();
  if (other) {
    const int64_t m = STORE_TRY(as_signed(*other));
    // Accepted intents and overlay rows count as work too, in any role: subject, parent, target or
    // replaced. The settling below deletes the other inode's item, and these rows would be left
    // pointing at it.
    auto busy =
        STORE_TRY(db(state.prepare("SELECT 1 FROM intents WHERE ino = ?1 OR parent_ino = ?1 OR to_parent_ino "
                                   "= ?1 OR replaced_ino = ?1 UNION "
                                   "ALL SELECT 1 FROM overlay WHERE ino = ?1 OR parent_ino = ?1 LIMIT 1")));
    STORE_TRY(db(busy.bind_all(m)));
    if (STORE_TRY(db(busy.step()))) return false;
  }
  {
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    STORE_TRY(view::settle_intent_in(state, intent.seq, intent.ino, node, false, accepted_seq));
    // With this op `forget` no longer considers the intent when it looks for an earlier owner of a
    // name.
    STORE_TRY(run(state, "UPDATE intents SET op = 'adopted' WHERE seq = ?1", s));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(settle_passed(locked, repo));
  std::vector<Invalidation> batch{Invalidation::inode(intent.ino, false)};
  if (intent.parent && intent.name) batch.push_back(Invalidation::entry(*intent.parent, *intent.name));
  // The other inode lost its item, so it is invalidated whole, while the adopting inode is not.
  if (other) batch.push_back(Invalidation::inode(*other, true));
  invalidate(std::move(batch));
  return true;
}

// Works in three stages: under the lock it gathers everything that must be undone and where it was
// shown, then undoes it in one transaction, and finally carries out the file moves under a second
// hold. Only a refused create takes other intents with it.
Result<void> Store::reject_intent(const Intent& intent, std::string_view detail) {
  std::vector<PendingMove> moves;
  {
    auto locked = lock();
    auto& state = locked->state;
    struct Later {
      uint64_t seq = 0;
      uint64_t ino = 0;
      std::optional<uint64_t> parent, to_parent, replaced;
      bool create = false;
    };
    std::vector<Later> later;
    {
      // Ascending order lets a single pass below find indirect dependants, because an intent is
      // met after the creates it builds on.
      auto select =
          STORE_TRY(db(state.prepare("SELECT seq, ino, parent_ino, to_parent_ino, replaced_ino, op = "
                                     "'create' FROM intents WHERE seq > ?1 AND "
                                     "accepted_seq IS NULL ORDER BY seq")));
      STORE_TRY(db(select.bind_all(STORE_TRY(as_signed(intent.seq)))));
      while (STORE_TRY(db(select.step()))) {
        Columns c(select);
        later.push_back({STORE_TRY(c.u64(0)), STORE_TRY(c.u64(1)), STORE_TRY(c.opt_u64(2)),
                         STORE_TRY(c.opt_u64(3)), STORE_TRY(c.opt_u64(4)), STORE_TRY(c.flag(5))});
      }
    }
    struct Undone {
      uint64_t seq = 0;
      uint64_t ino = 0;
      std::optional<uint64_t> dir;
      std::string_view detail;
    };
    std::vector<Undone> undone;
    // The directory recorded as the incident's barrier: the target of a move, else the intent's
    // parent, else the parent the view shows now.
    std::optional<uint64_t> own_dir = intent.to_parent ? intent.to_parent : intent.parent;
    if (!own_dir) own_dir = STORE_TRY(view::parent_of(locked, intent.ino));
    undone.push_back({intent.seq, intent.ino, own_dir, detail});
    std::set<uint64_t> created;
    std::vector<Captured> captures;
    if (intent.op == Op::Create) {
      created.insert(intent.ino);
      auto in = [&](std::optional<uint64_t> v) { return v && created.contains(*v); };
      // Say the refused create made directory 10, intent 4 creates inode 11 in it and intent 5
      // moves inode 7 into 11. Intent 4 matches by parent and adds 11 to `created`, so intent 5
      // matches by target. Inode 7 was not created here and is not added, so its own captures are
      // left alone.
      for (const Later& l : later) {
        if (!created.contains(l.ino) && !in(l.parent) && !in(l.to_parent) && !in(l.replaced)) continue;
        undone.push_back(
            {l.seq, l.ino, l.to_parent ? l.to_parent : l.parent, "it depends on a refused create"});
        if (l.create) created.insert(l.ino);
      }
      auto select =
          STORE_TRY(db(state.prepare("SELECT generation, length FROM generations WHERE ino = ?1 AND phase != "
                                     "'reclaimable' ORDER BY generation")));
      for (uint64_t ino : created) {
        STORE_TRY(db(select.bind_all(STORE_TRY(as_signed(ino)))));
        while (STORE_TRY(db(select.step())))
          captures.push_back({ino, STORE_TRY(Columns(select).u64(0)), STORE_TRY(Columns(select).u64(1))});
        // The statement serves every created inode and must be reset before it can be bound again.
        select.reset();
      }
    }
    std::vector<std::optional<uint64_t>> capture_dirs;
    // Read while the overlay still places these inodes; after `forget` a created one may have no
    // parent to find.
    for (const Captured& c : captures) capture_dirs.push_back(STORE_TRY(view::parent_of(locked, c.ino)));
    // Where the mount showed each item, found before the transaction.
    std::map<uint64_t, std::optional<std::string>> paths;
    {
      const auto roots = mount_records();
      auto path = [&](uint64_t ino) -> Result<void> {
        if (!paths.contains(ino)) paths[ino] = STORE_TRY(view::path_of(locked, ino, roots));
        return {};
      };
      for (const Undone& u : undone) STORE_TRY(path(u.ino));
      for (const Captured& c : captures) STORE_TRY(path(c.ino));
    }
    // The views point into strings held by `paths`. Elements of a std::map do not move, so they
    // stay valid through the transaction.
    auto path_of = [&](uint64_t ino) -> std::optional<std::string_view> {
      const auto& p = paths[ino];
      if (!p) return std::nullopt;
      return std::string_view(*p);
    };

    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    for (const Undone& u : undone) {
      STORE_TRY(view::forget(state, u.seq));
      STORE_TRY(view::relink(state, u.seq));
      STORE_TRY(run(
          state,
          "INSERT INTO incidents (kind, ino, detail, barrier_dir, path) VALUES ('rejected_write', ?1, "
          "?2, ?3, ?4)",
          STORE_TRY(as_signed(u.ino)), u.detail, view::signed_opt(u.dir), path_of(u.ino)));
    }
    for (size_t i = 0; i < captures.size(); ++i) {
      auto more =
          STORE_TRY(reject_in(state, captures[i].ino, captures[i].generation, "its create was refused",
                              capture_dirs[i], std::nullopt, path_of(captures[i].ino)));
      // `reject_in` hands back moves instead of finishing them; they wait until the commit has
      // succeeded.
      for (auto& move : more) moves.push_back(std::move(move));
    }
    STORE_TRY(db(transaction.commit()));
  }
  // Reached with the lock released. If this fails, the function returns before any move is
  // finished.
  STORE_TRY(durable());
  if (!moves.empty()) {
    auto locked = lock();
    for (const PendingMove& move : moves)
      STORE_TRY(finish_move(locked, move.incident, move.source, move.recovery_name));
  }
  invalidate({Invalidation::all()});
  return {};
}

// Goes from the last intent to the first, so a name that `forget` hands back to an earlier intent
// of the span is taken away again when that one's turn comes. One transaction covers all of them.
// Unlike `reject_intent` it does not call `relink`, so items keep their unlinked_seq.
Result<void> Store::forget_intents(std::span<const Intent> intents) {
  auto locked = lock();
  auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
  for (auto it = intents.rbegin(); it != intents.rend(); ++it)
    STORE_TRY(view::forget(locked->state, it->seq));
  STORE_TRY(db(transaction.commit()));
  return {};
}

}  // namespace ksfs_mount::store
