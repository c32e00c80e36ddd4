// Setting refused bytes aside: the rows that describe a move into recovery/.
#include "store/kept.h"

#include <limits>

#include "store/columns.h"
#include "store/namespace/settle.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

std::optional<int64_t> signed_opt(std::optional<uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

}  // namespace

// A generation without a row and one with a NULL batch both succeed with nothing done.
Result<void> unfreeze_member(Connection& state, uint64_t ino, uint64_t generation) {
  auto select =
      STORE_TRY(db(state.prepare("SELECT batch FROM generations WHERE ino = ?1 AND generation = ?2")));
  STORE_TRY(db(select.bind_all(STORE_TRY(as_signed(ino)), STORE_TRY(as_signed(generation)))));
  std::optional<int64_t> batch;
  if (STORE_TRY(db(select.step()))) batch = STORE_TRY(Columns(select).opt_i64(0));
  // Ends the read before unfreeze_in works on the same connection; a stepped statement stays
  // active until it is reset.
  select.reset();
  if (batch) STORE_TRY(view::unfreeze_in(state, *batch));
  return {};
}

// An error returns at once with the earlier statements already run, so the caller has to roll its
// transaction back, or a generation could lose its rows without an incident to describe it.
Result<PendingMove> move_in(Connection& state, uint64_t ino, uint64_t generation, std::string_view detail,
                            std::optional<uint64_t> barrier_dir, std::optional<std::string_view> shown,
                            std::optional<std::string_view> path) {
  const std::string name = Store::spool_name(ino, generation);
  const std::string source = "spool/" + name;
  const int64_t i = STORE_TRY(as_signed(ino));
  const int64_t g = STORE_TRY(as_signed(generation));
  // Goes first, since it reads the generations row that the next statement deletes.
  STORE_TRY(unfreeze_member(state, ino, generation));
  STORE_TRY(run(state, "DELETE FROM generations WHERE ino = ?1 AND generation = ?2", i, g));
  STORE_TRY(run(state, "DELETE FROM parts WHERE ino = ?1 AND generation = ?2", i, g));
  STORE_TRY(run(state, "DELETE FROM spool WHERE name = ?1", name));
  STORE_TRY(
      run(state,
          "INSERT INTO incidents (kind, ino, generation, source, moved, detail, barrier_dir, shown, path) "
          "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7, ?8)",
          "rejected_write", i, g, source, detail, signed_opt(barrier_dir), shown, path));
  // The recovery name contains the incident's id, which exists only after the insert, so the row
  // is named in a second step. With id 12 and spool name N it is "12-N".
  const int64_t id = state.last_insert_rowid();
  const std::string recovery_name = std::to_string(id) + "-" + name;
  STORE_TRY(run(state, "UPDATE incidents SET recovery_name = ?1 WHERE id = ?2", recovery_name, id));
  return PendingMove{source, id, recovery_name};
}

Result<std::vector<PendingMove>> recover_kept_in(Connection& state, uint64_t ino, uint64_t below) {
  const int64_t i = STORE_TRY(as_signed(ino));
  // Clamped, not refused: a `below` of 2^64 - 1 becomes 2^63 - 1.
  const int64_t bound = static_cast<int64_t>(std::min<uint64_t>(below, std::numeric_limits<int64_t>::max()));
  // Collected before the first move, because move_in deletes rows from the table this query reads.
  std::vector<uint64_t> refused;
  {
    auto select =
        STORE_TRY(db(state.prepare("SELECT generation, length FROM generations WHERE ino = ?1 AND phase != "
                                   "'ready' AND phase = 'refused' AND "
                                   "generation < ?2")));
    STORE_TRY(db(select.bind_all(i, bound)));
    while (STORE_TRY(db(select.step()))) refused.push_back(STORE_TRY(Columns(select).u64(0)));
  }
  std::vector<PendingMove> moves;
  for (uint64_t generation : refused) {
    const int64_t g = STORE_TRY(as_signed(generation));
    std::optional<int64_t> old;
    std::string detail;
    std::optional<uint64_t> barrier;
    std::optional<std::string> path;
    {
      // The newest incident without a recovery name supplies the detail, barrier and path of the
      // new one. If there is none, the detail is empty and the other two are absent.
      auto select = STORE_TRY(db(state.prepare(
          "SELECT id, detail, barrier_dir, path FROM incidents WHERE ino = ?1 AND generation = ?2 AND kind = "
          "'rejected_write' AND recovery_name IS NULL ORDER BY id DESC LIMIT 1")));
      STORE_TRY(db(select.bind_all(i, g)));
      if (STORE_TRY(db(select.step()))) {
        Columns c(select);
        old = STORE_TRY(c.i64(0));
        if (auto text = STORE_TRY(c.opt_text(1))) detail = text->str();
        barrier = STORE_TRY(c.opt_u64(2));
        if (auto text = STORE_TRY(c.opt_text(3))) path = text->str();
      }
    }
    // Acknowledges all the unnamed incidents of this generation, not just the newest, since the
    // one move_in inserts takes their place.
    STORE_TRY(run(state,
                  "UPDATE incidents SET acknowledged = 1 WHERE ino = ?1 AND generation = ?2 AND kind = "
                  "'rejected_write' AND recovery_name IS NULL",
                  i, g));
    std::optional<std::string_view> path_view;
    if (path) path_view = *path;
    auto move = STORE_TRY(move_in(state, ino, generation, detail, barrier, std::nullopt, path_view));
    // Copies the reported columns from the old incident (?2) to the new one (?1). Without the
    // EXISTS test, a missing old row would overwrite them with NULLs.
    if (old)
      STORE_TRY(
          run(state,
              "UPDATE incidents SET (reported_file, reported_dir, reported_mount) = (SELECT reported_file, "
              "reported_dir, reported_mount FROM incidents WHERE id = ?2) WHERE id = ?1 AND EXISTS (SELECT 1 "
              "FROM incidents WHERE id = ?2)",
              move.incident, *old));
    moves.push_back(std::move(move));
  }
  return moves;
}

Result<std::vector<PendingMove>> reject_in(Connection& state, uint64_t ino, uint64_t generation,
                                           std::string_view detail, std::optional<uint64_t> barrier_dir,
                                           std::optional<std::string_view> shown,
                                           std::optional<std::string_view> path) {
  // The bound is exclusive, so the rejected generation is not moved twice if it is already
  // refused. With 3 and 5 refused and 5 rejected now, this call takes 3, and move_in then adds 5
  // last.
  auto moves = STORE_TRY(recover_kept_in(state, ino, generation));
  moves.push_back(STORE_TRY(move_in(state, ino, generation, detail, barrier_dir, shown, path)));
  return moves;
}

}  // namespace ksfs_mount::store
