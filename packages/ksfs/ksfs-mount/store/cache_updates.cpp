// Updates of the cached published tree: complete or partial listings (`fill`), the
// repository watch's changes (`apply_changes`) and a fresh start (`resync`). Each holds
// the store lock from its cursor read to its last step; cache.db and state.db are
// separate transactions, in a fixed order.
#include "store/cache_updates.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "ksfs-format/name/name.h"
#include "store/columns.h"
#include "store/kept.h"
#include "store/namespace/settle.h"

namespace ksfs_mount::store {

using kest::sqlite::Transaction;
namespace {

using RemoteEntry = kest::ksfs::v1::Entry;
using kest::ksfs::v1::NodeChange;

constexpr int64_t kDirectory = 2;
constexpr int64_t kSymlink = 3;

// A node id as a log line may carry it: printable ASCII of at most 128 bytes.
std::string loggable(std::string_view node) {
  // Spaces and control bytes are excluded too, so an id cannot split a log line. Bytes above 0x7e
  // fail whether char is signed or not.
  const bool plain =
      node.size() <= 128 && std::all_of(node.begin(), node.end(), [](char c) { return c > ' ' && c < 0x7f; });
  return plain ? std::string(node) : std::string("(an id that cannot be shown)");
}

// Why a listed entry is left out of the cache, or nothing: a name no program can open,
// a size no file has, or a link whose target would be cut at its NUL byte.
std::optional<std::string_view> left_out(const RemoteEntry& entry) {
  // The sizes and lengths here are in bytes. A length of 2^63 would not fit the signed column, and
  // cache_entry would then fail the whole listing instead of one entry.
  if (entry.name().size() > ksfs_format::name::MAX_NAME_BYTES) return "its name is longer than 255 bytes";
  if (entry.has_selection() && entry.selection().length() > static_cast<uint64_t>(INT64_MAX))
    return "its size is 2^63 bytes or more";
  if (static_cast<int64_t>(entry.kind()) == kSymlink &&
      entry.symlink_target().find('\0') != std::string::npos)
    return "its link target holds a NUL byte";
  return std::nullopt;
}

}  // namespace

// Writes one row, guarded by the sequence it was listed at. With a row stored at 12, an entry
// listed at 10 changes nothing and still succeeds, while one listed at 12 or later replaces every
// column. Late answers therefore cannot undo newer ones.
Result<void> cache_entry(Connection& cache, std::string_view repo_id, const RemoteEntry& entry,
                         uint64_t seq) {
  auto upsert = STORE_TRY(db(cache.prepare(
      "INSERT INTO entries (repo_id, node_id, parent_id, name, fold_key, kind, mode, mtime_ns, admission_id, "
      "content_id, length, conflicted, symlink_target, listed_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, "
      "?11, ?12, ?13, ?14) ON CONFLICT (repo_id, node_id) DO UPDATE SET parent_id = excluded.parent_id, name "
      "= "
      "excluded.name, fold_key = excluded.fold_key, kind = excluded.kind, mode = excluded.mode, mtime_ns = "
      "excluded.mtime_ns, admission_id = excluded.admission_id, content_id = excluded.content_id, length = "
      "excluded.length, conflicted = excluded.conflicted, symlink_target = excluded.symlink_target, "
      "listed_seq = "
      "excluded.listed_seq WHERE excluded.listed_seq >= entries.listed_seq")));
  // An entry without a selection stores NULL for both ids, which passed_unselected tells apart
  // from an empty text. The views point into the entry, which outlives the statement's run.
  std::optional<std::string_view> admission;
  std::optional<std::string_view> content;
  int64_t length = 0;
  if (entry.has_selection()) {
    admission = entry.selection().admission_id();
    content = entry.selection().content_id();
    length = STORE_TRY(as_signed(entry.selection().length()));
  }
  STORE_TRY(
      db(upsert.bind_all(repo_id, entry.node_id(), entry.parent_node_id(), entry.name(),
                         ksfs_format::name::comparison_key(entry.name()), static_cast<int64_t>(entry.kind()),
                         static_cast<int64_t>(entry.mode()), entry.mtime_ns(), admission, content, length,
                         int64_t{entry.conflicted()}, entry.symlink_target(), STORE_TRY(as_signed(seq)))));
  STORE_TRY(db(upsert.run()));
  return {};
}

// Finds inodes whose own published generation has been passed by the cursor while the cached entry
// shows another admission. The range excludes the lower end and includes the cursor: with lower 10
// and the cursor at 12, generations published at 11 and 12 are examined.
Result<std::vector<uint64_t>> passed_unselected(Store::Locked& locked, std::string_view repo_id,
                                                uint64_t lower) {
  std::vector<uint64_t> out;
  auto cursor = STORE_TRY(view::cursor(locked, repo_id));
  if (!cursor) return out;
  struct Row {
    uint64_t ino = 0;
    std::optional<std::string> admission;
    std::optional<std::string> node;
  };
  std::vector<Row> rows;
  {
    // CROSS JOIN keeps the range of published generations the outer loop: planned freely,
    // SQLite walks every item of the repository instead.
    auto select = STORE_TRY(db(locked->state.prepare(
        "SELECT g.ino, g.admission_id, i.node_id FROM generations g CROSS JOIN items i ON i.ino = g.ino WHERE "
        "g.phase = "
        "'ready' AND g.conflicted = 0 AND i.repo_id = ?1 AND g.repo_seq > ?2 AND g.repo_seq <= ?3 ORDER BY "
        "g.repo_seq, g.ino, g.generation")));
    STORE_TRY(db(select.bind_all(repo_id, static_cast<int64_t>(lower), cursor->after_seq)));
    while (STORE_TRY(db(select.step()))) {
      Columns c(select);
      Row row{STORE_TRY(c.u64(0)), {}, {}};
      if (auto a = STORE_TRY(c.opt_text(1))) row.admission = a->str();
      if (auto n = STORE_TRY(c.opt_text(2))) row.node = n->str();
      rows.push_back(std::move(row));
    }
  }
  // An inode can have several generations in the range. The set keeps it from being reported
  // twice, and the output stays in publication order.
  std::set<uint64_t> seen;
  for (const Row& row : rows) {
    if (!row.node) continue;
    auto select = STORE_TRY(
        db(locked.cache().prepare("SELECT admission_id FROM entries WHERE repo_id = ?1 AND node_id = ?2")));
    STORE_TRY(db(select.bind_all(repo_id, *row.node)));
    // A node with no cached entry is skipped, as there is no selected admission to compare with.
    if (!STORE_TRY(db(select.step()))) continue;
    std::optional<std::string> cached;
    if (!select.column_is_null(0)) cached = std::string(select.column_text(0));
    select.reset();
    if (cached != row.admission && seen.insert(row.ino).second) out.push_back(row.ino);
  }
  return out;
}

// Narrows the nodes to those that have an inode here. When the snapshot cannot vouch for that, the
// whole list is returned, which costs more lookups but misses none.
std::vector<std::string> Store::bound_nodes(Inner& inner, std::string_view repo_id,
                                            const std::vector<std::string>& nodes) {
  // Under the lock the published snapshot holds every committed items row, unless its
  // publish failed (stale) or an items row changed since; then each is asked of state.db.
  std::shared_ptr<const Snapshot> current = cell_.load();
  if (current->stale) return nodes;
  {
    std::lock_guard guard(inner.changed_rows->mutex);
    // The set is ordered by table and then by row, so seeking the smallest possible items key
    // finds a changed items row, if there is one, without a scan.
    auto changed = inner.changed_rows->rows.lower_bound(std::make_pair(Table{Table::items}, INT64_MIN));
    if (changed != inner.changed_rows->rows.end() && changed->first == Table{Table::items}) return nodes;
  }
  std::vector<std::string> out;
  for (const std::string& node : nodes)
    if (current->ino_of(repo_id, node)) out.push_back(node);
  return out;
}

Result<bool> Store::fill(uint64_t dir, std::string_view revision, uint64_t seq,
                         std::span<const RemoteEntry> listed, bool complete) {
  // This record lives on the caller's stack and the queue holds a pointer to it, so the function
  // must not return between queueing it and having its result.
  Filling mine{.dir = dir, .revision = revision, .seq = seq, .complete = complete};
  // An entry the mount cannot show is left out alone; the rest of the folder lists.
  mine.entries.reserve(listed.size());
  for (const RemoteEntry& entry : listed) {
    if (auto why = left_out(entry)) {
      std::fprintf(stderr, "the file service listed node %s in folder node %s, left out: %.*s\n",
                   loggable(entry.node_id()).c_str(), loggable(entry.parent_node_id()).c_str(),
                   static_cast<int>(why->size()), why->data());
      std::fflush(stderr);
      continue;
    }
    mine.entries.push_back(&entry);
  }
  {
    std::lock_guard queue(binds_mutex_);
    mine.bind = bind_on_fill_.erase(dir) > 0;  // a binding asked for goes with this fill, whatever it answers
  }
  {
    std::unique_lock queue(fills_mutex_);
    fills_.push_back(&mine);
    // One caller at a time stores every listing queued by then, under one hold; the
    // others wait for their answer, or for their turn when it came too late.
    fills_done_.wait(queue, [&] { return mine.result.has_value() || !filling_; });
    if (mine.result) return std::move(*mine.result);
    filling_ = true;
  }
  // Gives the turn back on every way out. It is declared before the last lock_guard below and so
  // destroyed after it; otherwise its destructor would lock a mutex this thread already holds.
  struct Turn {
    Store* store;
    ~Turn() {
      {
        std::lock_guard queue(store->fills_mutex_);
        store->filling_ = false;
      }
      store->fills_done_.notify_all();
    }
  } turn{this};
  std::vector<Filling*> batch;
  {
    // The store lock is taken before the queue is emptied, so listings queued while this thread
    // waited for the lock join the same commit.
    auto locked = lock();
    {
      std::lock_guard queue(fills_mutex_);
      // This caller's own listing is still in the queue, because it had no result when the turn
      // was free. The batch therefore includes it, and its result is set below.
      batch.swap(fills_);
    }
    fill_all(locked, batch);
  }
  // Answered once the hold is over, as a fill alone answers.
  std::lock_guard queue(fills_mutex_);
  // Once the mutex is released, a waiter that sees its result may return and destroy its record,
  // so the batch pointers must not be used after this.
  for (Filling* filling : batch) filling->result = std::move(filling->answer);
  return std::move(*mine.result);
}

// Decides whether a listing may be stored and fills in its repository and node for fill_rows.
// False means it is out of date or the repository has no cursor yet, which is no error.
Result<bool> Store::fill_checked(Locked& locked, Filling& filling) {
  filling.repo = STORE_TRY(view::repo_of(locked, filling.dir));
  auto cursor = STORE_TRY(view::cursor(locked, filling.repo));
  if (!cursor) return false;
  auto node = STORE_TRY(view::node_of(locked, filling.dir));
  if (!node) return fail(Error(Error::Kind::NotFound));
  filling.node = node->second;
  if (filling.revision != cursor->head_revision_id) {
    // A listing of another revision is stored only when complete and no resync nor
    // change of the directory came after it.
    if (!filling.complete) return false;
    auto resynced =
        STORE_TRY(db(locked->cache_db.prepare("SELECT resynced_seq FROM watch_cursors WHERE repo_id = ?1")));
    STORE_TRY(db(resynced.bind_all(filling.repo)));
    // With a listing taken at 20, a resync at 25 refuses it and one at 20 does not. A NULL here
    // reads as 0 and refuses nothing.
    if (STORE_TRY(db(resynced.step())) && static_cast<uint64_t>(resynced.column_int64(0)) > filling.seq) return false;
    resynced.reset();
    auto changed = STORE_TRY(
        db(locked->cache_db.prepare("SELECT changed_seq FROM dirs WHERE repo_id = ?1 AND node_id = ?2")));
    STORE_TRY(db(changed.bind_all(filling.repo, filling.node)));
    // The same comparison against the directory's last noted change, which apply_changes writes
    // even for directories that were never listed.
    if (STORE_TRY(db(changed.step())) && static_cast<uint64_t>(changed.column_int64(0)) > filling.seq) return false;
    changed.reset();
  }
  return true;
}

Result<void> Store::fill_rows(Locked& locked, const Filling& filling) {
  const int64_t s = STORE_TRY(as_signed(filling.seq));
  if (filling.complete) {
    // A complete listing also says what is gone. At sequence 20, a child stored at 18 and no
    // longer listed disappears, while one stored at 23 by a later change stays, and cache_entry
    // leaves it as it is. A partial listing removes nothing.
    STORE_TRY(run(locked->cache_db, "DELETE FROM entries WHERE repo_id = ?1 AND parent_id = ?2 AND listed_seq <= ?3",
                  filling.repo, filling.node, s));
    STORE_TRY(run(locked->cache_db,
                  "INSERT INTO dirs (repo_id, node_id, complete) VALUES (?1, ?2, 1) ON CONFLICT (repo_id, node_id) "
                  "DO UPDATE SET complete = 1",
                  filling.repo, filling.node));
  }
  for (const RemoteEntry* entry : filling.entries)
    STORE_TRY(cache_entry(locked->cache_db, filling.repo, *entry, filling.seq));
  return {};
}

void Store::fill_all(Locked& locked, std::span<Filling* const> batch) {
  // Every listing's rows in one cache.db commit; the checks of each see the rows of those
  // before it. A failed write undoes them all, and each is then stored alone.
  std::vector<Filling*> stored;
  // An early return from this lambda destroys the uncommitted transaction, which undoes the rows
  // of the whole batch.
  auto together = [&]() -> Result<void> {
    auto transaction = STORE_TRY(db(Transaction::begin(locked->cache_db)));
    for (Filling* filling : batch) {
      // A listing that is refused or fails its check keeps that answer and does not stop the
      // others. Only a failed write or commit ends the shared attempt.
      filling->answer = fill_checked(locked, *filling);
      if (!filling->answer || !*filling->answer) continue;
      STORE_TRY(fill_rows(locked, *filling));
      stored.push_back(filling);
    }
    STORE_TRY(db(transaction.commit()));
    return {};
  };
  if (auto done = together(); !done) {
    // The listings noted so far were rolled back with the rest. Their answers are set afresh
    // below, one transaction for each listing.
    stored.clear();
    for (Filling* filling : batch) {
      filling->answer = [&]() -> Result<bool> {
        auto transaction = STORE_TRY(db(Transaction::begin(locked->cache_db)));
        if (!STORE_TRY(fill_checked(locked, *filling))) return false;
        STORE_TRY(fill_rows(locked, *filling));
        STORE_TRY(db(transaction.commit()));
        return true;
      }();
      if (filling->answer && *filling->answer) stored.push_back(filling);
    }
  }
  std::vector<uint64_t> binds;
  std::vector<Invalidation> invalidations;
  for (Filling* filling : stored) {
    auto after = [&]() -> Result<void> {
      // Sorted and without repeats, so a node listed twice is handled once.
      std::vector<std::string> nodes;
      for (const RemoteEntry* entry : filling->entries) nodes.push_back(entry->node_id());
      const std::set<std::string> ordered(nodes.begin(), nodes.end());
      nodes.assign(ordered.begin(), ordered.end());
      auto dropped =
          STORE_TRY(drop_superseded_work(locked, filling->repo, bound_nodes(*locked, filling->repo, nodes), true));
      STORE_TRY(overtake_refusals(locked, filling->repo, filling->seq, nodes));
      for (uint64_t ino : dropped) invalidations.push_back(Invalidation::inode(ino, true));
      return {};
    };
    // The rows are already committed at this point. The caller gets the error although the listing
    // stays in the cache, and the folder is not bound in this pass.
    if (auto done = after(); !done) {
      filling->answer = kest::unexpected(done.error());
      continue;
    }
    // Only stored listings get here, so a binding that was asked for along with a refused listing
    // is not made by this fill.
    if (filling->bind) binds.push_back(filling->dir);
  }
  // The listings stand without their binding: a folder that could not be bound here is
  // bound when it is read, as any unbound folder.
  if (!binds.empty() && !view::bind_children(locked, locked->state, binds) && binds.size() > 1)
    for (uint64_t dir : binds) (void)view::bind_children(locked, locked->state, dir);
  // The new snapshot goes out before the invalidations, so a program that reads again because of
  // them finds the new state.
  publish(*locked);
  if (!invalidations.empty()) invalidate(std::move(invalidations));
}

Result<bool> Store::apply_changes(const Repository& repository, const WatchCursor& from,
                                  std::string_view head, uint64_t seq, std::span<const NodeChange> changes) {
  auto locked = lock_behind();
  const std::string& repo = repository.repo_id;
  // The changes apply only on top of the exact position and revision they were read from. If the
  // cursor has moved, or there is none, false is returned and nothing is written.
  auto cursor = STORE_TRY(view::cursor(locked, repo));
  if (!cursor || cursor->after_seq != from.after_seq || cursor->head_revision_id != from.head_revision_id)
    return false;

  Touched touched;
  std::vector<std::string> nodes;
  for (const NodeChange& change : changes) {
    nodes.push_back(change.node_id());
    // Both sides count: a rename touches the name in the old folder and the one in the new. A
    // parent without an inode here adds no name.
    for (const RemoteEntry* side :
         {change.has_before() ? &change.before() : nullptr, change.has_after() ? &change.after() : nullptr}) {
      if (!side) continue;
      if (auto parent = STORE_TRY(locked.ino_of(repo, side->parent_node_id())))
        touched.names.emplace(*parent, side->name());
    }
    if (auto ino = STORE_TRY(locked.ino_of(repo, change.node_id()))) touched.inodes.insert(*ino);
  }
  STORE_TRY(view::settling(locked, repo, seq, touched));
  // Taken before the first write and compared at the end with a second view of the same names and
  // inodes, so whatever can change must be in touched by now.
  View before = view_now(locked, touched);

  // Kept bytes whose node goes away are moved into recovery/ before the cache forgets it.
  auto gone = STORE_TRY(kept_gone(locked, repo, changes));
  if (!gone.empty()) {
    std::vector<std::pair<uint64_t, std::vector<PendingMove>>> moves;
    {
      // The moves of all inodes concerned are recorded in one state.db commit. Finishing them
      // waits for durable() below, so that the file work does not run ahead of its record.
      auto transaction = STORE_TRY(db(Transaction::begin(locked->state)));
      for (uint64_t ino : gone) moves.emplace_back(ino, STORE_TRY(recover_kept_in(locked, ino)));
      STORE_TRY(db(transaction.commit()));
    }
    STORE_TRY(durable());
    for (auto& [ino, list] : moves) STORE_TRY(finish_moves_unless_open(locked, ino, std::move(list)));
  }

  {
    // Rows, directory marks and the cursor share this transaction. A crash leaves the cache wholly
    // before or wholly after these changes, and the watch can go on from the stored cursor.
    auto transaction = STORE_TRY(db(Transaction::begin(locked->cache_db)));
    const int64_t s = STORE_TRY(as_signed(seq));
    // Per noted directory node: whether its completeness stays.
    std::map<std::string, bool> noted;
    for (const NodeChange& change : changes) {
      const bool has_before = change.has_before();
      const bool has_after = change.has_after();
      // True when a directory's set of names changes: a creation, a removal, another parent or
      // another name. A change of content or mode alone leaves the directory marks untouched.
      const bool moved = !has_before || !has_after ||
                         change.before().parent_node_id() != change.after().parent_node_id() ||
                         change.before().name() != change.after().name();
      if (moved) {
        // emplace does not overwrite, so a folder already marked as removed stays so when one of
        // its children follows.
        for (const RemoteEntry* side :
             {has_before ? &change.before() : nullptr, has_after ? &change.after() : nullptr})
          if (side && !side->parent_node_id().empty()) noted.emplace(side->parent_node_id(), true);
      }
      if (!has_after) {
        STORE_TRY(run(locked->cache_db, "DELETE FROM entries WHERE repo_id = ?1 AND node_id = ?2", repo,
                      change.node_id()));
        // Assignment, unlike emplace, overrides an earlier true: a removed directory loses its
        // completeness in whichever order the changes arrive.
        noted[change.node_id()] = false;
      } else {
        STORE_TRY(cache_entry(locked->cache_db, repo, change.after(), seq));
        // A directory that first appears here starts as complete, so it needs no listing; its
        // children arrive as changes of their own.
        if (!has_before && static_cast<int64_t>(change.after().kind()) == kDirectory)
          STORE_TRY(run(
              locked->cache_db,
              "INSERT INTO dirs (repo_id, node_id, complete, changed_seq) VALUES (?1, ?2, 1, ?3) ON "
              "CONFLICT (repo_id, node_id) DO UPDATE SET complete = 1, changed_seq = excluded.changed_seq",
              repo, change.after().node_id(), s));
      }
    }
    // A directory without a row gets one marked incomplete, just to hold changed_seq for
    // fill_checked. An existing mark of 1 stays 1 when the directory is kept and becomes 0 when it
    // is not.
    for (const auto& [node, keeps] : noted)
      STORE_TRY(run(
          locked->cache_db,
          "INSERT INTO dirs (repo_id, node_id, complete, changed_seq) VALUES (?1, ?2, 0, ?3) ON CONFLICT "
          "(repo_id, node_id) DO UPDATE SET complete = complete AND ?4, changed_seq = excluded.changed_seq",
          repo, node, s, int64_t{keeps}));
    STORE_TRY(run(locked->cache_db,
                  "UPDATE watch_cursors SET after_seq = ?2, head_revision_id = ?3 WHERE repo_id = ?1", repo,
                  s, head));
    STORE_TRY(db(transaction.commit()));
  }

  // The new cache stays; a failure from here on makes the kernel forget everything.
  auto after_commit = [&]() -> Result<std::vector<Invalidation>> {
    STORE_TRY(settle_through(locked, repo, seq));
    const std::set<std::string> ordered(nodes.begin(), nodes.end());
    const std::vector<std::string> changed(ordered.begin(), ordered.end());
    auto dropped = STORE_TRY(drop_superseded_work(locked, repo, changed, false));
    STORE_TRY(overtake_refusals(locked, repo, seq, nodes));
    publish(*locked);
    // The cursor now stands at seq, so the range runs from just after the old position up to it.
    auto unselected = STORE_TRY(passed_unselected(locked, repo, static_cast<uint64_t>(from.after_seq)));
    View now = view_now(locked, touched);
    auto batch = view::changed_view(touched, before, now);
    // These inodes are added by hand because the difference between the two views need not show
    // them.
    for (uint64_t ino : dropped) batch.push_back(Invalidation::inode(ino, true));
    for (uint64_t ino : unselected) batch.push_back(Invalidation::inode(ino, true));
    return batch;
  };
  auto batch = after_commit();
  if (!batch) {
    // The cursor has already moved, so the same changes will not be accepted again to work out a
    // finer list. Forgetting everything is what keeps the kernel from showing old entries.
    invalidate({Invalidation::all()});
    return kest::unexpected(batch.error());
  }
  if (!batch->empty()) invalidate(std::move(*batch));
  return true;
}

Result<void> Store::resync(const Repository& repository, std::string_view head, uint64_t seq, bool keep) {
  auto locked = lock();
  const std::string& repo = repository.repo_id;
  auto cursor = STORE_TRY(view::cursor(locked, repo));
  // An existing cursor ends the call if the caller wants it kept or if it is already past seq. At
  // exactly seq the cache is still cleared, and without a cursor one is always written.
  if (cursor && (keep || static_cast<uint64_t>(cursor->after_seq) > seq)) return {};
  {
    auto& cache = locked->cache_db;
    auto written = [&]() -> Result<void> {
      auto transaction = STORE_TRY(db(Transaction::begin(cache)));
      const int64_t s = STORE_TRY(as_signed(seq));
      STORE_TRY(run(cache, "DELETE FROM entries WHERE repo_id = ?1", repo));
      STORE_TRY(run(cache, "DELETE FROM dirs WHERE repo_id = ?1", repo));
      // The second parameter fills both after_seq and resynced_seq, and the latter is what makes
      // fill_checked refuse listings of another revision taken earlier.
      STORE_TRY(run(
          cache,
          "INSERT OR REPLACE INTO watch_cursors (repo_id, after_seq, head_revision_id, resynced_seq) VALUES "
          "(?1, ?2, ?3, ?2)",
          repo, s, head));
      STORE_TRY(db(transaction.commit()));
      return {};
    }();
    if (!written) {
      // The lambda's transaction object is gone by now; this covers a connection that is still
      // inside a transaction, which would make the next BEGIN fail.
      if (cache.in_transaction()) (void)cache.exec("ROLLBACK");
      return kest::unexpected(written.error());
    }
  }
  STORE_TRY(settle_through(locked, repo, seq));
  invalidate({Invalidation::all()});
  // Wakes one thread waiting on this condition, after the new cursor is committed.
  watch_.notify_one();
  return {};
}

// Works on the state.db connection without a transaction of its own. The caller opens and commits
// one, as apply_changes does to cover several inodes at once.
Result<std::vector<PendingMove>> Store::recover_kept_in(Locked& locked, uint64_t ino) {
  return store::recover_kept_in(locked->state, ino, kUnbounded);
}

}  // namespace ksfs_mount::store
