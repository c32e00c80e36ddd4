// Local work against cache changes, under the store lock of a cached-tree update or a
// settlement.
#include "store/cache_work.h"

#include <map>
#include <set>

#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

// Whether a capture already holds the bytes of a working copy that started at `admission`.
Result<bool> copies_capture(Reads& reads, uint64_t ino, std::string_view admission) {
  auto newest = STORE_TRY(reads.newest(ino));
  if (!newest) return false;
  // Any newest capture that is not ready counts as holding the bytes, without a look at its
  // admission. Only a ready one is compared, and one with no admission_id gives false.
  if (newest->phase != Phase::ready) return true;
  return newest->admission_id && newest->admission_id->view() == admission;
}

}  // namespace

// Runs on a bare connection, so callers supply the locking. Any intent on the file itself counts,
// accepted or not, while one that merely names it as parent, target parent or replaced file counts
// only until it is accepted. A refused generation also counts, since just ready and reclaimable
// are exempt. A node with no items row gives false.
Result<bool> pending_through_in(Connection& state, std::string_view repo_id, std::string_view node) {
  auto select = STORE_TRY(db(state.prepare(
      "SELECT EXISTS (SELECT 1 FROM items it WHERE it.repo_id = ?1 AND it.node_id = ?2 AND (EXISTS (SELECT 1 "
      "FROM "
      "intents i WHERE i.ino = it.ino) OR EXISTS (SELECT 1 FROM intents i WHERE i.accepted_seq IS NULL AND "
      "(i.parent_ino = it.ino OR i.to_parent_ino = it.ino OR i.replaced_ino = it.ino)) OR EXISTS (SELECT 1 "
      "FROM "
      "dirty d WHERE d.ino = it.ino) OR EXISTS (SELECT 1 FROM generations g WHERE g.ino = it.ino AND g.phase "
      "NOT "
      "IN ('ready', 'reclaimable'))))")));
  STORE_TRY(db(select.bind_all(repo_id, node)));
  // SELECT EXISTS yields exactly one row, so the result of step is checked for errors only.
  STORE_TRY(db(select.step()));
  return select.column_int64(0) != 0;
}

Result<bool> Store::pending_through(std::string_view repo_id, std::string_view node) {
  auto locked = lock();
  return pending_through_in(locked->state, repo_id, node);
}

// Gives the same selection that overtake_refusals compares refusals with.
Result<std::optional<std::string>> Store::cached_admission(uint64_t ino) {
  return read([&](Reading& reads) { return view::selected(reads, ino); });
}

// Returns the inos whose working copy was removed. A copy goes when the cache selects another
// admission than the one it started from; with captured_only, copies_capture must also confirm
// that its bytes are held elsewhere.
Result<std::vector<uint64_t>> Store::drop_superseded_work(Locked& locked, std::string_view repo_id,
                                                          std::span<const std::string> nodes,
                                                          bool captured_only) {
  std::vector<uint64_t> dropped;
  for (const std::string& node : nodes) {
    auto ino = STORE_TRY(locked.ino_of(repo_id, node));
    // A dirty copy has writes that no capture has taken yet, so it is never dropped here.
    if (!ino || locked->dirty.contains(*ino)) continue;
    const Path path = work(*ino);
    if (!STORE_TRY(disk_->len(path))) continue;
    auto own = STORE_TRY(db(locked->state.prepare("SELECT admission_id FROM items WHERE ino = ?1")));
    STORE_TRY(db(own.bind_all(STORE_TRY(as_signed(*ino)))));
    if (!STORE_TRY(db(own.step()))) return fail(Error(Error::Kind::NotFound));
    // Copied out before the reset, which ends the life of SQLite's column text.
    const std::string started = STORE_TRY(Columns(own).text(0)).str();
    own.reset();
    if (captured_only && !STORE_TRY(copies_capture(locked, *ino, started))) continue;
    auto cached = STORE_TRY(
        db(locked.cache().prepare("SELECT admission_id FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
    STORE_TRY(db(cached.bind_all(repo_id, node)));
    // Stays empty when the cache has no entry or a null admission, which then counts as a
    // different selection from any non-empty start.
    std::string selects;
    if (STORE_TRY(db(cached.step())) && !cached.column_is_null(0))
      selects = std::string(cached.column_text(0));
    cached.reset();
    // A copy started at A stays while the cache selects A and goes once it selects B.
    if (selects == started) continue;
    // Removing a file cannot be rolled back, so in deferred mode durable() must succeed before the
    // first removal; later ones in this call rely on it.
    if (dropped.empty() && deferred()) STORE_TRY(durable());
    // The removal sits between work_changed and work_gone, the order capture_unlocked keeps around
    // its rename. If it fails, work_gone is not reached and the inos dropped so far are not
    // returned.
    work_changed(*ino);
    STORE_TRY(disk_->remove(path));
    work_gone(*ino);
    dropped.push_back(*ino);
  }
  return dropped;
}

Result<std::vector<uint64_t>> Store::kept_gone(Locked& locked, std::string_view repo_id,
                                               std::span<const kest::ksfs::v1::NodeChange> changes) {
  std::vector<uint64_t> out;
  bool removes = false;
  // A change without an after state is a removal. Looking for one first spares the query for
  // batches that only add or modify.
  for (const auto& change : changes) removes = removes || !change.has_after();
  if (!removes) return out;
  auto refused = STORE_TRY(collect<uint64_t>(locked->state,
                                             "SELECT DISTINCT ino FROM generations WHERE phase = 'refused'",
                                             [](const Statement& s) { return Columns(s).u64(0); }));
  const std::set<uint64_t> set(refused.begin(), refused.end());
  for (const auto& change : changes) {
    if (change.has_after()) continue;
    auto ino = STORE_TRY(locked.ino_of(repo_id, change.node_id()));
    if (!ino || !set.contains(*ino)) continue;
    // A missing item row still counts as kept; only a set unlinked_seq leaves the file out.
    auto item = STORE_TRY(locked.item(*ino));
    // A file this mount removed itself is not kept.
    if (!item || !item->unlinked_seq) out.push_back(*ino);
  }
  return out;
}

// Works across calls: one call records in shown what the view selects, and a later call
// acknowledges the incident once the selection has moved on. With shown at A, a selection of B
// acknowledges it unless B is this file's own admission.
Result<void> Store::overtake_refusals(Locked& locked, std::string_view repo_id, uint64_t seq,
                                      std::span<const std::string> nodes) {
  auto open =
      STORE_TRY(collect<uint64_t>(locked->state,
                                  "SELECT i.ino FROM incidents i WHERE i.kind = 'rejected_write' AND NOT "
                                  "i.acknowledged AND i.ino IS NOT NULL "
                                  "AND i.generation IS NOT NULL AND (i.recovery_name IS NOT NULL OR EXISTS "
                                  "(SELECT 1 FROM generations g WHERE "
                                  "g.ino = i.ino AND g.generation = i.generation AND g.phase = 'refused'))",
                                  [](const Statement& s) { return Columns(s).u64(0); }));
  if (open.empty()) return {};
  const std::set<uint64_t> refused(open.begin(), open.end());
  for (const std::string& node : nodes) {
    auto ino = STORE_TRY(locked.ino_of(repo_id, node));
    if (!ino || !refused.contains(*ino)) continue;
    auto selects = STORE_TRY(view::selected(locked, *ino));
    // Stays null without an item. The SQL compares with IS NOT, which treats null as a value, so a
    // selection that vanished also differs from a recorded one.
    std::optional<std::string> own;
    if (auto item = STORE_TRY(locked.item(*ino))) own = item->admission_id.str();
    const int64_t i = STORE_TRY(as_signed(*ino));
    // Another client published a newer version: the refusal is overtaken, unless this
    // mount published something newer than what the cache reflects.
    auto acknowledge = STORE_TRY(db(locked->state.prepare(
        "UPDATE incidents SET acknowledged = 1 WHERE ino = ?1 AND kind = 'rejected_write' AND NOT "
        "acknowledged AND "
        "recovery_name IS NOT NULL AND shown IS NOT NULL AND shown IS NOT ?2 AND ?2 IS NOT ?3 AND NOT EXISTS "
        "(SELECT "
        "1 FROM generations g WHERE g.ino = ?1 AND g.phase = 'ready' AND g.repo_seq > ?4)")));
    // With seq 10, a ready generation at repo_seq 12 blocks the acknowledgement; one at 10 does
    // not.
    STORE_TRY(db(acknowledge.bind_all(i, selects, own, STORE_TRY(as_signed(seq)))));
    STORE_TRY(db(acknowledge.run()));
    auto shown =
        STORE_TRY(db(locked->state.prepare("UPDATE incidents SET shown = ?2 WHERE ino = ?1 AND kind = "
                                           "'rejected_write' AND NOT acknowledged AND shown IS "
                                           "NULL")));
    // A null selection leaves shown null, so the next call tries again to record a starting point.
    STORE_TRY(db(shown.bind_all(i, selects)));
    STORE_TRY(db(shown.run()));
  }
  return {};
}

}  // namespace ksfs_mount::store
