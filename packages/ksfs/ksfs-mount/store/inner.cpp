// The read questions answered under the write lock, from state.db.
#include <sqlite3.h>

#include <limits>

#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

// A statement from the cache with one inode bound.
Result<Statement> by_ino(Connection& state, std::string_view sql, uint64_t ino) {
  // Only ?1 is bound here. A query with further parameters must bind them before its first step,
  // as pending does.
  auto statement = STORE_TRY(db(state.prepare(sql)));
  STORE_TRY(db(statement.bind(1, STORE_TRY(as_signed(ino)))));
  return statement;
}

}  // namespace

Result<std::optional<Item>> Store::Inner::item(uint64_t ino) {
  auto select = STORE_TRY(by_ino(state, Table{Table::items}.info().select_one, ino));
  if (!STORE_TRY(db(select.step()))) return std::optional<Item>();
  auto row = STORE_TRY(Table::row(Table{Table::items}, select));
  return std::optional(std::get<Row::Items>(row.value).item);
}

// The lookup uses the repository and node ids alone; the branch and workspace play no part in it.
Result<std::optional<uint64_t>> Store::Inner::ino_of(std::string_view repo_id, std::string_view node_id) {
  auto select = STORE_TRY(db(state.prepare("SELECT ino FROM items WHERE repo_id = ?1 AND node_id = ?2")));
  STORE_TRY(db(select.bind_all(repo_id, node_id)));
  if (!STORE_TRY(db(select.step()))) return std::optional<uint64_t>();
  return std::optional(STORE_TRY(Columns(select).u64(0)));
}

// None means the overlay has no row for this name. A row without an inode still comes back as a
// PendingName with its ino empty, so callers must tell the two apart.
Result<std::optional<PendingName>> Store::Inner::pending(uint64_t parent, std::string_view fold) {
  auto select =
      STORE_TRY(by_ino(state, "SELECT name, ino FROM overlay WHERE parent_ino = ?1 AND fold = ?2", parent));
  STORE_TRY(db(select.bind(2, fold)));
  if (!STORE_TRY(db(select.step()))) return std::optional<PendingName>();
  return std::optional(
      PendingName{STORE_TRY(Columns(select).text(0)), STORE_TRY(Columns(select).opt_u64(1))});
}

// The reverse of pending: it goes from an inode to its overlay name. None says only that the
// overlay holds no row for the inode.
Result<std::optional<Place>> Store::Inner::place(uint64_t ino) {
  auto select = STORE_TRY(by_ino(state, "SELECT parent_ino, name FROM overlay WHERE ino = ?1", ino));
  if (!STORE_TRY(db(select.step()))) return std::optional<Place>();
  return std::optional(Place{STORE_TRY(Columns(select).u64(0)), STORE_TRY(Columns(select).text(1))});
}

// The query sets no order, so callers must not rely on one. Rows without an inode are included
// with an empty ino, and a parent with no rows gives an empty vector.
Result<std::vector<WithinEntry>> Store::Inner::within(uint64_t parent) {
  auto select = STORE_TRY(by_ino(state, "SELECT fold, name, ino FROM overlay WHERE parent_ino = ?1", parent));
  std::vector<WithinEntry> out;
  while (STORE_TRY(db(select.step())))
    out.push_back({STORE_TRY(Columns(select).text(0)), STORE_TRY(Columns(select).text(1)),
                   STORE_TRY(Columns(select).opt_u64(2))});
  return out;
}

// The nested optional has three outcomes: outer none when no create intent exists, outer set with
// inner none when the intent has a NULL target, and both set when it has one.
Result<std::optional<std::optional<Text>>> Store::Inner::created(uint64_t ino) {
  auto select = STORE_TRY(by_ino(state, "SELECT target FROM intents WHERE ino = ?1 AND op = 'create'", ino));
  if (!STORE_TRY(db(select.step()))) return std::optional<std::optional<Text>>();
  return std::optional(STORE_TRY(Columns(select).opt_text(0)));
}

// Rows come in ascending seq, so a caller that applies them in turn ends with the latest value.
// Each intent fills only the columns its row has; a NULL mode or mtime stays empty.
Result<std::vector<AttributeIntent>> Store::Inner::attribute_intents(uint64_t ino) {
  auto select =
      STORE_TRY(by_ino(state,
                       "SELECT op, mode, mtime_ns, seq FROM intents WHERE ino = ?1 AND op IN ('create', "
                       "'mode', 'mtime') ORDER BY seq",
                       ino));
  std::vector<AttributeIntent> out;
  while (STORE_TRY(db(select.step()))) {
    AttributeIntent intent;
    intent.op = STORE_TRY(Columns(select).text(0));
    if (auto mode = STORE_TRY(Columns(select).opt_i64(1))) {
      // The column is a signed 64-bit integer, so the range is checked before narrowing. Without
      // this, 4294967296 would silently become mode 0.
      if (*mode < 0 || *mode > 0xffffffffLL) return fail(Columns::out_of_range(1, *mode));
      intent.mode = static_cast<uint32_t>(*mode);
    }
    intent.mtime_ns = STORE_TRY(Columns(select).opt_i64(2));
    intent.seq = STORE_TRY(Columns(select).u64(3));
    out.push_back(std::move(intent));
  }
  return out;
}

// Picks the highest generation number that is not reclaimable: with 3 ready and 4 reclaimable, the
// answer is 3. None means that no other generation is left, even if reclaimable rows remain.
Result<std::optional<NewestGeneration>> Store::Inner::newest(uint64_t ino) {
  auto select =
      STORE_TRY(by_ino(state,
                       "SELECT generation, length, phase, admission_id, repo_seq, conflicted, "
                       "projected_length, mtime_ns, seq FROM generations WHERE ino = ?1 AND phase != "
                       "'reclaimable' ORDER BY generation DESC LIMIT 1",
                       ino));
  if (!STORE_TRY(db(select.step()))) return std::optional<NewestGeneration>();
  NewestGeneration out;
  out.generation = STORE_TRY(Columns(select).u64(0));
  out.length = STORE_TRY(Columns(select).u64(1));
  const Text phase = STORE_TRY(Columns(select).text(2));
  auto parsed = Phase::parse(phase.view());
  // An unknown phase fails the read instead of falling back to a default, since callers such as
  // current decide by it.
  if (!parsed) return fail(DbError(SQLITE_MISMATCH, "column 2: unknown phase \"" + phase.str() + "\""));
  out.phase = *parsed;
  out.admission_id = STORE_TRY(Columns(select).opt_text(3));
  out.repo_seq = STORE_TRY(Columns(select).opt_u64(4));
  out.conflicted = STORE_TRY(Columns(select).i64(5)) != 0;
  out.projected_length = STORE_TRY(Columns(select).opt_u64(6));
  out.mtime_ns = STORE_TRY(Columns(select).i64(7));
  out.seq = STORE_TRY(Columns(select).u64(8));
  return std::optional(out);
}

// COALESCE turns a missing item, a missing repos row or a NULL sequence into 0, so callers cannot
// tell these from a true 0. If several rows match, the largest wins: 12 and 15 give 15.
Result<uint64_t> Store::Inner::acked_seq(uint64_t ino) {
  auto select =
      STORE_TRY(by_ino(state,
                       "SELECT COALESCE(MAX(r.acked_seq), 0) FROM repos r JOIN items it ON "
                       "it.workspace_id = r.workspace_id AND it.repo_id = r.repo_id WHERE it.ino = ?1",
                       ino));
  if (!STORE_TRY(db(select.step()))) return uint64_t{0};
  return STORE_TRY(Columns(select).u64(0));
}

}  // namespace ksfs_mount::store
