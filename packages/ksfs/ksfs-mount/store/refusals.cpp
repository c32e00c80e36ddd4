// Refusals, incidents and kept files: incidents that move bytes into recovery/, the
// kept-file list and its dismissal, the refused saves and their texts, the barriers.
#include "store/refusals.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <limits>

#include "store/columns.h"
#include "store/kept.h"
#include "store/namespace/view.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

using kest::sqlite::Transaction;

// Accepts a decimal number only in the spelling std::to_string gives it: "0" and "41" pass, while
// "", "01", "+1" and anything longer than 20 characters don't. One number therefore has one
// spelling, and no slash or dot can get through.
bool digits(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The last component of a source the store writes ("work/<ino>", "spool/<ino>.<g>");
// none for any other text.
std::optional<std::string_view> source_name(std::string_view source) {
  // "work/12" gives "12". "work/01", "work/1.base" and "work/../../outside" give none, because
  // everything after the prefix has to be one number. The view returned points into `source` and
  // lives no longer than it does.
  if (source.starts_with("work/")) {
    const auto name = source.substr(5);
    if (digits(name)) return name;
    return std::nullopt;
  }
  if (source.starts_with("spool/")) {
    const auto name = source.substr(6);
    // The split is at the first dot, so "spool/41.1" gives "41.1", "spool/1" has no generation and
    // fails, and "spool/1.2.3" fails because "2.3" is not a number.
    const auto dot = name.find('.');
    if (dot != std::string_view::npos && digits(name.substr(0, dot)) && digits(name.substr(dot + 1)))
      return name;
  }
  return std::nullopt;
}

// A name of one component inside recovery/.
bool plain_name(std::string_view name) {
  // Names read from incident rows are joined to the recovery/ path, to be measured or removed. A
  // row holding "../state.db" would otherwise reach a file beside recovery/, so both callers test
  // the name before they join it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Indexed by the numeric value of IncidentKind, so the order must match the enum's. The size is
// fixed too: with a text missing, the last entry would be an empty view, and parse_incident_kind
// would then take "" for a kind.
constexpr std::array<std::string_view, 7> kIncidentTexts{
    "unreferenced_capture", "unsaved_writes",  "missing_spool",  "damaged_spool",
    "rejected_write",       "conflicted_edit", "restore_refused",
};

}  // namespace

const std::array<std::string_view, 7>& incident_texts() { return kIncidentTexts; }

// No bounds check: `kind` must be a declared enumerator. UnsavedWrites, for example, has the value
// 1 and gives "unsaved_writes".
std::string_view incident_text(IncidentKind kind) { return kIncidentTexts[static_cast<size_t>(kind)]; }

std::optional<IncidentKind> parse_incident_kind(std::string_view text) {
  for (size_t i = 0; i < kIncidentTexts.size(); ++i)
    if (kIncidentTexts[i] == text) return static_cast<IncidentKind>(i);
  return std::nullopt;
}

// Builds one sentence for the reason and one for where the bytes are now. `newer_waits` counts
// only when `kept` is true, since nothing can wait behind bytes that are no longer the file's
// local version.
std::string Refusal::display() const {
  std::string_view reason = "Kest refused it";
  // The first match wins, so a detail holding both the size text and "not found" is reported as
  // too large. These two are looked for anywhere in the detail, because other words may come
  // before them; the changed-elsewhere text has to be at the start.
  if (detail.find("limit exceeded: file size") != std::string::npos)
    reason = "it's larger than Kest accepts";
  else if (detail.find("not found") != std::string::npos)
    reason = "it was removed elsewhere";
  else if (detail.starts_with("another client changed"))
    reason = "it was changed elsewhere first";
  std::string text = name + " wasn't uploaded: " + std::string(reason) + ".";
  if (!kept)
    text += " The version you saved isn't on Kest.";
  else if (!newer_waits)
    text += " It's kept only on this computer until you change or remove it.";
  else
    text +=
        " It's kept only on this computer until you change or remove it, and a newer version from elsewhere "
        "waits until then.";
  return text;
}

Result<std::vector<Kept>> kept_rows(Connection& state, uint64_t limit) {
  // SQLite integers are signed, and a negative LIMIT means no limit at all. A plain cast would
  // turn the largest uint64_t into -1, so larger limits are clamped to the largest int64_t. A
  // limit of 0 gives no rows.
  const int64_t bound = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
  auto select = STORE_TRY(
      db(state.prepare("SELECT id, kind, recovery_name, path, kept_ns, detail FROM incidents WHERE "
                       "recovery_name IS NOT NULL AND moved = 1 AND kept_ns IS NOT NULL ORDER BY kept_ns, id "
                       "LIMIT ?1")));
  STORE_TRY(db(select.bind_all(bound)));
  std::vector<Kept> rows;
  while (STORE_TRY(db(select.step()))) {
    Columns c(select);
    Kept row;
    row.id = STORE_TRY(c.i64(0));
    const auto kind = parse_incident_kind(STORE_TRY(c.text(1)).str());
    // One unknown kind fails the whole list instead of being skipped, so a row the store can't
    // interpret is not passed over silently. The error names column 1, the place of `kind` in the
    // SELECT.
    if (!kind) return fail(c.mismatch(1, "incident kind"));
    row.kind = *kind;
    row.recovery_name = STORE_TRY(c.text(2)).str();
    if (auto path = STORE_TRY(c.opt_text(3))) row.path = path->str();
    row.kept_ns = STORE_TRY(c.i64(4));
    if (auto detail = STORE_TRY(c.opt_text(5))) row.detail = detail->str();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Both values must match the row, so a dismissal made from an old listing finds nothing if the
// time differs. A dismissed row finds nothing either, because forget_kept sets its recovery_name
// to NULL.
Result<std::optional<std::string>> kept_name(Connection& state, int64_t id, int64_t kept_ns) {
  auto select = STORE_TRY(db(state.prepare(
      "SELECT recovery_name FROM incidents WHERE id = ?1 AND kept_ns = ?2 AND recovery_name IS NOT NULL AND "
      "moved = 1")));
  STORE_TRY(db(select.bind_all(id, kept_ns)));
  if (!STORE_TRY(db(select.step()))) return std::optional<std::string>();
  return std::optional(STORE_TRY(Columns(select).text(0)).str());
}

// Records the move before making it. The row is committed with moved = 0, the source and the
// target name, then made durable, and only then does finish_move touch the bytes. If the move
// fails, the row still says what to move and where, so finish_move can be run again from it. The
// source's shape is checked first, so a wrong one leaves no row.
Result<void> Store::to_recovery(Locked& locked, std::string_view source, bool unsaved,
                                std::optional<uint64_t> ino) {
  const auto last = source_name(source);
  if (!last) return fail(IoError::other("not a pending-work file: " + std::string(source)));
  std::optional<int64_t> i;
  if (ino) i = STORE_TRY(as_signed(*ino));
  auto& state = locked->state;
  std::string recovery_name;
  int64_t id = 0;
  {
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    STORE_TRY(run(state, "INSERT INTO incidents (kind, ino, source, moved) VALUES (?1, ?2, ?3, 0)",
                  incident_text(unsaved ? IncidentKind::UnsavedWrites : IncidentKind::UnreferencedCapture), i,
                  source));
    // The recovery name contains the row's own id, which exists only after the INSERT; hence the
    // second statement, in the same transaction so that no row is committed without its name.
    // Incident 1 for "work/7" is named "1-7", and incident 2 for "spool/42.1" is named "2-42.1".
    // The id has to be read before any other INSERT on this connection.
    id = state.last_insert_rowid();
    recovery_name = std::to_string(id) + "-" + std::string(*last);
    STORE_TRY(run(state, "UPDATE incidents SET recovery_name = ?1 WHERE id = ?2", recovery_name, id));
    STORE_TRY(db(transaction.commit()));
  }
  // The row must be on disk before the bytes leave their place; otherwise a crash could leave a
  // file in recovery/ that no incident explains.
  STORE_TRY(durable());
  return finish_move(locked, id, source, recovery_name);
}

// Keeps the unsaved working copy of a file under recovery/ and stops treating the file as dirty,
// all under one hold of the lock.
Result<void> Store::set_aside(uint64_t ino) {
  auto locked = lock();
  STORE_TRY(to_recovery(locked, "work/" + std::to_string(ino), true, ino));
  // Reached only when the move succeeded. After a failure the dirty row and its entry in memory
  // both stay, so the file still counts as having unsaved writes. The row goes first and the
  // memory entry second, so a failed DELETE leaves the two in agreement.
  STORE_TRY(run(locked->state, "DELETE FROM dirty WHERE ino = ?1", STORE_TRY(as_signed(ino))));
  locked->dirty.erase(ino);
  return {};
}

// Clears the names of kept files the caller has already removed from `recovery_dir`. All the ids
// change in one transaction; with no ids there is neither a sync nor a transaction.
Result<void> Store::forget_kept(Locked& locked, const Path& recovery_dir, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  // The removals must be on disk before the rows lose their names. In the other order a crash
  // could bring a file back with no row left to list or dismiss it.
  STORE_TRY(disk_->sync_dir(recovery_dir));
  auto& state = locked->state;
  auto transaction = STORE_TRY(db(Transaction::begin(state)));
  for (int64_t id : ids)
    STORE_TRY(run(state, "UPDATE incidents SET recovery_name = NULL, acknowledged = 1 WHERE id = ?1", id));
  STORE_TRY(db(transaction.commit()));
  return {};
}

// Counts rows and never looks at the disk, so the number can be higher than the length of
// kept_files, which leaves out rows whose file is gone. A move not yet finished has no kept_ns and
// isn't counted.
Result<int64_t> Store::kept_count() {
  auto locked = lock();
  return STORE_TRY(query_int(locked->state,
                             "SELECT count(*) FROM incidents WHERE recovery_name IS NOT NULL AND kept_ns IS NOT "
                             "NULL"))
      .value_or(0);
}

// The limit applies to the rows, before any are left out for a bad name or an absent file. A
// result shorter than `limit` therefore doesn't prove that there are no further rows.
Result<std::vector<KeptFile>> Store::kept_files(uint64_t limit) {
  auto locked = lock();
  auto rows = STORE_TRY(kept_rows(locked->state, limit));
  std::vector<KeptFile> out;
  for (auto& row : rows) {
    if (!plain_name(row.recovery_name)) {
      std::fprintf(stderr, "incident %lld names no file of recovery/\n", static_cast<long long>(row.id));
      continue;
    }
    // No length means the file isn't there, and the row is passed over. A length that can't be
    // read is an error and fails the whole list, so a disk fault isn't mistaken for an absent
    // file.
    const auto length = STORE_TRY(disk_->len(state_dir_ / "recovery" / row.recovery_name));
    if (!length) continue;
    out.push_back(KeptFile{std::move(row.path), std::move(row.detail), row.id, *length, row.kept_ns, row.kind});
  }
  return out;
}

// True means that the file is gone and its row forgotten. False covers an id and time that match
// nothing, a name that isn't plain and a removal that failed; database errors and a failed
// directory sync come back as errors.
Result<bool> Store::dismiss_kept(int64_t id, int64_t kept_ns) {
  auto locked = lock();
  const auto name = STORE_TRY(kept_name(locked->state, id, kept_ns));
  if (!name) return false;
  if (!plain_name(*name)) {
    std::fprintf(stderr, "incident %lld names no file of recovery/\n", static_cast<long long>(id));
    return false;
  }
  const Path recovery = state_dir_ / "recovery";
  // A file already absent counts as removed. If an earlier call removed it but failed in
  // forget_kept, the next call can still clear the row. After any other failure the row keeps its
  // name, so the dismissal can be tried again.
  if (auto removed = disk_->remove(recovery / *name); !removed && !removed.error().not_found()) {
    std::fprintf(stderr, "recovery/%s could not be removed: %s\n", name->c_str(),
                 Error(removed.error()).display().c_str());
    return false;
  }
  const int64_t ids[] = {id};
  STORE_TRY(forget_kept(locked, recovery, ids));
  return true;
}

namespace {

// Makes an optional inode bindable, with none becoming NULL. The cast has no range check, so the
// value must fit in int64_t; the callers pass a parent found by view::parent_of.
std::optional<int64_t> signed_opt(std::optional<uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// The view borrows the string inside `text`, so the optional passed in must outlive every use of
// the result.
std::optional<std::string_view> text_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// Refuses a generation in place: its bytes stay in the spool as the file's local version, where
// reject would move them to recovery/. The older refused generation is retired before this one
// gets its phase; in the reverse order the same UPDATE would retire this one too.
Result<void> Store::refuse(uint64_t ino, uint64_t generation, std::string_view detail) {
  const int64_t i = STORE_TRY(as_signed(ino));
  const int64_t g = STORE_TRY(as_signed(generation));
  {
    auto locked = lock();
    // The parent and the path are stored in the incident as they are now, so what the row says
    // doesn't depend on where the file is later.
    const auto barrier = STORE_TRY(view::parent_of(locked, ino));
    const auto path = STORE_TRY(view::path_of(locked, ino, mount_records()));
    auto& state = locked->state;
    // A refusal of a generation that is gone, or refused already, is a late or repeated
    // answer: it records nothing, so no barrier fails for it.
    {
      auto phase = STORE_TRY(db(state.prepare("SELECT phase FROM generations WHERE ino = ?1 AND generation = ?2")));
      STORE_TRY(db(phase.bind_all(i, g)));
      if (!STORE_TRY(db(phase.step())) || STORE_TRY(Columns(phase).text(0)).str() == "refused") return {};
    }
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    STORE_TRY(unfreeze_member(state, ino, generation));
    // An older refused generation gives way: a file keeps one refused generation.
    STORE_TRY(run(state, "UPDATE generations SET phase = 'reclaimable' WHERE ino = ?1 AND phase = 'refused'", i));
    // Bytes a watched folder keeps itself, or of a file unlinked and released whose
    // removal no guard keeps back, are not kept.
    STORE_TRY(run(state,
                  "UPDATE generations SET phase = CASE WHEN external OR EXISTS (SELECT 1 FROM items WHERE ino = ?1 "
                  "AND released AND NOT EXISTS (SELECT 1 FROM intents i WHERE i.seq = items.unlinked_seq AND "
                  "(i.settle_ns IS NOT NULL OR i.hold_id IS NOT NULL))) THEN 'reclaimable' ELSE 'refused' END, "
                  "batch = NULL, scope = NULL, admission_id = NULL, session_epoch = NULL, announced_seq = NULL "
                  "WHERE ino = ?1 AND generation = ?2",
                  i, g));
    STORE_TRY(run(state, "DELETE FROM parts WHERE ino = ?1 AND generation = ?2", i, g));
    // Inserted even when the bytes were not kept and the generation became reclaimable: the save
    // still failed, so the barriers must still report it. refusals() leaves such a row out, as it
    // has neither a refused generation nor a recovery name.
    STORE_TRY(run(state,
                  "INSERT INTO incidents (kind, ino, generation, detail, barrier_dir, path) VALUES (?1, ?2, ?3, ?4, "
                  "?5, ?6)",
                  incident_text(IncidentKind::RejectedWrite), i, g, detail, signed_opt(barrier), path));
    STORE_TRY(db(transaction.commit()));
  }
  // The lock is already released here, so other calls need not wait for the disk. Success is
  // returned only once the rows are durable.
  return durable();
}

// Works in three steps: reject_in changes the rows and returns the moves they call for, the rows
// are made durable with no lock held, and the moves are finished under a second lock. A move that
// fails leaves its row behind with the source and target, as in to_recovery.
Result<void> Store::reject(uint64_t ino, uint64_t generation, std::string_view detail) {
  std::vector<PendingMove> moves;
  {
    auto locked = lock();
    const auto barrier = STORE_TRY(view::parent_of(locked, ino));
    const auto path = STORE_TRY(view::path_of(locked, ino, mount_records()));
    const auto shown = STORE_TRY(view::selected(locked, ino));
    auto& state = locked->state;
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    moves = STORE_TRY(reject_in(state, ino, generation, detail, barrier, text_view(shown), text_view(path)));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(durable());
  {
    auto locked = lock();
    for (const auto& move : moves) STORE_TRY(finish_move(locked, move.incident, move.source, move.recovery_name));
  }
  // Comes after the moves and outside the lock.
  invalidate({Invalidation::inode(ino)});
  return {};
}

// Moves the refused bytes of several files to recovery/, in the same three steps as reject. One
// transaction covers all the inodes, so either every file's rows change or none do.
Result<void> Store::recover_kept(std::span<const uint64_t> inodes) {
  if (inodes.empty()) return {};
  std::vector<std::vector<PendingMove>> moves;
  {
    auto locked = lock();
    auto& state = locked->state;
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    for (uint64_t ino : inodes) moves.push_back(STORE_TRY(store::recover_kept_in(state, ino, kUnbounded)));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(durable());
  {
    auto locked = lock();
    // moves[k] was filled from inodes[k], so the two are walked by one index. The bytes of a file
    // that is still open stay where they are until its last close; the durable row already holds
    // their recovery name.
    for (size_t k = 0; k < inodes.size(); ++k)
      STORE_TRY(finish_moves_unless_open(locked, inodes[k], std::move(moves[k])));
  }
  std::vector<Invalidation> batch;
  for (uint64_t ino : inodes) batch.push_back(Invalidation::inode(ino));
  invalidate(std::move(batch));
  return {};
}

// Hands the refused bytes of files in repositories outside `served` to recover_kept. An empty set
// therefore hands over every refused file.
Result<void> Store::release_kept(const std::set<std::string>& served) {
  // Collected first and acted on after the block, because recover_kept takes the lock itself.
  std::vector<uint64_t> outside;
  {
    auto locked = lock();
    auto select = STORE_TRY(db(locked->state.prepare(
        "SELECT DISTINCT g.ino, it.repo_id FROM generations g JOIN items it ON it.ino = g.ino WHERE g.phase != "
        "'ready' AND g.phase = 'refused'")));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      const uint64_t ino = STORE_TRY(c.u64(0));
      if (!served.contains(STORE_TRY(c.text(1)).str())) outside.push_back(ino);
    }
  }
  return recover_kept(outside);
}

// Files without a node_id are left out, since the result pairs each inode with one. DISTINCT keeps
// a file from appearing once per matching generation.
Result<std::vector<std::pair<uint64_t, std::string>>> Store::kept_nodes(std::string_view repo_id) {
  auto locked = lock();
  // CROSS JOIN: from the unpublished generations, not from every item of the repository.
  auto select = STORE_TRY(db(locked->state.prepare(
      "SELECT DISTINCT g.ino, it.node_id FROM generations g CROSS JOIN items it ON it.ino = g.ino WHERE g.phase != "
      "'ready' AND g.phase = 'refused' AND it.repo_id = ?1 AND it.node_id IS NOT NULL")));
  STORE_TRY(db(select.bind_all(repo_id)));
  std::vector<std::pair<uint64_t, std::string>> out;
  while (STORE_TRY(db(select.step()))) {
    Columns c(select);
    out.emplace_back(STORE_TRY(c.u64(0)), STORE_TRY(c.text(1)).str());
  }
  return out;
}

// Gives a generation up and reclaims its spool file. With a `kind` it also leaves an incident, and
// the INSERT must come before the UPDATE: its EXISTS asks for a phase other than 'reclaimable',
// which the UPDATE sets. A second call for the same generation adds nothing. The detail is NULL
// unless the generation had an admission_id and had gone past 'begun' and 'stored'.
Result<void> Store::drop_capture(uint64_t ino, uint64_t generation, std::optional<IncidentKind> kind) {
  const int64_t i = STORE_TRY(as_signed(ino));
  const int64_t g = STORE_TRY(as_signed(generation));
  {
    auto locked = lock();
    std::optional<uint64_t> barrier;
    if (kind) barrier = STORE_TRY(view::parent_of(locked, ino));
    auto& state = locked->state;
    auto transaction = STORE_TRY(db(Transaction::begin(state)));
    // One incident per generation, only while the generation is not reclaimable.
    if (kind)
      STORE_TRY(run(state,
                    "INSERT INTO incidents (kind, ino, generation, barrier_dir, detail) SELECT ?1, ?2, ?3, ?4, "
                    "(SELECT 'the service still expects its upload' FROM generations WHERE ino = ?2 AND "
                    "generation = ?3 AND admission_id IS NOT NULL AND phase NOT IN ('begun', 'stored')) WHERE "
                    "EXISTS (SELECT 1 FROM generations WHERE ino = ?2 AND generation = ?3 AND phase != "
                    "'reclaimable') AND NOT EXISTS (SELECT 1 FROM incidents WHERE ino = ?2 AND generation = ?3)",
                    incident_text(*kind), i, g, signed_opt(barrier)));
    STORE_TRY(unfreeze_member(state, ino, generation));
    STORE_TRY(run(state, "UPDATE generations SET phase = 'reclaimable' WHERE ino = ?1 AND generation = ?2", i, g));
    STORE_TRY(run(state, "DELETE FROM parts WHERE ino = ?1 AND generation = ?2", i, g));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(durable());
  // The spool file goes only after the change of phase is durable, so a crash can't leave a live
  // generation whose bytes were already reclaimed.
  auto locked = lock();
  return finish_reclaim(locked, Captured{ino, generation, 0});
}

// Answers whether a sync must fail, and uses the answer up: one UPDATE marks every matching
// incident as reported and the count of changed rows decides. Two refusals waiting on one file
// thus fail one fsync, not two. Each scope has its own flag, so one incident can still fail a file
// fsync, a directory fsync and a syncfs once each.
Result<bool> Store::take_barrier(Barrier scope, std::optional<uint64_t> value) {
  // One fixed statement per scope; the value is always bound.
  static constexpr std::string_view kStatements[] = {
      "UPDATE incidents SET reported_file = 1 WHERE kind IN (?1, ?3, ?4, ?5) AND reported_file = 0 AND ino = ?2",
      "UPDATE incidents SET reported_dir = 1 WHERE kind IN (?1, ?3, ?4, ?5) AND reported_dir = 0 AND "
      "barrier_dir = ?2",
      "UPDATE incidents SET reported_mount = 1 WHERE kind IN (?1, ?3, ?4, ?5) AND reported_mount = 0 AND ?2 IS "
      "NULL",
  };
  std::optional<int64_t> bound;
  // A value given with Mount is ignored so that ?2 stays NULL, which that statement requires. The
  // other scopes need a value and answer false without one, before taking the lock.
  if (scope != Barrier::Mount && value) bound = STORE_TRY(as_signed(*value));
  if (scope != Barrier::Mount && !bound) return false;
  auto locked = lock();
  const int64_t changed = STORE_TRY(run(locked->state, kStatements[static_cast<size_t>(scope)],
                                        incident_text(IncidentKind::RejectedWrite), bound,
                                        incident_text(IncidentKind::ConflictedEdit),
                                        incident_text(IncidentKind::MissingSpool),
                                        incident_text(IncidentKind::DamagedSpool)));
  return changed > 0;
}

// Asks barrier_due first and takes the lock only if something may be due. That answer is only a
// hint: another sync may take the incident in between, and then take_barrier returns false.
Result<bool> Store::take_barrier_now(Barrier scope, std::optional<uint64_t> value) {
  std::optional<int64_t> bound;
  if (scope != Barrier::Mount && value) bound = STORE_TRY(as_signed(*value));
  if (scope != Barrier::Mount && !bound) return false;
  // Most barriers find nothing: then a sync need not wait for the lock behind the write-back.
  if (!barrier_due(scope, bound)) return false;
  return take_barrier(scope, value);
}

// Looks for unreported incidents through a read-only connection of its own, so it doesn't need the
// store's lock. Whenever it can't tell, because opening, preparing, binding or stepping failed, it
// says true, and take_barrier then decides. The statements follow the order of Barrier and must
// select the same rows as those of take_barrier.
bool Store::barrier_due(Barrier scope, std::optional<int64_t> bound) {
  static constexpr std::string_view kChecks[] = {
      "SELECT EXISTS (SELECT 1 FROM incidents WHERE kind IN (?1, ?3, ?4, ?5) AND reported_file = 0 AND ino = ?2)",
      "SELECT EXISTS (SELECT 1 FROM incidents WHERE kind IN (?1, ?3, ?4, ?5) AND reported_dir = 0 AND "
      "barrier_dir = ?2)",
      "SELECT EXISTS (SELECT 1 FROM incidents WHERE kind IN (?1, ?3, ?4, ?5) AND reported_mount = 0 AND ?2 IS "
      "NULL)",
  };
  // Covers both the opening of the connection and its use, since concurrent syncs share it. A
  // failed open stores nothing, so the next call tries again.
  std::lock_guard guard(barrier_mutex_);
  if (!barrier_reader_) {
    auto opened = open_database(state_dir_ / "state.db", kest::sqlite::OpenMode::read_only);
    if (!opened) return true;
    barrier_reader_ = std::move(*opened);
  }
  // Each check is its own read transaction, ended by the statement's reset: it sees every
  // commit made before it began.
  auto check = db(barrier_reader_->prepare(kChecks[static_cast<size_t>(scope)]));
  if (!check || !db(check->bind_all(incident_text(IncidentKind::RejectedWrite), bound,
                                     incident_text(IncidentKind::ConflictedEdit),
                                     incident_text(IncidentKind::MissingSpool),
                                     incident_text(IncidentKind::DamagedSpool))))
    return true;
  auto row = db(check->step());
  // The column has to be read before the reset, after which the statement no longer has a current
  // row.
  const bool due = !row || !*row || check->column_int64(0) != 0;
  check->reset();
  return due;
}

// Gives at most one refusal per file, the newest. The rows are copied out first so that the lock
// is free before the view and the snapshot are asked about each file.
Result<std::vector<Refusal>> Store::refusals() {
  struct Row {
    int64_t id;
    uint64_t ino;
    std::string detail;
    bool kept;
  };
  std::vector<Row> rows;
  {
    auto locked = lock();
    auto select = STORE_TRY(db(locked->state.prepare(
        "SELECT i.id, i.ino, i.detail, i.recovery_name IS NULL FROM incidents i WHERE i.kind = 'rejected_write' "
        "AND NOT i.acknowledged AND i.ino IS NOT NULL AND i.generation IS NOT NULL AND (i.recovery_name IS NOT "
        "NULL OR EXISTS (SELECT 1 FROM generations g WHERE g.ino = i.ino AND g.generation = i.generation AND "
        "g.phase = 'refused'))")));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      // `kept` is true when recovery_name is NULL. The WHERE clause lets such a row through only
      // while its generation is still refused, so the bytes are still in place.
      Row row{STORE_TRY(c.i64(0)), STORE_TRY(c.u64(1)), {}, STORE_TRY(c.flag(3))};
      if (auto detail = STORE_TRY(c.opt_text(2))) row.detail = detail->str();
      rows.push_back(std::move(row));
    }
  }
  // Highest id first, so the loop meets the newest refusal of each file before the older ones.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id > b.id; });
  std::set<uint64_t> seen;
  std::vector<Refusal> out;
  for (auto& row : rows) {
    // The inode is marked before the view is asked, so a file the view doesn't show is skipped
    // with all its older refusals.
    if (!seen.insert(row.ino).second) continue;
    const auto place = STORE_TRY(view_place(row.ino));
    if (!place) continue;
    bool newer_waits = false;
    if (row.kept) {
      const auto snap = STORE_TRY(snapshot());
      // The highest repo_seq this mount has published for the file, or 0 if there is none. A cache
      // that hasn't reached it may still show an older state, and a difference there proves
      // nothing about a newer version.
      uint64_t published = 0;
      for (const auto& g : snap->generations_of(row.ino))
        if (g.phase == Phase::ready && g.repo_seq) published = std::max(published, *g.repo_seq);
      std::optional<std::string> item_admission;
      if (const Item* item = snap->items.find(row.ino)) item_admission = item->admission_id.str();
      auto locked = lock();
      if (const auto node = STORE_TRY(view::node_of(locked, row.ino))) {
        // MAX with two arguments is SQLite's scalar function: it picks the later of the entry's
        // own position and the repository's watch cursor. An entry listed at 10 with a cursor at
        // 50 counts as seen at 50; without a cursor, 0 stands in.
        auto cached = STORE_TRY(db(locked.cache().prepare(
            "SELECT e.admission_id, MAX(e.listed_seq, COALESCE(c.after_seq, 0)) FROM entries e LEFT JOIN "
            "watch_cursors c ON c.repo_id = e.repo_id WHERE e.repo_id = ?1 AND e.node_id = ?2")));
        STORE_TRY(db(cached.bind_all(node->first, node->second)));
        if (STORE_TRY(db(cached.step()))) {
          Columns c(cached);
          const auto admission = STORE_TRY(c.opt_text(0));
          const uint64_t at = STORE_TRY(c.u64(1));
          // An entry with no admission is a difference only if the item has one. Both branches
          // also need the cache to have reached `published`: with 50 published, a cache at 49
          // reports nothing waiting and one at 50 does.
          if (!admission)
            newer_waits = item_admission.has_value() && at >= published;
          else
            newer_waits = (!item_admission || admission->str() != *item_admission) && at >= published;
        }
      }
    }
    out.push_back(Refusal{place->second, std::move(row.detail), row.ino, row.kept, newer_waits});
  }
  return out;
}

// Gives the refused generation only while it is what the file shows locally. Once the file is
// written again, local_source picks the working copy and the answer is none.
Result<std::optional<uint64_t>> Store::kept_bytes(uint64_t ino) {
  const auto snap = STORE_TRY(snapshot());
  std::optional<uint64_t> refused;
  for (const auto& g : snap->generations_of(ino))
    if (g.phase == Phase::refused) {
      refused = g.generation;
      break;
    }
  if (!refused) return std::optional<uint64_t>();
  const auto located = STORE_TRY(read([&](Reading& view) { return local_source(view, ino); }));
  if (located && located->source.generation == refused) return refused;
  return std::optional<uint64_t>();
}

}  // namespace ksfs_mount::store
