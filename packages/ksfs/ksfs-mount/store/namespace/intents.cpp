// Namespace intents: every change a person makes to names, modes and times, recorded
// in state.db (an intents row and the overlay rows that show it) before the call returns.
#include "store/namespace/intents.h"

#include <sqlite3.h>

#include "base/sqlite/connection.h"
#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {

std::optional<Op> parse_op(std::string_view text) {
  if (text == "create") return Op::Create;
  if (text == "delete") return Op::Delete;
  if (text == "move") return Op::Move;
  if (text == "mode") return Op::Mode;
  if (text == "mtime") return Op::Mtime;
  return std::nullopt;
}

std::string_view op_text(Op op) {
  // The table is indexed by the enumerator's value, so its order must follow the declaration of
  // Op: Move is 2 and gives "move". A new op needs its text at the same position here and a branch
  // in parse_op, or intents_in refuses the rows stored with it.
  static constexpr std::string_view kTexts[] = {"create", "delete", "move", "mode", "mtime"};
  return kTexts[static_cast<size_t>(op)];
}

namespace view {

// An absent number stays absent on its way to the row. The overlay depends on this, because a row
// without an inode is how a name is hidden.
std::optional<int64_t> signed_or_none(std::optional<uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<int64_t>(*value);
}

// One intents row with the columns this code writes.
struct NewIntent {
  uint64_t seq = 0;
  Op op = Op::Create;
  uint64_t ino = 0;
  std::optional<uint64_t> parent;
  // This name, to_name and target are only views, so the strings behind them must live until
  // insert_intent has run. The shown text is owned, because callers move a local value into it.
  std::optional<std::string_view> name;
  std::optional<uint64_t> to_parent;
  std::optional<std::string_view> to_name;
  std::optional<uint64_t> replaced;
  std::optional<int64_t> mode;
  std::optional<int64_t> mtime_ns;
  std::optional<std::string_view> target;
  std::optional<std::string> shown;
};

// Writes one row inside the transaction the caller has begun. The sequence number must be the one
// given to the overlay rows and unlinked marks of the same change, since that number ties them
// together.
Result<void> insert_intent(Connection& state, const NewIntent& x) {
  auto insert = STORE_TRY(db(state.prepare(
      "INSERT INTO intents (seq, op, ino, parent_ino, name, to_parent_ino, to_name, replaced_ino, mode, "
      "mtime_ns, target, shown) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")));
  // The values are bound by position, so their order here has to match the column list above, from
  // ?1 for seq to ?12 for shown.
  STORE_TRY(db(insert.bind_all(STORE_TRY(as_signed(x.seq)), op_text(x.op), STORE_TRY(as_signed(x.ino)),
                               signed_or_none(x.parent), x.name, signed_or_none(x.to_parent), x.to_name,
                               signed_or_none(x.replaced), x.mode, x.mtime_ns, x.target, x.shown)));
  STORE_TRY(db(insert.run()));
  return {};
}

// Records a new entry as up to three rows under one sequence number: the item, the overlay row
// that shows its name, and the create intent. A folder "docs" made first in the root gives intent
// 1 and an overlay row for "docs" that also carries 1. The caller holds the lock, has checked that
// the name is free and commits.
Result<void> made(Connection& state, uint64_t ino, uint64_t dir, std::string_view name, std::string_view fold,
                  const Kind& kind, uint32_t mode, int64_t now_ns) {
  // The folder's row is read first: an insert that selects from its own table goes through
  // a temporary table that SQLite makes and drops at every call.
  auto folder =
      STORE_TRY(db(state.prepare("SELECT workspace_id, repo_id, branch_id FROM items WHERE ino = ?1")));
  STORE_TRY(db(folder.bind_all(STORE_TRY(as_signed(dir)))));
  if (STORE_TRY(db(folder.step()))) {
    // The new item belongs to the same workspace, repository and branch as its folder. Its node id
    // stays NULL, which removed() later tests.
    auto item = STORE_TRY(db(state.prepare(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) "
        "VALUES (?1, ?2, ?3, ?4, NULL, '', ?5)")));
    // The folder's texts are bound before its statement is reset, because the reset ends the row
    // they are read from.
    STORE_TRY(db(item.bind_all(STORE_TRY(as_signed(ino)), folder.column_text(0), folder.column_text(1),
                               folder.column_text(2), kind.number())));
    folder.reset();
    STORE_TRY(db(item.run()));
  }
  const uint64_t seq = STORE_TRY(Store::next_seq(state));
  STORE_TRY(overlay(state, dir, fold, name, ino, seq));
  NewIntent intent{.seq = seq, .op = Op::Create, .ino = ino, .parent = dir, .name = name};
  intent.mode = mode;
  intent.mtime_ns = now_ns;
  // Only a symlink stores a target; for other kinds the column stays empty. intents_in joins this
  // target with the item's kind number to rebuild the Kind.
  if (kind.type == Kind::Symlink) intent.target = kind.target;
  return insert_intent(state, intent);
}

// Sets what one name in a folder shows: an inode, or nothing when the inode is absent, which hides
// the name even if a cached entry has it.
Result<void> overlay(Connection& state, uint64_t dir, std::string_view fold, std::string_view name,
                     std::optional<uint64_t> ino, uint64_t seq) {
  // There is one row for each folder and folded name, so a later change replaces the earlier one.
  // After "a.txt" is created at 3 and renamed to "b.txt" at 5, the row for "a.txt" has no inode
  // and sequence 5, and "b.txt" has a row of its own.
  auto upsert = STORE_TRY(
      db(state.prepare("INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (?1, ?2, ?3, ?4, ?5) "
                       "ON CONFLICT (parent_ino, fold) DO UPDATE SET name = excluded.name, ino = "
                       "excluded.ino, seq = excluded.seq")));
  STORE_TRY(db(upsert.bind_all(STORE_TRY(as_signed(dir)), fold, name, signed_or_none(ino),
                               STORE_TRY(as_signed(seq)))));
  STORE_TRY(db(upsert.run()));
  return {};
}

// The item's row is kept and only marked with the sequence of the delete or the replacing move, so
// lookups by inode still find it after the name is gone.
Result<void> unlinked(Connection& state, uint64_t ino, uint64_t seq) {
  auto update = STORE_TRY(db(state.prepare("UPDATE items SET unlinked_seq = ?2 WHERE ino = ?1")));
  STORE_TRY(db(update.bind_all(STORE_TRY(as_signed(ino)), STORE_TRY(as_signed(seq)))));
  STORE_TRY(db(update.run()));
  return {};
}

// Turns snapshot rows into Intents that own their strings, so the result can outlive the snapshot.
// One row with an unknown op text fails the whole call instead of being passed over.
Result<std::vector<Intent>> intents_in(const Snapshot& snapshot,
                                       const pmap::Map<uint64_t, IntentRow>& collection) {
  std::vector<Intent> out;
  for (const auto& [seq, row] : collection) {
    // Rows that already have an accepted sequence are left out, as are rows whose inode has no
    // item in this snapshot, because the kind and the unlinked mark come from the item.
    if (row.accepted_seq) continue;
    const Item* item = snapshot.items.find(row.ino);
    if (!item) continue;
    auto op = parse_op(row.op.view());
    if (!op) return fail(DbError(SQLITE_MISMATCH, "column op: unknown intent op \"" + row.op.str() + "\""));
    Intent intent;
    intent.seq = seq;
    intent.op = *op;
    intent.ino = row.ino;
    intent.parent = row.parent;
    if (row.name) intent.name = row.name->str();
    intent.to_parent = row.to_parent;
    if (row.to_name) intent.to_name = row.to_name->str();
    intent.replaced = row.replaced;
    // An absent mode or time reads as 0 here, so a reader must go by the op to know whether the
    // field was set.
    intent.mode = static_cast<uint32_t>(row.mode.value_or(0));
    intent.mtime_ns = row.mtime_ns.value_or(0);
    std::optional<std::string_view> target;
    if (row.target) target = row.target->view();
    intent.kind = Kind::from(item->kind, target);
    intent.batch = row.batch;
    intent.solo = row.solo;
    if (row.shown) intent.shown = row.shown->str();
    intent.settle_ns = row.settle_ns;
    if (row.hold) intent.hold = static_cast<uint64_t>(*row.hold);
    // This comes from the item as it is now, not from the intent: a create at 2 whose folder was
    // removed at 6 is returned with unlinked 6.
    intent.unlinked = item->unlinked_seq;
    out.push_back(std::move(intent));
  }
  return out;
}

// Judges the target by its text and the depth of its folder alone; it does not look up whether the
// components exist or are links themselves.
Result<void> portable_symlink(Reads& reads, uint64_t dir, std::string_view target) {
  if (target.empty() || target.size() > 4096 || target.front() == '/')
    return fail(Error::unportable("symlink targets must be relative"));
  int64_t depth = 0;
  uint64_t at = dir;
  // Counts the folders between dir and the root, where parent_of gives none; a link placed in the
  // root starts at depth 0. The step limit ends the walk even if the parents form a loop.
  for (int steps = 0; steps < kMaxDepth + 1; ++steps) {
    auto parent = STORE_TRY(parent_of(reads, at));
    if (!parent) break;
    ++depth;
    at = *parent;
  }
  size_t start = 0;
  // When the last part is taken, end equals the size and start becomes one more, which ends the
  // loop. A trailing slash yields one empty part, which is skipped below.
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      --depth;
    } else {
      if (!ksfs_format::name::validate(part))
        return fail(Error::unportable("symlink target components must be valid names"));
      ++depth;
    }
    // Checked after each component, so a path may not leave the repository even for a moment. From
    // depth 2, "../../a" goes 1, 0, 1 and passes; from the root, "a/../../b" goes 1, 0, -1 and is
    // refused.
    if (depth < 0) return fail(Error::unportable("symlink targets must stay in the repository"));
  }
  return {};
}

}  // namespace view

namespace {

using kest::sqlite::Transaction;

// Whether the inode has an items row.
Result<bool> has_item(Connection& state, uint64_t ino) {
  // Only the presence of the row counts, so set_mode and set_mtime still accept an inode whose
  // name was removed, as unlinked items keep their rows.
  auto select = STORE_TRY(db(state.prepare("SELECT ino FROM items WHERE ino = ?1")));
  STORE_TRY(db(select.bind(1, STORE_TRY(as_signed(ino)))));
  return STORE_TRY(db(select.step()));
}

}  // namespace

Result<uint64_t> Store::create(uint64_t dir, std::string_view name, const Kind& kind, uint32_t mode) {
  dir = target(dir);
  auto [normal, fold] = STORE_TRY(view::key(name));
  uint64_t ino;
  {
    auto locked = lock();
    STORE_TRY(directory(locked, dir));
    if (kind.type == Kind::Symlink) STORE_TRY(view::portable_symlink(locked, dir, kind.target));
    // The lookup goes by the folded name, so "readme" is refused where "README" is shown. The
    // checks come before the transaction begins, and a refused call writes nothing.
    if (STORE_TRY(view::lookup(locked, locked->state, dir, fold)))
      return fail(Error(Error::Kind::AlreadyExists));
    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    // The inode number is taken inside the same transaction as the rows that use it, so both are
    // committed together.
    ino = STORE_TRY(next_ino(locked->state));
    STORE_TRY(view::made(locked->state, ino, dir, normal, fold, kind, mode, disk_->now_ns()));
    STORE_TRY(db(transaction.commit()));
  }
  // Called after the block has released the lock; rename unlocks by hand for the same reason
  // before its early return.
  STORE_TRY(acknowledge());
  return ino;
}

Result<uint64_t> Store::remove(uint64_t dir, std::string_view name, bool directory) {
  dir = target(dir);
  auto [normal, fold] = STORE_TRY(view::key(name));
  uint64_t ino;
  {
    auto locked = lock();
    auto entry = STORE_TRY(view::lookup(locked, locked->state, dir, fold));
    if (!entry) return fail(Error(Error::Kind::NotFound));
    ino = entry->ino;
    // The directory flag must agree with what the name is: a folder needs it set and must show no
    // children, and anything else needs it clear.
    if (entry->kind.is_directory()) {
      if (!directory) return fail(Error(Error::Kind::IsDirectory));
      if (!STORE_TRY(view::children(locked, locked->state, ino)).empty())
        return fail(Error(Error::Kind::NotEmpty));
    } else if (directory) {
      return fail(Error(Error::Kind::NotDirectory));
    }
    // Both are read while the name is still shown, before the rows below hide it and mark the item
    // unlinked.
    auto shown = STORE_TRY(this->shown(locked, ino));
    auto seen = STORE_TRY(this->seen(locked, entry->kind, ino, dir));

    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    const uint64_t seq = STORE_TRY(next_seq(locked->state));
    // The stored spelling is recorded, not the one asked for: removing "readme" writes "README" in
    // the overlay and the intent.
    STORE_TRY(view::overlay(locked->state, dir, fold, entry->name, std::nullopt, seq));
    view::NewIntent intent{.seq = seq, .op = Op::Delete, .ino = ino, .parent = dir, .name = entry->name};
    intent.shown = std::move(shown);
    STORE_TRY(view::insert_intent(locked->state, intent));
    STORE_TRY(view::unlinked(locked->state, ino, seq));
    // Written in the same transaction as the intent, under its sequence number, so that neither is
    // recorded without the other.
    if (seen) STORE_TRY(defer_delete(locked->state, seq, *seen));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(acknowledge());
  return ino;
}

// Returns the inode that lost its name to the move, or none if nothing was replaced.
Result<std::optional<uint64_t>> Store::rename(uint64_t from_dir, std::string_view from_name, uint64_t to_dir,
                                              std::string_view to_name, uint32_t flags) {
  from_dir = target(from_dir);
  to_dir = target(to_dir);
  // A folder's unsynced writes become durable before its move: a crash must not leave
  // the move recorded without them.
  if (deferred()) {
    // This runs before the lock is taken below, and the source is looked up again under the lock,
    // since it may have changed in between.
    auto found = STORE_TRY(find(from_dir, from_name));
    if (const Shown* shown = found.shown(); shown && shown->kind.is_directory())
      if (!STORE_TRY(work_synced_under(shown->ino))) STORE_TRY(sync_work());
  }
  auto [source_normal, source_fold] = STORE_TRY(view::key(from_name));
  auto [normal, fold] = STORE_TRY(view::key(to_name));
  std::optional<uint64_t> replaced;
  {
    auto locked = lock();
    auto source = STORE_TRY(view::lookup(locked, locked->state, from_dir, source_fold));
    if (!source) return fail(Error(Error::Kind::NotFound));
    std::optional<std::string> shown;
    if (auto existing = STORE_TRY(view::lookup(locked, locked->state, to_dir, fold))) {
      // Source and destination are the same entry, as when "a.txt" becomes "A.txt". The move is
      // recorded with nothing replaced, and kNoReplace does not refuse it because this test comes
      // first.
      if (existing->ino == source->ino) {
        // The same name byte for byte: nothing to record.
        if (source->name == normal) {
          locked.unlock();
          STORE_TRY(acknowledge());
          return std::optional<uint64_t>();
        }
      } else if (flags & kNoReplace) {
        return fail(Error(Error::Kind::AlreadyExists));
      } else if (existing->kind.is_directory()) {
        if (!source->kind.is_directory()) return fail(Error(Error::Kind::IsDirectory));
        if (!STORE_TRY(view::children(locked, locked->state, existing->ino)).empty())
          return fail(Error(Error::Kind::NotEmpty));
        replaced = existing->ino;
      } else if (source->kind.is_directory()) {
        return fail(Error(Error::Kind::NotDirectory));
      } else {
        replaced = existing->ino;
      }
      if (replaced) {
        // The shown text describes the replaced entry, not the one being moved.
        shown = STORE_TRY(this->shown(locked, *replaced));
      }
    }
    STORE_TRY(directory(locked, to_dir));
    if (source->kind.is_directory()) {
      // Walks from the destination folder up towards the root. Moving "a" into "a/b" meets b, then
      // a, and fails as a cycle; moving a folder into itself fails at the first comparison.
      std::optional<uint64_t> at = to_dir;
      for (int compared = 0; at && compared < view::kMaxDepth; ++compared) {
        if (*at == source->ino) return fail(Error(Error::Kind::Cycle));
        at = STORE_TRY(view::parent_of(locked, *at));
      }
    }

    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    const uint64_t seq = STORE_TRY(next_seq(locked->state));
    // A change of case alone keeps the same folder and fold, hence the same overlay row, and the
    // write below is enough. Otherwise the old name is hidden under its own key.
    if (from_dir != to_dir || source_fold != fold)
      STORE_TRY(view::overlay(locked->state, from_dir, source_fold, source->name, std::nullopt, seq));
    STORE_TRY(view::overlay(locked->state, to_dir, fold, normal, source->ino, seq));
    view::NewIntent intent{
        .seq = seq, .op = Op::Move, .ino = source->ino, .parent = from_dir, .name = source->name};
    intent.to_parent = to_dir;
    intent.to_name = normal;
    intent.replaced = replaced;
    intent.shown = std::move(shown);
    STORE_TRY(view::insert_intent(locked->state, intent));
    // A replaced entry gets no delete intent of its own: the move's replaced column and this mark,
    // with the move's sequence, record its end.
    if (replaced) STORE_TRY(view::unlinked(locked->state, *replaced, seq));
    STORE_TRY(db(transaction.commit()));
  }
  STORE_TRY(acknowledge());
  return replaced;
}

// A mode change touches no name, so it writes an intent without a parent or name and no overlay
// row.
Result<void> Store::set_mode(uint64_t ino, uint32_t mode) {
  ino = target(ino);
  {
    auto locked = lock();
    if (!STORE_TRY(has_item(locked->state, ino))) return fail(Error(Error::Kind::NotFound));
    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    const uint64_t seq = STORE_TRY(next_seq(locked->state));
    view::NewIntent intent{.seq = seq, .op = Op::Mode, .ino = ino};
    intent.mode = mode;
    STORE_TRY(view::insert_intent(locked->state, intent));
    STORE_TRY(db(transaction.commit()));
  }
  return acknowledge();
}

Result<void> Store::set_mtime(uint64_t ino, int64_t mtime_ns) {
  ino = target(ino);
  // Exclusive: the working copy's time changes with the intent, never during a capture.
  auto guard = this->guard(ino);
  {
    auto locked = lock();
    if (!STORE_TRY(has_item(locked->state, ino))) return fail(Error(Error::Kind::NotFound));
    auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
    const uint64_t seq = STORE_TRY(next_seq(locked->state));
    view::NewIntent intent{.seq = seq, .op = Op::Mtime, .ino = ino};
    intent.mtime_ns = mtime_ns;
    STORE_TRY(view::insert_intent(locked->state, intent));
    STORE_TRY(db(transaction.commit()));
  }
  // If this fails, the call returns here and the working copy keeps its old time.
  STORE_TRY(acknowledge());
  // A dirty working copy takes the time too, so that the next capture carries it.
  return set_work_mtime(ino, mtime_ns);
}

// An absent value removes the attribute. The change goes straight to the xattrs table without an
// intent or sequence number, so intents() does not list it.
Result<void> Store::set_xattr(uint64_t ino, std::string_view name,
                              std::optional<std::span<const uint8_t>> value, uint8_t mode) {
  ino = target(ino);
  {
    auto locked = lock();
    auto item = STORE_TRY(locked.item(ino));
    // An unlinked folder (kind 2) is refused, while an unlinked file still takes attributes until
    // it is released.
    if (!item || item->released || (item->unlinked_seq && item->kind == 2))
      return fail(Error(Error::Kind::NotFound));
    auto exists = STORE_TRY(db(locked->state.prepare("SELECT 1 FROM xattrs WHERE ino = ?1 AND name = ?2")));
    STORE_TRY(db(exists.bind_all(STORE_TRY(as_signed(ino)), name)));
    const bool present = STORE_TRY(db(exists.step()));
    const XattrMode how = xattr_mode(mode);
    if (how == XattrMode::Create && present) return fail(Error(Error::Kind::AlreadyExists));
    // Replacing or removing needs an attribute that is there; a plain set accepts both cases and
    // the upsert below overwrites an old value.
    if (!present && (how == XattrMode::Replace || !value)) return fail(Error(Error::Kind::NoAttribute));
    if (value) {
      auto upsert = STORE_TRY(
          db(locked->state.prepare("INSERT INTO xattrs (ino, name, value) VALUES (?1, ?2, ?3) "
                                   "ON CONFLICT (ino, name) DO UPDATE SET value = excluded.value")));
      STORE_TRY(db(upsert.bind_all(STORE_TRY(as_signed(ino)), name, *value)));
      STORE_TRY(db(upsert.run()));
    } else {
      auto remove = STORE_TRY(db(locked->state.prepare("DELETE FROM xattrs WHERE ino = ?1 AND name = ?2")));
      STORE_TRY(db(remove.bind_all(STORE_TRY(as_signed(ino)), name)));
      STORE_TRY(db(remove.run()));
    }
    // No update hook reports a table without row ids.
    locked->changed_attributes.insert(ino);
  }
  return acknowledge();
}

Result<std::vector<Intent>> Store::intents() {
  auto snapshot = STORE_TRY(this->snapshot());
  return view::intents_in(*snapshot, snapshot->intents);
}

Result<bool> Store::unlinked(uint64_t ino) {
  ino = target(ino);
  return read([&](Reading& reads) { return view::is_unlinked(reads, ino); });
}

// True only for an unlinked item that has no node id and for which no create is found either; an
// item with a node id gives false even when unlinked.
Result<bool> Store::removed(uint64_t ino) {
  ino = target(ino);
  return read([&](Reading& reads) -> Result<bool> {
    auto item = STORE_TRY(reads.item(ino));
    if (!item || !item->unlinked_seq || item->node_id) return false;
    return !STORE_TRY(reads.created(ino)).has_value();
  });
}

}  // namespace ksfs_mount::store
