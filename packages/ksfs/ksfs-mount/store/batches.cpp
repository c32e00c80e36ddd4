// Upload batches: BeginUploads and ApplyEdits requests frozen in state.db before their
// first send, the answers that release their members, the unfreezing that gives them
// up, the parts sent of each upload, the retry scopes and the unsent summary.
#include "store/batches.h"

#include <sqlite3.h>
#include <set>

#include "store/columns.h"
#include "store/kept.h"
#include "store/namespace/intents.h"
#include "store/namespace/settle.h"
#include "store/store.h"

namespace ksfs_mount::store {

using kest::sqlite::Transaction;

namespace {

// Must run inside the caller's transaction, so that a rollback takes the row away together with
// the members' marks. The row number is read before any other insert on this connection can change
// it, and serves as the batch's id.
Result<int64_t> new_batch(Connection& state, std::string_view scope, std::string_view request_id,
                          std::span<const uint8_t> body) {
  STORE_TRY(run(state, "INSERT INTO batches (scope, request_id, body) VALUES (?1, ?2, ?3)", scope, request_id,
                body));
  return state.last_insert_rowid();
}

}  // namespace

// Freezes all members or none. The result is empty when a member no longer qualifies, which is an
// expected outcome and not an error; the caller then has no batch to send.
Result<std::optional<int64_t>> Store::freeze_begin(std::span<const std::pair<uint64_t, uint64_t>> members,
                                                   std::string_view scope, std::string_view request_id,
                                                   std::span<const uint8_t> body) {
  int64_t id = 0;
  {
    auto locked = lock();
    auto& state = locked->state;
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    id = STORE_TRY(new_batch(state, scope, request_id, body));
    for (const auto& [ino, generation] : members) {
      // A generation qualifies only while it is 'hashed' and in no batch, so two batches cannot
      // both claim it. No changed row means that it has moved on since the caller picked it.
      const int64_t changed =
          STORE_TRY(run(state,
                        "UPDATE generations SET phase = 'beginning', batch = ?3, scope = ?4 WHERE "
                        "ino = ?1 AND generation = ?2 AND batch IS NULL AND phase = 'hashed'",
                        STORE_TRY(as_signed(ino)), STORE_TRY(as_signed(generation)), id, scope));
      if (changed == 0) return std::optional<int64_t>();  // dropped uncommitted
    }
    STORE_TRY(db(transaction.commit()));
  }
  // Runs after the lock's scope has closed. The id is returned only once this succeeds, so a
  // request is not sent on the strength of a freeze that might be lost; on failure the committed
  // rows stay.
  STORE_TRY(durable());
  return std::optional(id);
}

// Freezes generations and intents together for one ApplyEdits request, again all or none. Unlike
// freeze_begin it leaves the phase of a generation as it is and marks only its batch and scope.
Result<std::optional<int64_t>> Store::freeze_batch(std::span<const Member> members, const PlannedOps& ops,
                                                   std::string_view scope, std::string_view request_id,
                                                   std::span<const uint8_t> body) {
  int64_t id = 0;
  {
    auto locked = lock_behind();
    auto& state = locked->state;
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    id = STORE_TRY(new_batch(state, scope, request_id, body));
    // The phases are written out as equalities: SQLite tests a list of three or more through
    // a temporary table it makes and drops at every call.
    for (const Member& member : members) {
      int64_t changed = 0;
      if (const auto* g = std::get_if<Member::Generation>(&member.value)) {
        changed = STORE_TRY(
            run(state,
                "UPDATE generations SET batch = ?3, scope = ?4 WHERE ino = ?1 AND generation = ?2 AND "
                "batch IS NULL AND (phase = 'local_ready' OR phase = 'hashed' OR phase = 'stored')",
                STORE_TRY(as_signed(g->ino)), STORE_TRY(as_signed(g->generation)), id, scope));
      } else {
        const uint64_t seq = std::get<Member::IntentSeq>(member.value).seq;
        // The planned op is compared with the stored one, so an intent that changed after planning
        // is not frozen under a body that describes its old form. A seq absent from `ops` leaves
        // this empty, and as SQL NULL it equals no op.
        std::optional<std::string_view> op;
        if (auto it = ops.find(seq); it != ops.end()) op = op_text(it->second);
        // An intent under a hold that is still 'held' must not go out. The NULL test stands on its
        // own because NULL NOT IN (...) is not true in SQL, which would shut out intents without
        // any hold once the list has a row.
        changed =
            STORE_TRY(run(state,
                          "UPDATE intents SET batch = ?2 WHERE seq = ?1 AND op = ?3 AND (hold_id IS NULL OR "
                          "hold_id NOT IN (SELECT id FROM delete_holds WHERE state = 'held'))",
                          STORE_TRY(as_signed(seq)), id, op));
      }
      // Leaving here drops the transaction uncommitted, and with it the batch row and the members
      // marked so far.
      if (changed == 0) return std::optional<int64_t>();
    }
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(durable());
  return std::optional(id);
}

Result<std::optional<FrozenBatch>> Store::batch(int64_t id) {
  auto locked = lock_behind();
  auto select =
      STORE_TRY(db(locked->state.prepare("SELECT scope, request_id, body FROM batches WHERE id = ?1")));
  STORE_TRY(db(select.bind_all(id)));
  // No row means that the id is unknown or its batch is gone, and gives an empty result instead of
  // an error.
  if (!STORE_TRY(db(select.step()))) return std::optional<FrozenBatch>();
  Columns c(select);
  FrozenBatch batch{id, STORE_TRY(c.text(0)).str(), STORE_TRY(c.text(1)).str(), {}};
  const Bytes body = STORE_TRY(c.bytes(2));
  const auto view = body.view();
  batch.body.assign(view.begin(), view.end());
  return std::optional(std::move(batch));
}

// Records the answer to a BeginUploads batch in one transaction: the uploads it names become
// 'begun' with their admission, and then the batch itself is released.
Result<void> Store::begun(int64_t id, std::span<const BegunUpload> uploads) {
  auto locked = lock();
  auto& state = locked->state;
  auto transaction = STORE_TRY(db(Transaction::begin(state)));
  for (const BegunUpload& upload : uploads) {
    const int64_t ino = STORE_TRY(as_signed(upload.ino));
    const int64_t generation = STORE_TRY(as_signed(upload.generation));
    // The update matches a generation only while it still waits in this very batch. The row count
    // is not checked, so one that has left the batch keeps its phase and does not fail the others.
    STORE_TRY(run(
        state,
        "UPDATE generations SET phase = 'begun', admission_id = ?4, session_epoch = ?5, batch = NULL WHERE "
        "ino = ?1 AND generation = ?2 AND batch = ?3 AND phase = 'beginning'",
        ino, generation, id, upload.admission_id, STORE_TRY(as_signed(upload.session_epoch))));
    // Part rows belong to one admission. Rows left from an earlier one would make admitted_parts()
    // and unsent() count parts that the new upload has not received.
    STORE_TRY(run(state, "DELETE FROM parts WHERE ino = ?1 AND generation = ?2", ino, generation));
  }
  // The members updated above no longer carry this batch id, so they keep their new phase; only
  // those that the answer did not release are still tied to it.
  STORE_TRY(view::unfreeze_in(state, id));
  STORE_TRY(db(transaction.commit()));
  return {};
}

Result<void> Store::unfreeze_batch(int64_t id, bool solo) {
  auto locked = lock();
  auto& state = locked->state;
  auto transaction = STORE_TRY(db(Transaction::begin(state)));
  // The rows are found by their batch id, so they have to be marked before unfreeze_in gives the
  // batch up.
  if (solo) {
    STORE_TRY(run(state, "UPDATE intents SET solo = 1 WHERE batch = ?1", id));
    STORE_TRY(run(state, "UPDATE generations SET solo = 1 WHERE batch = ?1", id));
  }
  STORE_TRY(view::unfreeze_in(state, id));
  STORE_TRY(db(transaction.commit()));
  return {};
}

// Takes an upload back to the point before BeginUploads: 'hashed' and without a batch is what
// freeze_begin asks for, so the generation can join a new batch. Scope, admission and part rows go
// too, as they describe the upload being given up. A generation in another phase than 'begun' or
// 'stored' keeps its phase and scope.
Result<void> Store::begin_again(uint64_t ino, uint64_t generation) {
  auto locked = lock();
  auto& state = locked->state;
  const int64_t i = STORE_TRY(as_signed(ino));
  const int64_t g = STORE_TRY(as_signed(generation));
  auto transaction = STORE_TRY(db(Transaction::begin(state)));
  STORE_TRY(unfreeze_member(state, ino, generation));
  STORE_TRY(
      run(state,
          "UPDATE generations SET phase = 'hashed', scope = NULL, admission_id = NULL, session_epoch = NULL "
          "WHERE ino = ?1 AND generation = ?2 AND phase IN ('begun', 'stored')",
          i, g));
  STORE_TRY(run(state, "DELETE FROM parts WHERE ino = ?1 AND generation = ?2", i, g));
  STORE_TRY(db(transaction.commit()));
  return {};
}

// The milder form of begin_again: the admission and the scope stay, and only the parts named in
// `lost` are forgotten. With parts 0 to 3 recorded and 2 lost, admitted_parts() then gives 0, 1
// and 3. A generation that is already 'begun' keeps its phase but still loses those rows.
Result<void> Store::reopen(uint64_t ino, uint64_t generation, std::span<const uint32_t> lost) {
  auto locked = lock();
  auto& state = locked->state;
  const int64_t i = STORE_TRY(as_signed(ino));
  const int64_t g = STORE_TRY(as_signed(generation));
  auto transaction = STORE_TRY(db(Transaction::begin(state)));
  STORE_TRY(unfreeze_member(state, ino, generation));
  STORE_TRY(run(
      state, "UPDATE generations SET phase = 'begun' WHERE ino = ?1 AND generation = ?2 AND phase = 'stored'",
      i, g));
  for (uint32_t idx : lost)
    STORE_TRY(run(state, "DELETE FROM parts WHERE ino = ?1 AND generation = ?2 AND idx = ?3", i, g,
                  static_cast<int64_t>(idx)));
  STORE_TRY(db(transaction.commit()));
  return {};
}

Result<std::set<uint32_t>> Store::admitted_parts(uint64_t ino, uint64_t generation) {
  auto locked = lock();
  auto select =
      STORE_TRY(db(locked->state.prepare("SELECT idx FROM parts WHERE ino = ?1 AND generation = ?2")));
  STORE_TRY(db(select.bind_all(STORE_TRY(as_signed(ino)), STORE_TRY(as_signed(generation)))));
  std::set<uint32_t> out;
  while (STORE_TRY(db(select.step()))) {
    const uint64_t idx = STORE_TRY(Columns(select).u64(0));
    // Checked before the cast, because 2^32 would wrap to 0 and make part 0 look sent.
    if (idx > UINT32_MAX) return fail(DbError(SQLITE_MISMATCH, "column idx: part index out of range"));
    out.insert(static_cast<uint32_t>(idx));
  }
  return out;
}

Result<std::vector<Outstanding>> Store::outstanding() {
  auto snapshot = STORE_TRY(this->snapshot());
  std::vector<Outstanding> out;
  for (const auto& [key, rowid] : snapshot->unready) {
    const GenerationRow* row = snapshot->generations.find(rowid);
    // Refused generations will not be uploaded, so they are no outstanding work; unsent() counts
    // them as kept files instead.
    if (!row || row->phase == Phase::refused) continue;
    // These defaults stand when the snapshot has no item for the inode: no unlink and not
    // released.
    Outstanding o{*row, std::nullopt, false};
    if (const Item* item = snapshot->items.find(row->ino)) {
      o.unlinked_seq = item->unlinked_seq;
      o.released = item->released;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Combines three sources read one after the other: the snapshot, the part and incident rows, and
// the recovery folder on disk. They can differ by whatever happened in between, so the last loop
// allows for files that move meanwhile.
Result<Unsent> Store::unsent() {
  auto snapshot = STORE_TRY(this->snapshot());
  std::vector<const GenerationRow*> unpublished;
  uint64_t refused = 0, refused_bytes = 0;
  for (const auto& [key, rowid] : snapshot->unready) {
    const GenerationRow* row = snapshot->generations.find(rowid);
    if (!row) continue;
    // A refused generation counts as kept, a reclaimable one as neither kept nor unsent, and every
    // other phase as an unpublished change.
    if (row->phase == Phase::refused) {
      ++refused;
      refused_bytes += row->length;
    } else if (row->phase != Phase::reclaimable) {
      unpublished.push_back(row);
    }
  }
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> parts;
  // Refused bytes recorded for recovery whose file has not moved there yet (the move
  // follows the record's commit, or waits for the file's last close): their source and
  // their name in the recovery folder.
  std::vector<std::pair<std::string, std::string>> moving;
  {
    // The lock covers just the two queries; the disk is read after it is released.
    auto locked = lock();
    auto select = STORE_TRY(
        db(locked->state.prepare("SELECT ino, generation, COUNT(*) FROM parts GROUP BY ino, generation")));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      parts[{STORE_TRY(c.u64(0)), STORE_TRY(c.u64(1))}] = STORE_TRY(c.u64(2));
    }
    auto moves = STORE_TRY(db(locked->state.prepare(
        "SELECT source, recovery_name FROM incidents WHERE NOT moved AND source IS NOT NULL AND recovery_name IS "
        "NOT NULL")));
    while (STORE_TRY(db(moves.step()))) {
      Columns c(moves);
      moving.emplace_back(STORE_TRY(c.text(0)).str(), STORE_TRY(c.text(1)).str());
    }
  }
  Unsent out;
  out.changes = STORE_TRY(view::intents_in(*snapshot, snapshot->intents)).size() +
                STORE_TRY(view::intents_in(*snapshot, snapshot->held)).size() + unpublished.size();
  // A generation without part rows has no entry in `parts` and counts with its full length.
  for (const GenerationRow* row : unpublished) {
    uint64_t sent = 0;
    if (auto it = parts.find({row->ino, row->generation}); it != parts.end()) sent = it->second;
    // Every sent part counts for a whole part; more parts than the length needs cover it.
    const uint64_t covered = sent > row->length / kPartBytes ? row->length : sent * kPartBytes;
    // For a length of two and a half parts, one sent part leaves one and a half and two leave a
    // half. Three exceed the whole-part count of 2, so the full length is covered and the
    // subtraction cannot go below zero.
    out.unsent_bytes += row->length - covered;
  }
  out.kept_files = refused;
  out.kept_bytes = refused_bytes;
  const Path recovery = state_dir_ / "recovery";
  auto names = disk_->list(recovery);
  if (!names) {
    // A recovery folder that does not exist counts as empty; any other listing error fails the
    // whole summary.
    if (names.error().kind() != IoError::Kind::NotFound) return fail(names.error());
  }
  std::set<std::string> listed;
  if (names) {
    for (const std::string& name : *names) {
      ++out.kept_files;
      // A file without a length still counts as a file but adds no bytes.
      if (auto length = STORE_TRY(disk_->len(recovery / name))) out.kept_bytes += *length;
      listed.insert(name);
    }
  }
  // A move that finished since the rows were read is listed already.
  for (const auto& [source, name] : moving) {
    if (listed.contains(name)) continue;
    // The source is tried before the destination because the move goes that way: a file that
    // leaves the source just before this look is then found under its recovery name. In the
    // opposite order it could slip between the two looks.
    auto length = STORE_TRY(disk_->len(state_dir_ / source));
    if (!length) length = STORE_TRY(disk_->len(recovery / name));
    if (!length) continue;  // its bytes are gone: the move forgets it
    ++out.kept_files;
    out.kept_bytes += *length;
  }
  return out;
}

// Returns the scope together with its expiry and does not compare the expiry with the clock, so an
// expired scope comes back too and the caller must check.
Result<std::optional<std::pair<std::string, int64_t>>> Store::scope(std::string_view workspace_id,
                                                                    std::string_view repo_id) {
  auto locked = lock_behind();
  auto select =
      STORE_TRY(db(locked->state.prepare("SELECT retry_scope, scope_expires_ns FROM repos WHERE workspace_id "
                                         "= ?1 AND repo_id = ?2 AND retry_scope IS "
                                         "NOT NULL")));
  STORE_TRY(db(select.bind_all(workspace_id, repo_id)));
  if (!STORE_TRY(db(select.step()))) return std::optional<std::pair<std::string, int64_t>>();
  Columns c(select);
  return std::optional(std::make_pair(STORE_TRY(c.text(0)).str(), STORE_TRY(c.i64(1))));
}

// Inserts the repository's row or, when there is one, replaces just the scope and its expiry; its
// other columns stay as they are.
Result<void> Store::set_scope(std::string_view workspace_id, std::string_view repo_id, std::string_view scope,
                              int64_t expires_ns) {
  auto locked = lock_behind();
  STORE_TRY(run(
      locked->state,
      "INSERT INTO repos (workspace_id, repo_id, retry_scope, scope_expires_ns) VALUES (?1, ?2, ?3, ?4) ON "
      "CONFLICT (workspace_id, repo_id) DO UPDATE SET retry_scope = excluded.retry_scope, scope_expires_ns "
      "= excluded.scope_expires_ns",
      workspace_id, repo_id, scope, expires_ns));
  return {};
}

// Clears the scope but keeps the row. scope() skips rows whose retry_scope is NULL, so the expiry
// left behind is not read, and set_scope() overwrites both. An unknown repository matches no row
// and is no error.
Result<void> Store::forget_scope(std::string_view workspace_id, std::string_view repo_id) {
  auto locked = lock();
  STORE_TRY(run(locked->state, "UPDATE repos SET retry_scope = NULL WHERE workspace_id = ?1 AND repo_id = ?2",
                workspace_id, repo_id));
  return {};
}

}  // namespace ksfs_mount::store
