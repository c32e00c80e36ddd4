/*
 * Turns state.db rows into the ordered maps of a `Snapshot` and keeps their secondary indexes in
 * step. A row statement from `kTables` yields a result row, `Table::row` decodes it, and
 * `Snapshot::put` files it under its key and in the indexes. `load` does this for whole tables,
 * while `reload` first takes out what the old version of one row had contributed and then puts
 * back what the database holds now. Extended attributes go a separate way through `put_xattrs`.
 * Edits are bracketed by `begin_edit` and `end_edit`, and the const lookups at the end read the
 * indexes that `put` and `reload` maintain.
 */
#include "store/snapshot.h"

#include <sqlite3.h>

#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/render.h"

namespace ksfs_mount::store {
namespace {

// The numbers passed to the `Columns` getters are positions in this table's column list in
// `kTables`, with rowid at 0. Decoder and list must change together: a column inserted in the
// middle shifts each position after it, and two neighbours of the same type would swap without an
// error.
DbResult<Row> items_row(const Columns& c) {
  Row::Items out{COLUMN(c.u64(0)), {}};
  Item& item = out.item;
  item.workspace_id = COLUMN(c.text(1));
  item.repo_id = COLUMN(c.text(2));
  item.branch_id = COLUMN(c.text(3));
  item.node_id = COLUMN(c.opt_text(4));
  item.admission_id = COLUMN(c.text(5));
  item.kind = COLUMN(c.i64(6));
  item.unlinked_seq = COLUMN(c.opt_u64(7));
  item.released = COLUMN(c.flag(8));
  return Row{std::move(out)};
}

// An `ino` of NULL is kept as an empty optional, not as 0, because `put` tells a tombstone from a
// placed name by it.
DbResult<Row> overlay_row(const Columns& c) {
  Row::Overlay out{COLUMN(c.i64(0)), {}};
  Pending& row = out.row;
  row.parent = COLUMN(c.u64(1));
  row.fold = COLUMN(c.text(2));
  row.name = COLUMN(c.text(3));
  row.ino = COLUMN(c.opt_u64(4));
  row.seq = COLUMN(c.u64(5));
  return Row{std::move(out)};
}

DbResult<Row> intents_row(const Columns& c) {
  Row::Intents out{COLUMN(c.u64(0)), {}};
  IntentRow& row = out.row;
  row.op = COLUMN(c.text(1));
  row.ino = COLUMN(c.u64(2));
  row.parent = COLUMN(c.opt_u64(3));
  row.name = COLUMN(c.opt_text(4));
  row.to_parent = COLUMN(c.opt_u64(5));
  row.to_name = COLUMN(c.opt_text(6));
  row.replaced = COLUMN(c.opt_u64(7));
  row.mode = COLUMN(c.opt_i64(8));
  row.mtime_ns = COLUMN(c.opt_i64(9));
  row.target = COLUMN(c.opt_text(10));
  row.batch = COLUMN(c.opt_i64(11));
  row.solo = COLUMN(c.flag(12));
  row.shown = COLUMN(c.opt_text(13));
  row.accepted_seq = COLUMN(c.opt_u64(14));
  row.settle_ns = COLUMN(c.opt_i64(15));
  row.hold = COLUMN(c.opt_i64(16));
  return Row{std::move(out)};
}

DbResult<Row> generations_row(const Columns& c) {
  // The phase first, so that an unknown text fails before anything else is read.
  const Text phase_text = COLUMN(c.text(4));
  Row::Generations out{COLUMN(c.i64(0)), {}};
  GenerationRow& row = out.row;
  row.ino = COLUMN(c.u64(1));
  row.generation = COLUMN(c.u64(2));
  row.length = COLUMN(c.u64(3));
  // Texts must match exactly: a row with 'Ready' fails here with "column 4: unknown phase", where
  // 4 is the position in the select list.
  auto phase = Phase::parse(phase_text.view());
  if (!phase)
    return kest::unexpected(DbError(SQLITE_MISMATCH, "column 4: unknown phase \"" + phase_text.str() + "\""));
  row.phase = *phase;
  row.mtime_ns = COLUMN(c.i64(5));
  row.manifest = COLUMN(c.opt_bytes(6));
  row.scope = COLUMN(c.opt_text(7));
  row.admission_id = COLUMN(c.opt_text(8));
  row.session_epoch = COLUMN(c.opt_u64(9));
  row.conflicted = COLUMN(c.flag(10));
  row.seq = COLUMN(c.u64(11));
  row.batch = COLUMN(c.opt_i64(12));
  row.solo = COLUMN(c.flag(13));
  row.announced_seq = COLUMN(c.opt_u64(14));
  row.repo_seq = COLUMN(c.opt_u64(15));
  row.projected_length = COLUMN(c.opt_u64(16));
  row.external = COLUMN(c.flag(17));
  return Row{std::move(out)};
}

// The table's rowid is the inode number itself, so the key is all there is to decode.
DbResult<Row> dirty_row(const Columns& c) { return Row{Row::Dirty{COLUMN(c.u64(0))}}; }

DbResult<Row> repos_row(const Columns& c) {
  Row::Repos out{COLUMN(c.i64(0)), {}};
  RepoRow& row = out.row;
  row.workspace_id = COLUMN(c.text(1));
  row.repo_id = COLUMN(c.text(2));
  row.retry_scope = COLUMN(c.opt_text(3));
  row.scope_expires_ns = COLUMN(c.opt_i64(4));
  row.acked_seq = COLUMN(c.u64(5));
  return Row{std::move(out)};
}

// Expands to two string literals with a comma between them, which fill `select_all` and
// `select_one` of an `Info` in that order. Both come from one column list, so one decoder serves
// either statement.
#define ROW_SQL(columns, table) \
  "SELECT " columns " FROM " table, "SELECT " columns " FROM " table " WHERE rowid = ?1"

// `Table::info` indexes this array with the enum value, so the entries must stand in the order of
// `Table::Value`.
constexpr std::array<Table::Info, 6> kTables{{
    {Table::items, "items",
     ROW_SQL("rowid, workspace_id, repo_id, branch_id, node_id, admission_id, kind, unlinked_seq, released",
             "items")},
    {Table::overlay, "overlay", ROW_SQL("rowid, parent_ino, fold, name, ino, seq", "overlay")},
    {Table::intents, "intents",
     ROW_SQL("rowid, op, ino, parent_ino, name, to_parent_ino, to_name, replaced_ino, mode, mtime_ns, "
             "target, batch, solo, shown, accepted_seq, settle_ns, hold_id",
             "intents")},
    {Table::generations, "generations",
     ROW_SQL("rowid, ino, generation, length, phase, mtime_ns, manifest, scope, admission_id, session_epoch, "
             "conflicted, seq, batch, solo, announced_seq, repo_seq, projected_length, external",
             "generations")},
    {Table::dirty, "dirty", ROW_SQL("rowid", "dirty")},
    {Table::repos, "repos",
     ROW_SQL("rowid, workspace_id, repo_id, retry_scope, scope_expires_ns, acked_seq", "repos")},
}};

// Reads two result shapes. Without `only` the columns are ino, name, value; with it the statement
// has already been narrowed to one inode and yields just name and value, so the texts start at
// column 0 instead of 1. Attributes inserted before an error stay in the snapshot, which the
// caller then has to discard.
Result<void> put_xattrs(Snapshot& snapshot, Statement& select, std::optional<uint64_t> only) {
  for (;;) {
    if (!STORE_TRY(db(select.step()))) return {};
    const Columns c(select);
    const int first = only ? 0 : 1;
    const uint64_t ino = only ? *only : STORE_TRY(c.u64(0));
    Text name = STORE_TRY(c.text(first));
    Bytes value = STORE_TRY(c.bytes(first + 1));
    snapshot.xattrs.insert_or_assign({ino, std::move(name)}, std::move(value));
  }
}

}  // namespace

// The record does not hold its own key, so this rendering does not tell which inode it belongs to.
// The same goes for the rowid or sequence of the records below.
std::string debug(const Item& x) {
  return render::Record("Item")
      .field("workspace_id", x.workspace_id)
      .field("repo_id", x.repo_id)
      .field("branch_id", x.branch_id)
      .field("node_id", x.node_id)
      .field("admission_id", x.admission_id)
      .field("kind", x.kind)
      .field("unlinked_seq", x.unlinked_seq)
      .field("released", x.released)
      .done();
}

std::string debug(const Pending& x) {
  return render::Record("Pending")
      .field("parent", x.parent)
      .field("fold", x.fold)
      .field("name", x.name)
      .field("ino", x.ino)
      .field("seq", x.seq)
      .done();
}

std::string debug(const IntentRow& x) {
  return render::Record("IntentRow")
      .field("op", x.op)
      .field("ino", x.ino)
      .field("parent", x.parent)
      .field("name", x.name)
      .field("to_parent", x.to_parent)
      .field("to_name", x.to_name)
      .field("replaced", x.replaced)
      .field("mode", x.mode)
      .field("mtime_ns", x.mtime_ns)
      .field("target", x.target)
      .field("batch", x.batch)
      .field("solo", x.solo)
      .field("shown", x.shown)
      .field("accepted_seq", x.accepted_seq)
      .field("settle_ns", x.settle_ns)
      .field("hold", x.hold)
      .done();
}

std::string debug(const GenerationRow& x) {
  return render::Record("GenerationRow")
      .field("ino", x.ino)
      .field("generation", x.generation)
      .field("length", x.length)
      .field("phase", x.phase)
      .field("mtime_ns", x.mtime_ns)
      .field("manifest", x.manifest)
      .field("scope", x.scope)
      .field("admission_id", x.admission_id)
      .field("session_epoch", x.session_epoch)
      .field("conflicted", x.conflicted)
      .field("seq", x.seq)
      .field("batch", x.batch)
      .field("solo", x.solo)
      .field("announced_seq", x.announced_seq)
      .field("repo_seq", x.repo_seq)
      .field("projected_length", x.projected_length)
      .field("external", x.external)
      .done();
}

std::string debug(const RepoRow& x) {
  return render::Record("RepoRow")
      .field("workspace_id", x.workspace_id)
      .field("repo_id", x.repo_id)
      .field("retry_scope", x.retry_scope)
      .field("scope_expires_ns", x.scope_expires_ns)
      .field("acked_seq", x.acked_seq)
      .done();
}

const std::array<Table::Info, 6>& Table::tables() { return kTables; }

// Compares exact bytes, so "Items" and "xattrs" both give no table.
std::optional<Table> Table::of(std::string_view name) {
  for (const auto& info : kTables)
    if (info.name == name) return Table{info.value};
  return std::nullopt;
}

DbResult<Row> Table::row(Table table, const Statement& row) {
  const Columns c(row);
  switch (table.value) {
    case items:
      return items_row(c);
    case overlay:
      return overlay_row(c);
    case intents:
      return intents_row(c);
    case generations:
      return generations_row(c);
    case dirty:
      return dirty_row(c);
    case repos:
      return repos_row(c);
  }
  // Reached just for a value outside the enum, since each enumerator returns above. With no
  // default label, compilers can warn when a new table lacks its case.
  return kest::unexpected(DbError(SQLITE_ERROR, "unknown table"));
}

// Held names are indexed under this key and `held_name` seeks with it, so both sides must go
// through this function to meet. Overlay rows bring their key ready-made from the `fold` column.
Text fold(std::string_view name) { return Text(ksfs_format::name::comparison_key(name)); }

Result<Snapshot> Snapshot::load(Connection& state) {
  Snapshot snapshot;
  // Lets the many inserts below change nodes in place. An early return on an error skips
  // `end_edit`, which does no harm because the half-built snapshot is dropped with it.
  snapshot.begin_edit();
  for (const auto& info : kTables) {
    auto select = STORE_TRY(db(state.prepare(info.select_all)));
    while (STORE_TRY(db(select.step()))) snapshot.put(STORE_TRY(Table::row(Table{info.value}, select)));
  }
  // `xattrs` has no entry in `kTables`, so the loop above does not cover it.
  auto xattrs = STORE_TRY(db(state.prepare("SELECT ino, name, value FROM xattrs")));
  STORE_TRY(put_xattrs(snapshot, xattrs, std::nullopt));
  snapshot.end_edit();
  return snapshot;
}

// Index entries are made before the record is moved into its main map, because they read fields
// that the move would empty. The row's old version must be gone first: `published` would count its
// length twice, and index entries for former values would linger.
void Snapshot::put(Row row) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Row::Items>) {
          if (r.item.node_id) nodes.insert_or_assign({r.item.repo_id, *r.item.node_id}, r.ino);
          // Tests for presence, not for value, so a sequence of 0 would count as unlinked too.
          if (r.item.unlinked_seq) unlinked.insert(r.ino);
          items.insert_or_assign(r.ino, std::move(r.item));
        } else if constexpr (std::is_same_v<T, Row::Overlay>) {
          // The newest put wins the name. When a name passes from one row to another, `named` may
          // point to the new owner before the old one has been reloaded.
          named.insert_or_assign({r.row.parent, r.row.fold}, r.rowid);
          if (r.row.ino) placed.insert({*r.row.ino, r.rowid});
          within.insert({r.row.parent, r.rowid});
          overlay.insert_or_assign(r.rowid, std::move(r.row));
        } else if constexpr (std::is_same_v<T, Row::Intents>) {
          // Covers held and unheld intents alike, so it is filled before the two part.
          of_ino.insert({r.row.ino, r.seq});
          // A sequence lives in either `held` or `intents`, never in both. A held row lacking a
          // parent or a name still goes into `held` but gets no name or folder entry.
          if (r.row.hold) {
            if (r.row.parent && r.row.name) {
              held_names.insert({*r.row.parent, fold(r.row.name->view()), r.seq});
              held_dirs.insert({*r.row.parent, r.seq});
            }
            held.insert_or_assign(r.seq, std::move(r.row));
          } else {
            intents.insert_or_assign(r.seq, std::move(r.row));
          }
        } else if constexpr (std::is_same_v<T, Row::Generations>) {
          // With lengths of 100 (ready), 50 (ready, external) and 7 (stored), the sum grows by 100
          // alone. `reload` subtracts under the same condition, so the two must change together.
          if (r.row.phase == Phase::ready && !r.row.external) published += r.row.length;
          files.insert_or_assign({r.row.ino, r.row.generation}, r.rowid);
          if (r.row.phase != Phase::ready) unready.insert_or_assign({r.row.ino, r.row.generation}, r.rowid);
          generations.insert_or_assign(r.rowid, std::move(r.row));
        } else if constexpr (std::is_same_v<T, Row::Dirty>) {
          dirty.insert(r.ino);
        } else {
          repo_rows.insert_or_assign({r.row.workspace_id, r.row.repo_id}, r.rowid);
          repos.insert_or_assign(r.rowid, std::move(r.row));
        }
      },
      row.value);
}

Result<void> Snapshot::reload(Connection& state, Table table, int64_t rowid) {
  // `items`, `intents`, `held` and `dirty` are keyed by unsigned numbers, the other main maps by
  // the signed rowid.
  const uint64_t key = static_cast<uint64_t>(rowid);
  // Index entries that name a key go only while they still name this row, so that a
  // batch where one row gives a key up and another takes it is order-independent.
  switch (table.value) {
    case Table::items:
      if (const Item* old = items.find(key)) {
        // Copied because `old` points into the map and may not outlive the erase, while the index
        // keys below are still needed from it.
        Item gone = *old;
        items.erase(key);
        if (gone.unlinked_seq) unlinked.erase(key);
        const TextPair node{gone.repo_id, gone.node_id.value_or(Text())};
        if (gone.node_id) {
          if (const uint64_t* at = nodes.find(node); at && *at == key) nodes.erase(node);
        }
      }
      break;
    case Table::overlay:
      if (const Pending* old = overlay.find(rowid)) {
        Pending gone = *old;
        overlay.erase(rowid);
        const std::pair<uint64_t, Text> name{gone.parent, gone.fold};
        // Say row 9 gives up (1, "a") and row 5 takes it, with row 5 reloaded first. The entry
        // then names 5, so reloading row 9 finds 5 instead of 9 and leaves it alone; an
        // unconditional erase would lose row 5's name.
        if (const int64_t* at = named.find(name); at && *at == rowid) named.erase(name);
        // These two sets carry the rowid in the key, so an entry cannot belong to another row and
        // needs no such test.
        if (gone.ino) placed.erase(std::make_pair(*gone.ino, rowid));
        within.erase(std::make_pair(gone.parent, rowid));
      }
      break;
    case Table::intents:
      if (const IntentRow* old = intents.find(key)) {
        const uint64_t ino = old->ino;
        intents.erase(key);
        of_ino.erase(std::make_pair(ino, key));
      }
      // Both maps are searched because the hold may have changed since the last load: the old
      // version sits where its former hold put it, and `put` files the new one by its present
      // hold.
      if (const IntentRow* old = held.find(key)) {
        IntentRow gone = *old;
        held.erase(key);
        of_ino.erase(std::make_pair(gone.ino, key));
        if (gone.parent && gone.name) {
          // The key is computed again from the old name, which must give the same text that `put`
          // inserted.
          held_names.erase(std::make_tuple(*gone.parent, fold(gone.name->view()), key));
          held_dirs.erase(std::make_pair(*gone.parent, key));
        }
      }
      break;
    case Table::generations:
      if (const GenerationRow* old = generations.find(rowid)) {
        GenerationRow gone = *old;
        generations.erase(rowid);
        // Takes back what the old version added, and `put` adds the new one if it still counts. A
        // generation of 40 bytes going from stored to ready to reclaimable moves the sum from 0 to
        // 40 and back to 0.
        if (gone.phase == Phase::ready && !gone.external) published -= gone.length;
        const std::pair<uint64_t, uint64_t> file{gone.ino, gone.generation};
        if (const int64_t* at = files.find(file); at && *at == rowid) files.erase(file);
        if (const int64_t* at = unready.find(file); at && *at == rowid) unready.erase(file);
      }
      break;
    case Table::dirty:
      dirty.erase(key);
      break;
    case Table::repos:
      if (const RepoRow* old = repos.find(rowid)) {
        RepoRow gone = *old;
        repos.erase(rowid);
        const TextPair name{gone.workspace_id, gone.repo_id};
        if (const int64_t* at = repo_rows.find(name); at && *at == rowid) repo_rows.erase(name);
      }
      break;
  }
  // The old version is already out at this point. An error from here on leaves the snapshot
  // without the row, so it must not be used as if it were up to date.
  auto select = STORE_TRY(db(state.prepare(table.info().select_one)));
  STORE_TRY(db(select.bind(1, rowid)));
  // No row means it was deleted, or inserted and deleted within one batch; the removal above is
  // then the whole update.
  if (!STORE_TRY(db(select.step()))) return {};
  put(STORE_TRY(Table::row(table, select)));
  return {};
}

Result<void> Snapshot::reload_xattrs(Connection& state, uint64_t ino) {
  // Keys are gathered first and erased afterwards, so that the walk does not run over a map that
  // is changing under it. The empty text sorts before any other, which makes the lower bound the
  // inode's first attribute.
  std::vector<std::pair<uint64_t, Text>> gone;
  for (auto it = xattrs.lower_bound(std::make_pair(ino, Text())); it != xattrs.end() && it.key().first == ino;
       ++it)
    gone.push_back(it.key());
  for (const auto& key : gone) xattrs.erase(key);
  auto select = STORE_TRY(db(state.prepare("SELECT name, value FROM xattrs WHERE ino = ?1")));
  STORE_TRY(db(select.bind(1, static_cast<int64_t>(ino))));
  // Passing `ino` tells `put_xattrs` that the result has no inode column.
  return put_xattrs(*this, select, ino);
}

// Must name each map and set of `Snapshot`, and `end_edit` the same ones. `published` and `stale`
// are plain values and need no bracket.
void Snapshot::begin_edit() {
  items.begin_edit(), unlinked.begin_edit(), nodes.begin_edit(), overlay.begin_edit(), named.begin_edit();
  placed.begin_edit(), within.begin_edit(), intents.begin_edit(), held.begin_edit(), held_names.begin_edit();
  held_dirs.begin_edit(), of_ino.begin_edit(), generations.begin_edit(), files.begin_edit();
  unready.begin_edit(), dirty.begin_edit(), xattrs.begin_edit(), repos.begin_edit(), repo_rows.begin_edit();
}

void Snapshot::end_edit() {
  items.end_edit(), unlinked.end_edit(), nodes.end_edit(), overlay.end_edit(), named.end_edit();
  placed.end_edit(), within.end_edit(), intents.end_edit(), held.end_edit(), held_names.end_edit();
  held_dirs.end_edit(), of_ino.end_edit(), generations.end_edit(), files.end_edit();
  unready.end_edit(), dirty.end_edit(), xattrs.end_edit(), repos.end_edit(), repo_rows.end_edit();
}

std::optional<uint64_t> Snapshot::ino_of(std::string_view repo_id, std::string_view node_id) const {
  // `PairView::order` compares the first text and then the second, as `std::pair` does, so the
  // search agrees with the order of the stored keys.
  const uint64_t* ino = nodes.find(PairView{repo_id, node_id}, PairView::order);
  return ino ? std::optional(*ino) : std::nullopt;
}

bool Snapshot::held_name(uint64_t parent, std::string_view name, uint64_t before) const {
  const Text key = fold(name);
  // Sequence 0 makes this the lowest sequence held for the name. Checking that one is enough: if
  // it is not below `before`, no later one is. With a hold at 10, `before` = 10 answers false and
  // 11 answers true.
  auto it = held_names.lower_bound(std::make_tuple(parent, key, uint64_t{0}));
  return it != held_names.end() && std::get<0>(*it) == parent && std::get<1>(*it) == key &&
         std::get<2>(*it) < before;
}

bool Snapshot::holds_dir(uint64_t dir, uint64_t before) const {
  // The same search as in `held_name`, over all names in the folder.
  auto it = held_dirs.lower_bound(std::make_pair(dir, uint64_t{0}));
  return it != held_dirs.end() && it->first == dir && it->second < before;
}

std::vector<GenerationRow> Snapshot::generations_of(uint64_t ino) const {
  std::vector<GenerationRow> out;
  // `files` is ordered by inode and then generation, so the walk meets (3, 1), (3, 2), (3, 3) in
  // turn and stops at the next inode. An inode without generations gives an empty list.
  for (auto it = files.lower_bound(std::make_pair(ino, uint64_t{0}));
       it != files.end() && it.key().first == ino; ++it)
    if (const GenerationRow* row = generations.find(it.value())) out.push_back(*row);
  return out;
}

std::optional<RepoRow> Snapshot::repo(std::string_view workspace_id, std::string_view repo_id) const {
  // Two steps: the names lead to a rowid, and the rowid to the record, which is returned as a
  // copy.
  const int64_t* rowid = repo_rows.find(PairView{workspace_id, repo_id}, PairView::order);
  if (!rowid) return std::nullopt;
  const RepoRow* row = repos.find(*rowid);
  return row ? std::optional(*row) : std::nullopt;
}

namespace render {

std::string show(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Escaping the quote and the backslash keeps the end of the text unambiguous: a"b becomes
    // "a\"b". Other bytes, control characters included, pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Uses SQLite's blob literal form, two lowercase digits a byte with the high half first: the bytes
// 1 and 255 give x'01ff'. A default `Bytes` and one made from no bytes both give x'', in line with
// their comparing equal.
std::string show(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "x'";
  for (uint8_t b : bytes.view()) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + "'";
}

}  // namespace render

}  // namespace ksfs_mount::store
