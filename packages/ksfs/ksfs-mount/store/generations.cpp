// Generations: numbering, whether a generation still is what the file shows, the spool
// files and rows of reclaimed ones, and the phase moves the write-back asks for. Every
// phase move states in its WHERE the phases it may start from.

#include "store/columns.h"
#include "store/store.h"

namespace ksfs_mount::store {
namespace {

// The remote node an inode is bound to, or none.
Result<std::optional<std::pair<std::string, std::string>>> node_of(Reads& reads, uint64_t ino) {
  auto item = STORE_TRY(reads.item(ino));
  if (!item || !item->node_id) return std::optional<std::pair<std::string, std::string>>();
  return std::optional(std::pair(item->repo_id.str(), item->node_id->str()));
}

}  // namespace

// Takes the larger of the stored counter and the highest existing generation plus one, or 1 when
// there is neither. A counter of 5 beside generations up to 7 gives 8. Nothing is written here, so
// a second call returns the same number until one of the two tables changes.
Result<uint64_t> next_generation(Connection& state, uint64_t ino) {
  const int64_t key = STORE_TRY(as_signed(ino));
  auto counter = STORE_TRY(db(state.prepare("SELECT next FROM counters WHERE ino = ?1")));
  STORE_TRY(db(counter.bind(1, key)));
  uint64_t next = 1;
  if (STORE_TRY(db(counter.step()))) next = STORE_TRY(Columns(counter).u64(0));
  auto highest = STORE_TRY(db(state.prepare("SELECT MAX(generation) FROM generations WHERE ino = ?1")));
  STORE_TRY(db(highest.bind(1, key)));
  // MAX over no rows still returns one row holding NULL, so the null check is what detects an
  // inode without generations.
  if (STORE_TRY(db(highest.step())) && !highest.column_is_null(0))
    next = std::max(next, STORE_TRY(Columns(highest).u64(0)) + 1);
  return next;
}

// Any phase but ready counts as current, and so does an inode bound to no remote node. Only a
// ready generation of a bound inode is weighed against the item and the cached remote entry.
Result<bool> current(Reads& reads, uint64_t ino, const NewestGeneration& newest) {
  if (newest.phase != Phase::ready) return true;
  auto node = STORE_TRY(node_of(reads, ino));
  if (!node) return true;
  if (newest.conflicted) return false;
  auto item = STORE_TRY(reads.item(ino));
  // A ready generation without an admission id also ends here, as nothing ties it to what the item
  // records.
  if (item && (!newest.admission_id || item->admission_id != *newest.admission_id)) return false;
  auto cached = STORE_TRY(reads.cached(node->first, node->second));
  if (!cached) return true;
  if (cached->admission_id == newest.admission_id) return true;
  // The admissions differ, so the sequences decide: the generation stands only while both cached
  // ones are below its own. With repo_seq 10, cached values 8 and 9 give true, while 8 and 10 give
  // false.
  return newest.repo_seq && std::max(cached->listed_seq, cached->after_seq) < *newest.repo_seq;
}

// Returns the generation number and its length. None covers both an inode with no generation and
// one whose newest no longer stands.
Result<std::optional<std::pair<uint64_t, uint64_t>>> Store::captured_source(Reads& reads, uint64_t ino) {
  auto newest = STORE_TRY(reads.newest(ino));
  if (!newest || !STORE_TRY(current(reads, ino, *newest)))
    return std::optional<std::pair<uint64_t, uint64_t>>();
  return std::optional(std::pair(newest->generation, newest->length));
}

Result<void> Store::remove_spool(std::span<const Captured> generations) {
  for (const Captured& g : generations) {
    const Path path = spool(g.ino, g.generation);
    // A file that is already gone is skipped, so a run that stopped halfway can be repeated.
    if (STORE_TRY(disk_->len(path))) STORE_TRY(disk_->remove(path));
  }
  // Syncing the directory makes the removals durable before a caller goes on to delete the rows.
  STORE_TRY(disk_->sync_dir(state_dir_ / "spool"));
  return {};
}

// Both rows of every listed generation go in one transaction, so no generation row is left without
// its spool row or the reverse.
Result<void> Store::forget_reclaimed(Locked& locked, std::span<const Captured> generations) {
  auto& state = locked->state;
  auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(state)));
  for (const Captured& g : generations) {
    auto row = STORE_TRY(db(state.prepare("DELETE FROM generations WHERE ino = ?1 AND generation = ?2")));
    STORE_TRY(db(row.bind_all(STORE_TRY(as_signed(g.ino)), STORE_TRY(as_signed(g.generation)))));
    STORE_TRY(db(row.run()));
    auto file = STORE_TRY(db(state.prepare("DELETE FROM spool WHERE name = ?1")));
    STORE_TRY(db(file.bind_all(spool_name(g.ino, g.generation))));
    STORE_TRY(db(file.run()));
  }
  STORE_TRY(db(transaction.commit()));
  return {};
}

// Files go before rows. If this stops in between, the rows still name what is left to reclaim; the
// other order could leave a file that no row leads to.
Result<void> Store::finish_reclaim(Locked& locked, const Captured& generation) {
  STORE_TRY(remove_spool(std::span(&generation, 1)));
  return forget_reclaimed(locked, std::span(&generation, 1));
}

namespace {

// One phase move in autocommit under the lock; no matching row changes nothing.
template <class... Args>
Result<void> update(Store& store, std::string_view sql, uint64_t ino, uint64_t generation,
                    const Args&... args) {
  // Parameters ?1 and ?2 are the inode and generation, and extra arguments start at ?3. Success
  // does not tell the caller whether a row matched.
  auto locked = store.lock_behind();
  auto statement = STORE_TRY(db(locked->state.prepare(sql)));
  STORE_TRY(db(statement.bind_all(STORE_TRY(as_signed(ino)), STORE_TRY(as_signed(generation)), args...)));
  STORE_TRY(db(statement.run()));
  return {};
}

}  // namespace

Result<void> Store::hashed(uint64_t ino, uint64_t generation, std::span<const uint8_t> manifest,
                           std::vector<lineage::ChunkId> chunks) {
  // The chunks are handed over before the row is touched, so this happens even when the phase is
  // not local_ready and the update changes nothing.
  lineages_.hashed(ino, generation, std::move(chunks));
  return update(*this,
                "UPDATE generations SET phase = 'hashed', manifest = ?3 WHERE ino = ?1 AND generation = ?2 "
                "AND phase = 'local_ready'",
                ino, generation, manifest);
}

Result<void> Store::stored(uint64_t ino, uint64_t generation) {
  return update(
      *this, "UPDATE generations SET phase = 'stored' WHERE ino = ?1 AND generation = ?2 AND phase = 'begun'",
      ino, generation);
}

// OR IGNORE lets a part that is already recorded be reported again without an error.
Result<void> Store::part_stored(uint64_t ino, uint64_t generation, uint32_t index) {
  return update(*this, "INSERT OR IGNORE INTO parts (ino, generation, idx) VALUES (?1, ?2, ?3)", ino, generation,
                static_cast<int64_t>(index));
}

Result<void> Store::rescope(uint64_t ino, uint64_t generation, std::string_view scope) {
  return update(*this, "UPDATE generations SET scope = ?3 WHERE ino = ?1 AND generation = ?2", ino,
                generation, scope);
}

// Opens no transaction itself: the caller must hold one, because the item, generation and parts
// have to change together. The generation returns to hashed with its manifest kept, and the new
// admission id goes on the item while the generation's own is cleared.
Result<void> Store::rewrite_in(Connection& state, uint64_t ino, uint64_t generation,
                               std::string_view admission_id) {
  const int64_t key = STORE_TRY(as_signed(ino));
  const int64_t number = STORE_TRY(as_signed(generation));
  auto item = STORE_TRY(db(state.prepare("UPDATE items SET admission_id = ?2 WHERE ino = ?1")));
  STORE_TRY(db(item.bind_all(key, admission_id)));
  STORE_TRY(db(item.run()));
  auto row = STORE_TRY(db(state.prepare(
      "UPDATE generations SET phase = 'hashed', scope = NULL, admission_id = NULL, session_epoch = NULL, "
      "conflicted = 0, announced_seq = NULL, batch = NULL WHERE ino = ?1 AND generation = ?2")));
  STORE_TRY(db(row.bind_all(key, number)));
  STORE_TRY(db(row.run()));
  // Parts recorded earlier must not carry over to a generation that starts again from hashed.
  auto parts = STORE_TRY(db(state.prepare("DELETE FROM parts WHERE ino = ?1 AND generation = ?2")));
  STORE_TRY(db(parts.bind_all(key, number)));
  STORE_TRY(db(parts.run()));
  return {};
}

Result<void> Store::rewrite(uint64_t ino, uint64_t generation, std::string_view admission_id) {
  auto locked = lock();
  auto transaction = STORE_TRY(db(kest::sqlite::Transaction::begin(locked->state)));
  STORE_TRY(rewrite_in(locked->state, ino, generation, admission_id));
  STORE_TRY(db(transaction.commit()));
  return {};
}

// One digest that does not parse discards the whole list, so callers never see a partial one.
// Empty input gives an empty list, not none.
std::optional<std::vector<lineage::ChunkId>> chunks_of(
    std::span<const std::pair<std::string, uint64_t>> chunks) {
  std::vector<lineage::ChunkId> out;
  out.reserve(chunks.size());
  for (const auto& [hex, length] : chunks) {
    auto digest = parse_digest(hex);
    if (!digest) return std::nullopt;
    out.push_back(lineage::ChunkId{*digest, length});
  }
  return out;
}

}  // namespace ksfs_mount::store
