// The mass-delete guard's answers: Delete releases a hold's deletes, Restore undoes
// them on this computer (in place, or under a free "(restored)" name), and the steps
// the write-back brings published nodes back with through the service's Recover.
#include "store/delete_guard/answers.h"

#include <algorithm>
#include <set>

#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/namespace/intents.h"
#include "store/namespace/view.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace delete_guard {
namespace {

using kest::sqlite::Transaction;

// Like the run of database.h, but with the store's Result in place of DbResult. The count of
// changed rows tells a caller whether its condition matched.
template <class... Args>
Result<int64_t> run(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = STORE_TRY(db(connection.prepare(sql)));
  STORE_TRY(db(statement.bind_all(args...)));
  STORE_TRY(db(statement.run()));
  return connection.changes();
}

// Takes a single step, so it learns whether there is a row without reading the rest.
template <class... Args>
Result<bool> exists(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = STORE_TRY(db(connection.prepare(sql)));
  STORE_TRY(db(statement.bind_all(args...)));
  return STORE_TRY(db(statement.step()));
}

}  // namespace

// Takes the nodes of the items unlinked at this sequence out of whichever hold lists them, so that
// they are no longer asked back from the service.
Result<void> unapplied(Connection& state, uint64_t seq) {
  const int64_t changed = STORE_TRY(
      run(state,
          "DELETE FROM delete_hold_nodes WHERE node_id IN (SELECT node_id FROM items WHERE unlinked_seq = ?1 AND "
          "node_id IS NOT NULL)",
          STORE_TRY(as_signed(seq))));
  // Only a hold in state 'restoring' ends for want of nodes; one still 'held' waits for its answer
  // even with none left. When no node was removed, no hold can have become empty here.
  if (changed > 0)
    STORE_TRY(run(state,
                  "DELETE FROM delete_holds WHERE state = 'restoring' AND NOT EXISTS (SELECT 1 FROM "
                  "delete_hold_nodes n WHERE n.hold_id = delete_holds.id)"));
  return {};
}

// Looks at what used a name after the given sequence. None means that something there blocks an
// in-place restore; a list, which may be empty, means the name can be taken back once the listed
// inodes are forgotten.
Result<std::optional<std::vector<uint64_t>>> unpublished_since(Connection& state, uint64_t folder,
                                                               std::string_view fold, uint64_t seq) {
  using Answer = std::optional<std::vector<uint64_t>>;
  const int64_t dir = STORE_TRY(as_signed(folder));
  const int64_t after = STORE_TRY(as_signed(seq));
  // A set, because a file created and deleted under the name appears in several intents but needs
  // checking once.
  std::set<uint64_t> inodes;
  {
    // A move counts at both ends: under its old name in the folder it left and under its new name
    // in the folder it entered. The comparison is strict, so the delete being restored does not
    // count itself.
    auto select = STORE_TRY(db(state.prepare(
        "SELECT ino, name FROM intents WHERE seq > ?2 AND parent_ino = ?1 AND op IN ('create', 'delete', "
        "'move') AND name IS NOT NULL UNION SELECT ino, to_name FROM intents WHERE seq > ?2 AND to_parent_ino = "
        "?1 AND op = 'move' AND to_name IS NOT NULL")));
    STORE_TRY(db(select.bind_all(dir, after)));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      // Names are matched by their comparison key, computed here, so a differently spelled name
      // with the same key counts as a use too.
      if (ksfs_format::name::comparison_key(STORE_TRY(c.text(1)).str()) == fold) inodes.insert(STORE_TRY(c.u64(0)));
    }
  }
  std::vector<uint64_t> out;
  for (uint64_t ino : inodes) {
    const int64_t i = STORE_TRY(as_signed(ino));
    // An unsent file, unlinked again, with nothing of it on its way to the service.
    if (!STORE_TRY(exists(state,
                          "SELECT 1 FROM items WHERE ino = ?1 AND kind = 1 AND node_id IS NULL AND unlinked_seq IS "
                          "NOT NULL",
                          i)))
      return Answer();
    if (STORE_TRY(exists(state,
                         "SELECT 1 FROM intents WHERE ino = ?1 AND (batch IS NOT NULL OR accepted_seq IS NOT NULL "
                         "OR replaced_ino IS NOT NULL)",
                         i)))
      return Answer();
    if (STORE_TRY(exists(state,
                         "SELECT 1 FROM generations WHERE ino = ?1 AND phase NOT IN ('local_ready', 'hashed', "
                         "'reclaimable')",
                         i)))
      return Answer();
    out.push_back(ino);
  }
  return Answer(std::move(out));
}

Result<void> restore_incident(Connection& state, std::string_view detail) {
  STORE_TRY(run(state,
                "INSERT INTO incidents (kind, detail, reported_file, reported_dir, reported_mount) VALUES "
                "('restore_refused', ?1, 1, 1, 1)",
                detail));
  return {};
}

// Finds the last use of a name before a sequence: with uses at 4, 9 and 12, asking for 12 gives
// the one at 9, and asking for 4 gives none. A folder's intents are read at the first question
// about it and kept, so later changes to the table do not reach the answers.
Result<std::optional<Earlier::Element>> Earlier::before(Connection& state, uint64_t folder, std::string_view fold,
                                                        uint64_t seq) {
  auto found = folders_.find(folder);
  if (found == folders_.end()) {
    auto& keys = folders_[folder];
    const int64_t dir = STORE_TRY(as_signed(folder));
    // IS NOT also matches rows whose hold_id is NULL, which a plain <> would drop; this hold's own
    // deletes are left out because they are being undone. UNION folds a move within one folder,
    // found by both halves, into one row. The order by sequence is what the binary search below
    // relies on.
    auto select = STORE_TRY(db(state.prepare(
        "SELECT seq, ino, op, parent_ino, name, to_parent_ino, to_name FROM intents WHERE parent_ino = ?1 AND op "
        "IN ('create', 'delete', 'move') AND hold_id IS NOT ?2 UNION SELECT seq, ino, op, parent_ino, name, "
        "to_parent_ino, to_name FROM intents WHERE to_parent_ino = ?1 AND op = 'move' ORDER BY seq")));
    STORE_TRY(db(select.bind_all(dir, hold_)));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      const uint64_t s = STORE_TRY(c.u64(0));
      const uint64_t ino = STORE_TRY(c.u64(1));
      const bool create = STORE_TRY(c.text(2)).str() == "create";
      const auto parent = STORE_TRY(c.opt_u64(3));
      const auto name = STORE_TRY(c.opt_text(4));
      const auto to_parent = STORE_TRY(c.opt_u64(5));
      const auto to_name = STORE_TRY(c.opt_text(6));
      // A create shows its inode under the name, while a delete or the old end of a move hides it.
      // A rename that keeps the key adds both ends to one list under one sequence; the new end is
      // added last, so it is the one found.
      if (parent == folder && name)
        keys[ksfs_format::name::comparison_key(name->str())].push_back(Element{name->str(), s, create, ino});
      if (to_parent == folder && to_name)
        keys[ksfs_format::name::comparison_key(to_name->str())].push_back(Element{to_name->str(), s, true, ino});
    }
    found = folders_.find(folder);
  }
  const auto key = found->second.find(fold);
  if (key == found->second.end()) return std::optional<Element>();
  const auto& list = key->second;
  // Finds the first use at or after the sequence; the element before it, if there is one, is the
  // answer.
  auto at = std::lower_bound(list.begin(), list.end(), seq,
                             [](const Element& e, uint64_t s) { return e.seq < s; });
  if (at == list.begin()) return std::optional<Element>();
  return std::optional(*std::prev(at));
}

}  // namespace delete_guard

namespace {

using kest::sqlite::Transaction;
using delete_guard::run;

// One held delete and the plan for undoing it. After planning, either in_place is set or new_name
// is filled, and the writing step relies on that.
struct HeldDelete {
  uint64_t seq = 0;
  uint64_t ino = 0;
  uint64_t folder = 0;
  std::string name;
  std::string fold;
  bool in_place = false;
  std::string new_name;  // when moved to a free name
};

// None means that there is no such hold.
Result<std::optional<std::string>> hold_state(Connection& state, int64_t hold) {
  auto select = STORE_TRY(db(state.prepare("SELECT state FROM delete_holds WHERE id = ?1")));
  STORE_TRY(db(select.bind_all(hold)));
  if (!STORE_TRY(db(select.step()))) return std::optional<std::string>();
  return std::optional(STORE_TRY(Columns(select).text(0)).str());
}

// A hold lives on while it still has nodes to bring back from the service.
Result<void> end_if_empty(Connection& state, int64_t hold) {
  STORE_TRY(run(state,
                "DELETE FROM delete_holds WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM delete_hold_nodes WHERE "
                "hold_id = ?1)",
                hold));
  return {};
}

}  // namespace

// Answers a hold once. Delete frees its intents to go on as ordinary deletes. Restore first plans
// where each item returns, in place or under a free name, and then writes the whole plan in one
// transaction. The store's lock is held throughout, so what the plan read still holds when it is
// written.
Result<bool> Store::decide(int64_t hold, bool restore) {
  auto locked = lock();
  auto& state = locked->state;
  const auto current = STORE_TRY(hold_state(state, hold));
  // An unknown hold, or one already answered, gives false and changes nothing, so a repeated
  // answer does no harm.
  if (!current || *current != "held") return false;
  {
    // Taken while the store's lock is held and released before any write.
    std::lock_guard guard(guard_mutex_);
    guarding_.held_up.clear();
  }
  if (!restore) {
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    // The delete intents stay; only their tie to the hold goes, together with the hold's own rows.
    STORE_TRY(run(state, "UPDATE intents SET hold_id = NULL WHERE hold_id = ?1", hold));
    STORE_TRY(run(state, "DELETE FROM delete_hold_nodes WHERE hold_id = ?1", hold));
    STORE_TRY(run(state, "DELETE FROM delete_holds WHERE id = ?1", hold));
    STORE_TRY(db(transaction.commit()));
    STORE_TRY(durable());
    return true;
  }

  // Planning: every read before the one writing transaction.
  std::vector<HeldDelete> held;
  {
    // An intent already accepted or put in a batch can no longer be undone by editing the local
    // tables, so it is left out. The order by sequence lets the oldest delete choose its free name
    // first.
    auto select = STORE_TRY(db(state.prepare(
        "SELECT seq, ino, parent_ino, name FROM intents WHERE hold_id = ?1 AND accepted_seq IS NULL AND batch IS "
        "NULL ORDER BY seq")));
    STORE_TRY(db(select.bind_all(hold)));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      HeldDelete d;
      d.seq = STORE_TRY(c.u64(0));
      d.ino = STORE_TRY(c.u64(1));
      d.folder = STORE_TRY(c.u64(2));
      d.name = STORE_TRY(c.text(3)).str();
      d.fold = ksfs_format::name::comparison_key(d.name);
      held.push_back(std::move(d));
    }
  }
  // claimed holds the folder and key pairs already given to a restored item, and forget the unsent
  // inodes whose traces must go to free a name.
  std::set<std::pair<uint64_t, std::string>> claimed;
  std::set<uint64_t> forget;
  std::set<uint64_t> moving_folders;
  for (HeldDelete& d : held) {
    std::optional<uint64_t> overlay_seq;
    {
      auto select = STORE_TRY(db(state.prepare("SELECT seq FROM overlay WHERE parent_ino = ?1 AND fold = ?2")));
      STORE_TRY(db(select.bind_all(STORE_TRY(as_signed(d.folder)), d.fold)));
      if (STORE_TRY(db(select.step()))) overlay_seq = STORE_TRY(Columns(select).u64(0));
    }
    // The overlay's row for the name is still this delete's own, so nothing newer has taken the
    // name.
    if (overlay_seq == d.seq) {
      d.in_place = true;
    } else if (!STORE_TRY(view::shown_name(locked, d.folder, d.fold))) {
      // Nothing is shown under the name, but something newer than the delete touched it. An empty
      // list is also a yes here, as only none blocks the restore in place.
      if (auto gone = STORE_TRY(delete_guard::unpublished_since(state, d.folder, d.fold, d.seq))) {
        d.in_place = true;
        forget.insert(gone->begin(), gone->end());
      }
    }
    if (d.in_place)
      claimed.emplace(d.folder, d.fold);
    else
      moving_folders.insert(d.folder);
  }
  // Per folder of a moved delete: the newest sequence of any intent that uses each key.
  std::map<uint64_t, std::map<std::string, uint64_t>> used;
  for (uint64_t folder : moving_folders) {
    // This loop and the search below come after every in-place key is claimed, so a moved item
    // cannot take a name that another item is returning to.
    auto& keys = used[folder];
    auto select = STORE_TRY(db(state.prepare(
        "SELECT seq, name FROM intents WHERE parent_ino = ?1 AND op IN ('create', 'delete', 'move') UNION ALL "
        "SELECT seq, to_name FROM intents WHERE to_parent_ino = ?1 AND op = 'move'")));
    STORE_TRY(db(select.bind_all(STORE_TRY(as_signed(folder)))));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      const uint64_t s = STORE_TRY(c.u64(0));
      const auto name = STORE_TRY(c.opt_text(1));
      if (!name) continue;
      // A new key starts at 0 and only the maximum is kept, so the duplicates that UNION ALL lets
      // through do not matter.
      uint64_t& newest = keys[ksfs_format::name::comparison_key(name->str())];
      newest = std::max(newest, s);
    }
  }
  for (HeldDelete& d : held) {
    if (d.in_place) continue;
    const auto& keys = used[d.folder];
    // Tries numbered names from 1 up until one is unclaimed, unused since the delete and not shown
    // in the folder. A name that cannot be formed ends the call while nothing has been written
    // yet.
    for (uint64_t n = 1;; ++n) {
      auto candidate = ksfs_format::name::restored(d.name, n);
      if (!candidate) return fail(Error::invalid_name(std::string(ksfs_format::name::text(candidate.error()))));
      std::string fold = ksfs_format::name::comparison_key(*candidate);
      if (claimed.contains({d.folder, fold})) continue;
      // The move keeps the delete's sequence, so a newer use of its target would come after it.
      // For a delete at 12, a key last used at 15 is passed over, while one last used at 9 is
      // still open.
      if (auto it = keys.find(fold); it != keys.end() && it->second >= d.seq) continue;
      if (STORE_TRY(view::shown_name(locked, d.folder, fold))) continue;
      claimed.emplace(d.folder, fold);
      d.new_name = std::move(*candidate);
      break;
    }
  }

  // Writing, in one transaction.
  std::vector<Invalidation> batch;
  {
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    for (uint64_t ino : forget) {
      const int64_t i = STORE_TRY(as_signed(ino));
      // The overlay rows go first, since they are found through the intents that the next
      // statement deletes.
      STORE_TRY(run(state, "DELETE FROM overlay WHERE seq IN (SELECT seq FROM intents WHERE ino = ?1)", i));
      STORE_TRY(run(state, "DELETE FROM intents WHERE ino = ?1", i));
      // Other intents may still name the forgotten inode as the one they replaced; that reference
      // must not outlive it.
      STORE_TRY(run(state, "UPDATE intents SET replaced_ino = NULL, shown = NULL WHERE replaced_ino = ?1", i));
      STORE_TRY(run(state,
                    "UPDATE generations SET phase = 'reclaimable' WHERE ino = ?1 AND phase IN ('local_ready', "
                    "'hashed')",
                    i));
    }
    // Made only after the forgotten intents are deleted, so that its lists cannot bring one of
    // them back into the overlay. One instance serves all the deletes, which reads each folder
    // once.
    delete_guard::Earlier earlier(hold);
    for (const HeldDelete& d : held) {
      const int64_t s = STORE_TRY(as_signed(d.seq));
      const int64_t dir = STORE_TRY(as_signed(d.folder));
      // The item is linked again only if this very delete unlinked it; one unlinked at another
      // sequence stays as it is.
      STORE_TRY(run(state, "UPDATE items SET unlinked_seq = NULL, released = 0 WHERE ino = ?1 AND unlinked_seq = ?2",
                    STORE_TRY(as_signed(d.ino)), s));
      if (!d.in_place) {
        // The delete is rewritten in its own row as a move within its folder, from the old name to
        // the free one. Clearing hold_id lets it go on like any other intent.
        STORE_TRY(run(state,
                      "UPDATE intents SET op = 'move', to_parent_ino = parent_ino, to_name = ?2, shown = NULL, "
                      "settle_ns = NULL, hold_id = NULL WHERE seq = ?1",
                      s, d.new_name));
        // Only the new name gets a row here; whatever the overlay says of the old name stays.
        STORE_TRY(view::overlay(state, d.folder, ksfs_format::name::comparison_key(d.new_name), d.new_name, d.ino,
                                d.seq));
        batch.push_back(Invalidation::entry(d.folder, d.new_name));
      } else {
        // Matched by sequence as well, so a row that belongs to another intent is left alone.
        STORE_TRY(run(state, "DELETE FROM overlay WHERE parent_ino = ?1 AND fold = ?2 AND seq = ?3", dir, d.fold, s));
        STORE_TRY(run(state, "DELETE FROM intents WHERE seq = ?1", s));
        // With the delete gone, the name falls back to its last earlier unsettled use. If a move
        // brought the file in at 9 and the delete was at 12, the overlay shows that inode again
        // with sequence 9. If the earlier use hid the name, the row shows no inode; if there was
        // none, no row is added.
        if (auto before = STORE_TRY(earlier.before(state, d.folder, d.fold, d.seq))) {
          std::optional<uint64_t> shows;
          if (before->shows) shows = before->ino;
          STORE_TRY(view::overlay(state, d.folder, d.fold, before->name, shows, before->seq));
        }
        batch.push_back(Invalidation::entry(d.folder, d.name));
      }
      // The item itself changed too, as it is no longer unlinked.
      batch.push_back(Invalidation::inode(d.ino));
    }
    // The state must change before the check for emptiness: a hold without nodes ends right here,
    // and one with nodes is picked up by restoring().
    STORE_TRY(run(state, "UPDATE delete_holds SET state = 'restoring', files = 0, bytes = 0 WHERE id = ?1", hold));
    STORE_TRY(end_if_empty(state, hold));
    STORE_TRY(db(transaction.commit()));
  }
  // Sent only after the commit, so that nothing is invalidated for a change that failed to be
  // written.
  invalidate(std::move(batch));
  STORE_TRY(durable());
  return true;
}

// Lists the holds whose nodes are still to come back from the service, each with the request saved
// for it by recovering().
Result<std::vector<Restoring>> Store::restoring() {
  auto locked = lock();
  auto& state = locked->state;
  std::vector<Restoring> out;
  {
    auto select = STORE_TRY(db(state.prepare(
        "SELECT id, workspace_id, repo_id, branch_id, recover_scope, recover_request FROM delete_holds WHERE state "
        "= 'restoring' ORDER BY id")));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      Restoring r;
      r.id = STORE_TRY(c.i64(0));
      r.repository = Repository{STORE_TRY(c.text(1)).str(), STORE_TRY(c.text(2)).str(), STORE_TRY(c.text(3)).str()};
      const auto scope = STORE_TRY(c.opt_text(4));
      const auto request = STORE_TRY(c.opt_text(5));
      // Scope and request count only as a pair; with either one missing, the hold reads as having
      // no request.
      if (scope && request) r.request = std::make_pair(scope->str(), request->str());
      out.push_back(std::move(r));
    }
  }
  // The nodes are read in a second pass, one query for each hold, sorted so that the same set
  // gives the same list every time.
  for (Restoring& r : out) {
    auto select = STORE_TRY(db(state.prepare("SELECT node_id FROM delete_hold_nodes WHERE hold_id = ?1 ORDER BY node_id")));
    STORE_TRY(db(select.bind_all(r.id)));
    while (STORE_TRY(db(select.step()))) r.nodes.push_back(STORE_TRY(Columns(select).text(0)).str());
  }
  return out;
}

// Saves the request beside the hold, so that restoring() hands it out again, after a restart too.
// Passing none clears both columns. The lock is released before durable() is called.
Result<void> Store::recovering(int64_t hold, std::optional<std::pair<std::string, std::string>> request) {
  {
    auto locked = lock();
    std::optional<std::string> scope, id;
    if (request) {
      scope = request->first;
      id = request->second;
    }
    STORE_TRY(run(locked->state, "UPDATE delete_holds SET recover_scope = ?2, recover_request = ?3 WHERE id = ?1",
                  hold, scope, id));
  }
  return durable();
}

// Takes the nodes that are dealt with off the hold. The hold ends with its last node; otherwise it
// stays in 'restoring' with its request cleared, so the remaining nodes go under a new one.
Result<void> Store::recovered(int64_t hold, std::span<const std::string> nodes, std::optional<std::string_view> detail) {
  {
    auto locked = lock();
    auto& state = locked->state;
    // For a hold already gone, not even the detail is recorded.
    if (!STORE_TRY(hold_state(state, hold))) return {};
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    // Written in the same transaction as the nodes' removal, so neither is kept without the other.
    if (detail) STORE_TRY(delete_guard::restore_incident(state, *detail));
    for (const std::string& node : nodes)
      STORE_TRY(run(state, "DELETE FROM delete_hold_nodes WHERE hold_id = ?1 AND node_id = ?2", hold, node));
    STORE_TRY(run(state, "UPDATE delete_holds SET recover_scope = NULL, recover_request = NULL WHERE id = ?1", hold));
    STORE_TRY(end_if_empty(state, hold));
    STORE_TRY(db(transaction.commit()));
  }
  return durable();
}

// Gives up on the whole hold: one incident reports how many nodes were left and why, and the hold
// goes with all of them, so restoring() does not list it again.
Result<void> Store::recovery_refused(int64_t hold, std::string_view reason) {
  {
    auto locked = lock();
    auto& state = locked->state;
    // An answer for a hold that is gone already changes nothing.
    if (!STORE_TRY(hold_state(state, hold))) return {};
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    // Counted before the nodes are deleted below; with three left, the incident begins "3 deleted
    // item(s) could not come back".
    int64_t count = 0;
    {
      auto select = STORE_TRY(db(state.prepare("SELECT COUNT(*) FROM delete_hold_nodes WHERE hold_id = ?1")));
      STORE_TRY(db(select.bind_all(hold)));
      if (STORE_TRY(db(select.step()))) count = STORE_TRY(Columns(select).i64(0));
    }
    STORE_TRY(delete_guard::restore_incident(
        state, std::to_string(count) + " deleted item(s) could not come back: " + std::string(reason)));
    STORE_TRY(run(state, "DELETE FROM delete_hold_nodes WHERE hold_id = ?1", hold));
    STORE_TRY(run(state, "DELETE FROM delete_holds WHERE id = ?1", hold));
    STORE_TRY(db(transaction.commit()));
  }
  return durable();
}

}  // namespace ksfs_mount::store
