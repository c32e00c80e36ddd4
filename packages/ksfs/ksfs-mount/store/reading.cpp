/*
 * Answers a view's questions from two sources: rows of state.db held in memory by a shared
 * snapshot, and rows of cache.db read through a connection inside an open read transaction.
 * Readers lends those connections, and the destructor of Reader brings them back, either still in
 * their transaction or after a COMMIT. An epoch decides which views may share a transaction, and a
 * round number, raised by end_kept, stops older transactions from being kept again. Reading looks
 * for cached entries among its prefetched rows before it queries. The mutex guards the pool's list
 * and round, and is not held while SQL runs.
 */
#include "store/reading.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/crypto/random.h"
#include "store/columns.h"
#include "store/render.h"

namespace ksfs_mount::store {
namespace {

// The column order is a contract with cached_row and entry_columns, which read by position. The
// LEFT JOIN keeps an entry whose repository has no cursor row; it then reads as after_seq 0 and no
// head revision.
constexpr std::string_view kCachedSelect =
    "SELECT e.node_id, e.mode, e.mtime_ns, e.length, e.conflicted, e.admission_id, e.listed_seq, "
    "COALESCE(c.after_seq, 0), c.head_revision_id FROM entries e LEFT JOIN watch_cursors c ON c.repo_id = "
    "e.repo_id WHERE e.repo_id = ?1 AND e.node_id = ?2";
// The children's entries, and apart from them their repository's one cursor row.
constexpr std::string_view kPrefetchSelect =
    "SELECT node_id, mode, mtime_ns, length, conflicted, admission_id, listed_seq FROM entries "
    "WHERE repo_id = ?1 AND parent_id = ?2";
// Without a cursor row this yields no row at all, so COALESCE covers only a NULL in an existing
// row and prefetch supplies the default for the other case.
constexpr std::string_view kCursorSelect =
    "SELECT COALESCE(after_seq, 0), head_revision_id FROM watch_cursors WHERE repo_id = ?1";

// Drawn once, at the first call; the static's initialization is thread-safe. It must stay the same
// for the whole process, or an index built earlier could no longer be searched.
uint64_t process_key() {
  static const uint64_t key = [] {
    uint64_t value = 0;
    kest::crypto::fill_random(std::span(reinterpret_cast<uint8_t*>(&value), sizeof value));
    return value;
  }();
  return key;
}

}  // namespace

// The defaults that the locked views keep.
Result<std::optional<Cached>> Reads::cached(std::string_view repo_id, std::string_view node_id) {
  // Goes through the virtual cache(), so the query runs on whichever connection the view holds.
  return snapshot::cached(cache(), repo_id, node_id);
}
// Prefetching is only a speed-up, so doing nothing counts as success: later calls of the default
// cached() query row by row.
Result<void> Reads::prefetch(std::string_view, std::string_view) { return {}; }
void Reads::keep(std::string_view, std::string_view, Cached) {}
void Reads::behind_disk() {}

namespace snapshot {

namespace {

// Columns 1 to 6 of a cached-entry row (mode to listed_seq), the cursor's left as they are.
DbResult<void> entry_columns(const Columns& c, Cached& out) {
  // NULL leaves the mode unset. The range is checked before the cast because 4294967296 would
  // otherwise wrap to 0 and -1 to 4294967295.
  if (auto mode = COLUMN(c.opt_i64(1))) {
    if (*mode < 0 || *mode > 0xffffffffLL) return kest::unexpected(Columns::out_of_range(1, *mode));
    out.mode = static_cast<uint32_t>(*mode);
  }
  out.mtime_ns = COLUMN(c.opt_i64(2));
  out.length = COLUMN(c.opt_u64(3));
  // Three states survive: NULL stays unset, 0 becomes false and any other number true.
  if (auto conflicted = COLUMN(c.opt_i64(4))) out.conflicted = *conflicted != 0;
  out.admission_id = COLUMN(c.opt_text(5));
  out.listed_seq = COLUMN(c.u64(6));
  return {};
}

}  // namespace

// Expects the columns of kCachedSelect: the node id at 0, the entry at 1 to 6 and the cursor at 7
// and 8. One bad column fails the whole row.
DbResult<std::pair<Text, Cached>> cached_row(const Statement& row) {
  const Columns c(row);
  Cached out;
  Text node = COLUMN(c.text(0));
  if (auto entry = entry_columns(c, out); !entry) return kest::unexpected(std::move(entry).error());
  out.after_seq = COLUMN(c.u64(7));
  out.head_revision_id = COLUMN(c.opt_text(8));
  return std::make_pair(std::move(node), std::move(out));
}

Result<std::optional<Cached>> cached(Connection& cache, std::string_view repo_id, std::string_view node_id) {
  auto select = STORE_TRY(db(cache.prepare(kCachedSelect)));
  STORE_TRY(db(select.bind_all(repo_id, node_id)));
  // A missing entry is a success holding an empty optional, so callers can tell it from a failed
  // query.
  if (!STORE_TRY(db(select.step()))) return std::optional<Cached>();
  return std::optional<Cached>(STORE_TRY(cached_row(select)).second);
}

// One statement of a read transaction's edge, from the connection's statement cache: a
// view is begun and ended at every read, so parsing them anew each time is not free.
namespace {

// One step is enough for BEGIN and COMMIT, which finish in it.
kest::Result<void> step_once(Connection& connection, std::string_view sql) {
  auto statement = TRY(connection.prepare(sql));
  TRY(statement.step());
  return {};
}

}  // namespace

Reader::Reader(std::shared_ptr<Readers> pool, Connection connection, uint64_t round, std::optional<uint64_t> epoch)
    : pool_(std::move(pool)), connection_(std::move(connection)), round_(round), epoch_(epoch) {}

Reader::~Reader() {
  // A moved-from Reader holds no connection, so only the last holder hands it back.
  if (!connection_) return;
  if (epoch_) {
    // An empty answer means the pool has dealt with the connection, by storing or closing it. A
    // connection coming back means end_kept ran since this transaction began, so it must be ended
    // below.
    auto back = pool_->keep(std::move(*connection_), *epoch_, round_);
    if (!back) return;
    connection_ = std::move(back);
  }
  if (step_once(*connection_, "COMMIT")) pool_->give(std::move(*connection_));
  // A failed end closes the connection; the answers already given stand.
}

}  // namespace snapshot

Result<snapshot::Reader> Readers::get() { return begin(std::unique_lock(mutex_)); }

// Only an exact epoch match is shared, and a hit runs no SQL. The current round_ is right for it:
// end_kept empties the list of kept connections under the same lock that raises the round, so one
// found here belongs to this round.
Result<snapshot::Reader> Readers::get_at(uint64_t epoch) {
  std::unique_lock guard(mutex_);
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->epoch != epoch) continue;
    Connection connection = std::move(it->connection);
    // A reverse iterator's base() points one past its element, so the next one's base() is the
    // element itself. With three idle and the last one chosen, this erases index 2.
    idle_.erase(std::next(it).base());
    return snapshot::Reader(shared_from_this(), std::move(connection), round_, epoch);
  }
  return begin(std::move(guard));
}

// Takes the lock over from the caller, to release it before any SQL. The Reader returned has no
// epoch, so its transaction is ended on drop unless shared_at marks it.
Result<snapshot::Reader> Readers::begin(std::unique_lock<std::mutex> guard) {
  std::optional<Connection> connection;
  bool in_transaction = false;
  // An idle connection outside a transaction first, so that kept ones stay for their views.
  auto it = std::find_if(idle_.rbegin(), idle_.rend(), [](const Idle& idle) { return !idle.epoch; });
  // When every idle connection is kept, the last one is taken over rather than opening another.
  if (it == idle_.rend() && !idle_.empty()) it = idle_.rbegin();
  if (it != idle_.rend()) {
    in_transaction = it->epoch.has_value();
    connection.emplace(std::move(it->connection));
    idle_.erase(std::next(it).base());
  }
  // Read under the lock and before BEGIN. If end_kept runs after this point, the round is already
  // old when the reader is dropped and its transaction is not kept.
  const uint64_t round = round_;
  guard.unlock();
  // SQLite refuses a BEGIN inside an open transaction, so the one taken over has to end first.
  if (in_transaction) STORE_TRY(db(snapshot::step_once(*connection, "COMMIT")));
  if (!connection) {
    kest::sqlite::Options options;
    options.mode = kest::sqlite::OpenMode::read_only;
    options.wal = false;
    options.foreign_keys = false;
    options.busy_timeout = std::chrono::seconds(5);
    connection.emplace(STORE_TRY(db(Connection::open(path_, options))));
  }
  // The first read fixes the transaction's view of cache.db now, not at the caller's
  // first query.
  STORE_TRY(db(snapshot::step_once(*connection, "BEGIN")));
  {
    // Stepping matters here, not the row: in SQLite a plain BEGIN takes no view until something is
    // read. The block ends the statement before the connection is moved into the Reader.
    auto first = db(connection->prepare("SELECT 1 FROM watch_cursors LIMIT 1"));
    DbResult<bool> stepped = first ? db(first->step()) : DbResult<bool>(kest::unexpected(first.error()));
    // Tests for an error, not for the bool inside: an empty watch_cursors gives false without
    // failing.
    if (!stepped) return fail(stepped.error());
  }
  return snapshot::Reader(shared_from_this(), std::move(*connection), round);
}

// Idle kept transactions are ended here. Those in use carry the old round, so keep() refuses them
// when their readers are dropped and they commit then.
void Readers::end_kept() {
  std::vector<Connection> ending;
  {
    std::lock_guard guard(mutex_);
    ++round_;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (!it->epoch) {
        ++it;
        continue;
      }
      ending.push_back(std::move(it->connection));
      it = idle_.erase(it);
    }
  }
  // Runs after the lock is released, since give() takes the same mutex and would deadlock. A
  // connection whose COMMIT fails is not given back and closes with the vector.
  for (auto& connection : ending)
    if (snapshot::step_once(connection, "COMMIT")) give(std::move(connection));
}

size_t Readers::idle() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

size_t Readers::kept() const {
  std::lock_guard guard(mutex_);
  // Tests whether an epoch is present, so epoch 0 counts as well.
  return static_cast<size_t>(std::count_if(idle_.begin(), idle_.end(), [](const Idle& idle) { return idle.epoch; }));
}

// The connection must be outside any transaction, as begin() will issue BEGIN on it directly. With
// eight already idle it is closed instead.
void Readers::give(Connection connection) {
  std::lock_guard guard(mutex_);
  if (idle_.size() < kIdle) idle_.push_back(Idle{std::move(connection), std::nullopt});
}

std::optional<Connection> Readers::keep(Connection connection, uint64_t epoch, uint64_t round) {
  std::lock_guard guard(mutex_);
  // An older round means a checkpoint has asked for such transactions to end, so the caller gets
  // the connection back to commit it.
  if (round != round_) return connection;
  // A full pool closes the connection, which ends its transaction.
  if (idle_.size() < kIdle) idle_.push_back(Idle{std::move(connection), epoch});
  return std::nullopt;
}

Reading::Reading(std::shared_ptr<const Snapshot> snapshot, snapshot::Reader reader)
    : snapshot_(std::move(snapshot)), reader_(std::move(reader)) {}

// Mixing in the process key makes bucket placement differ between processes, so nothing may rely
// on the order of the index.
size_t Reading::KeyHash::operator()(std::string_view node) const {
  const size_t a = process_key();
  const size_t b = std::hash<std::string_view>()(node);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

Result<std::optional<Item>> Reading::item(uint64_t ino) {
  const Item* item = snapshot_->items.find(ino);
  return item ? std::optional(*item) : std::nullopt;
}

Result<std::optional<uint64_t>> Reading::ino_of(std::string_view repo_id, std::string_view node_id) {
  return snapshot_->ino_of(repo_id, node_id);
}

// Two lookups: the parent and folded name give a rowid, and the rowid gives the overlay row. A row
// may have no inode, which differs from finding no row. The caller passes the name already folded.
Result<std::optional<PendingName>> Reading::pending(uint64_t parent, std::string_view fold) {
  const int64_t* rowid = snapshot_->named.find(std::make_pair(parent, Text(fold)));
  if (!rowid) return std::optional<PendingName>();
  const Pending* row = snapshot_->overlay.find(*rowid);
  if (!row) return std::optional<PendingName>();
  return std::optional(PendingName{row->name, row->ino});
}

Result<std::optional<Place>> Reading::place(uint64_t ino) {
  // Starting at the smallest rowid finds the inode's first pair, or the next inode's if it has
  // none; the check below rejects that one.
  const auto* placed = snapshot_->placed.first_from(std::make_pair(ino, std::numeric_limits<int64_t>::min()));
  if (!placed || placed->first != ino) return std::optional<Place>();
  const Pending* row = snapshot_->overlay.find(placed->second);
  if (!row) return std::optional<Place>();
  return std::optional(Place{row->parent, row->name});
}

// Entries come in rowid order, not by name, so a caller that needs another order must sort.
Result<std::vector<WithinEntry>> Reading::within(uint64_t parent) {
  std::vector<WithinEntry> out;
  for (auto it = snapshot_->within.lower_bound(std::make_pair(parent, std::numeric_limits<int64_t>::min()));
       it != snapshot_->within.end() && it->first == parent; ++it)
    if (const Pending* row = snapshot_->overlay.find(it->second))
      out.push_back({row->fold, row->name, row->ino});
  return out;
}

// The pointers lead into the snapshot and are valid while it is held. Rows are looked up among the
// intents first, then among the held ones.
std::vector<std::pair<uint64_t, const IntentRow*>> Reading::intents_of(uint64_t ino) const {
  std::vector<std::pair<uint64_t, const IntentRow*>> out;
  for (auto it = snapshot_->of_ino.lower_bound(std::make_pair(ino, uint64_t{0}));
       it != snapshot_->of_ino.end() && it->first == ino; ++it) {
    const IntentRow* row = snapshot_->intents.find(it->second);
    if (!row) row = snapshot_->held.find(it->second);
    if (row) out.emplace_back(it->second, row);
  }
  return out;
}

// The outer optional tells whether a create exists, the inner one whether it has a target. A
// create without a target therefore gives a set outer and an empty inner value.
Result<std::optional<std::optional<Text>>> Reading::created(uint64_t ino) {
  for (const auto& [seq, row] : intents_of(ino))
    if (row->op == "create") return std::optional<std::optional<Text>>(row->target);
  return std::optional<std::optional<Text>>();
}

Result<std::vector<AttributeIntent>> Reading::attribute_intents(uint64_t ino) {
  std::vector<AttributeIntent> out;
  for (const auto& [seq, row] : intents_of(ino)) {
    // A create is included because its row can carry a mode and mtime too; moves and other
    // operations are left out.
    if (row->op != "create" && row->op != "mode" && row->op != "mtime") continue;
    std::optional<uint32_t> mode;
    if (row->mode) mode = static_cast<uint32_t>(*row->mode);
    out.push_back({row->op, mode, row->mtime_ns, seq});
  }
  return out;
}

// Walks back from the last row and skips reclaimable ones, relying on generations_of to list them
// in rising order. Generations 1, 2 and 3 with 3 reclaimable give 2.
Result<std::optional<NewestGeneration>> Reading::newest(uint64_t ino) {
  const std::vector<GenerationRow> rows = snapshot_->generations_of(ino);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->phase == Phase::reclaimable) continue;
    return std::optional(NewestGeneration{it->generation, it->length, it->phase, it->admission_id,
                                          it->repo_seq, it->conflicted, it->projected_length, it->mtime_ns,
                                          it->seq});
  }
  return std::optional<NewestGeneration>();
}

bool Reading::is_dirty(uint64_t ino) { return snapshot_->dirty.contains(ino); }

// An unknown inode and a repository without a row both answer 0, not an error.
Result<uint64_t> Reading::acked_seq(uint64_t ino) {
  const Item* item = snapshot_->items.find(ino);
  if (!item) return uint64_t{0};
  auto repo = snapshot_->repo(item->workspace_id.view(), item->repo_id.view());
  return repo ? repo->acked_seq : 0;
}

// Later batches win. A null answer only means that this view has not read the node; it does not
// say that the entry is absent.
const Cached* Reading::fetched(std::string_view repo_id, std::string_view node_id) {
  for (auto batch = prefetched_.rbegin(); batch != prefetched_.rend(); ++batch) {
    if (batch->repo != repo_id) continue;
    auto& rows = batch->rows;
    // The listing case: a hit moves next on by one, so asking in query order needs no hashing.
    if (batch->next < rows.size() && rows[batch->next].first == node_id) return &rows[batch->next++].second;
    if (batch->index.empty())
      for (size_t i = 0; i < rows.size(); ++i) batch->index.emplace(rows[i].first, i);
    // The index keys are views into the strings of rows, so rows must not change once it is built.
    // A hit here also moves next, so that a listing can go on from that point.
    auto found = batch->index.find(node_id);
    if (found == batch->index.end()) continue;
    batch->next = found->second + 1;
    return &rows[found->second].second;
  }
  return nullptr;
}

Result<std::optional<Cached>> Reading::cached(std::string_view repo_id, std::string_view node_id) {
  if (const Cached* row = fetched(repo_id, node_id)) return std::optional(*row);
  return snapshot::cached(reader_.connection(), repo_id, node_id);
}

// The batch is stored only after the last row is read, so a failure part way leaves the earlier
// batches as they were.
Result<void> Reading::prefetch(std::string_view repo_id, std::string_view parent_id) {
  Fetched batch{std::string(repo_id), {}, 0, {}};
  auto select = STORE_TRY(db(reader_.connection().prepare(kPrefetchSelect)));
  STORE_TRY(db(select.bind_all(repo_id, parent_id)));
  // The cursor columns, read at the first entry: every entry of the repository has them.
  std::optional<std::pair<uint64_t, std::optional<Text>>> cursor;
  while (STORE_TRY(db(select.step()))) {
    const Columns c(select);
    // Checked by hand because SQLite would convert a number to text on request and hide the wrong
    // type.
    if (c.type(0) != SQLITE_TEXT) return fail(c.mismatch(0, "text"));
    Cached entry;
    STORE_TRY(snapshot::entry_columns(c, entry));
    if (!cursor) {
      auto read = STORE_TRY(db(reader_.connection().prepare(kCursorSelect)));
      STORE_TRY(db(read.bind_all(repo_id)));
      // Set before the step, so a repository without a cursor row gets 0 and no head, just as the
      // join in kCachedSelect gives.
      cursor.emplace(0, std::nullopt);
      if (STORE_TRY(db(read.step()))) {
        const Columns r(read);
        cursor->first = STORE_TRY(r.u64(0));
        cursor->second = STORE_TRY(r.opt_text(1));
      }
    }
    entry.after_seq = cursor->first;
    entry.head_revision_id = cursor->second;
    // The id is copied because SQLite's column text lasts only until the statement steps again.
    batch.rows.emplace_back(std::string(select.column_text(0)), std::move(entry));
  }
  prefetched_.push_back(std::move(batch));
  return {};
}

// Stored as a batch of one at the end, so it answers before older batches and before the database.
void Reading::keep(std::string_view repo_id, std::string_view node_id, Cached entry) {
  Fetched batch{std::string(repo_id), {}, 0, {}};
  batch.rows.emplace_back(std::string(node_id), std::move(entry));
  prefetched_.push_back(std::move(batch));
}

std::string debug(const NewestGeneration& x) {
  return render::Record("NewestGeneration")
      .field("generation", x.generation)
      .field("length", x.length)
      .field("phase", x.phase)
      .field("admission_id", x.admission_id)
      .field("repo_seq", x.repo_seq)
      .field("conflicted", x.conflicted)
      .field("projected_length", x.projected_length)
      .field("mtime_ns", x.mtime_ns)
      .field("seq", x.seq)
      .done();
}

std::string debug(const Cached& x) {
  return render::Record("Cached")
      .field("mode", x.mode)
      .field("mtime_ns", x.mtime_ns)
      .field("length", x.length)
      .field("conflicted", x.conflicted)
      .field("admission_id", x.admission_id)
      .field("listed_seq", x.listed_seq)
      .field("after_seq", x.after_seq)
      .field("head_revision_id", x.head_revision_id)
      .done();
}

// The record label is shorter than the type's name here, and likewise for WithinEntry and
// AttributeIntent below.
std::string debug(const PendingName& x) {
  return render::Record("Pending").field("name", x.name).field("ino", x.ino).done();
}
std::string debug(const Place& x) {
  return render::Record("Place").field("parent", x.parent).field("name", x.name).done();
}
std::string debug(const WithinEntry& x) {
  return render::Record("Entry").field("fold", x.fold).field("name", x.name).field("ino", x.ino).done();
}
std::string debug(const AttributeIntent& x) {
  return render::Record("Intent")
      .field("op", x.op)
      .field("mode", x.mode)
      .field("mtime_ns", x.mtime_ns)
      .field("seq", x.seq)
      .done();
}

}  // namespace ksfs_mount::store
