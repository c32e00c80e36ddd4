// Consistent read views without the store lock: a published snapshot of state.db beside
// a read transaction on cache.db taken from a small pool of read-only connections. A
// Reading belongs to one thread at a time; any number exist at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/reads.h"
#include "store/snapshot.h"

namespace ksfs_mount::store {

class Readers;

namespace snapshot {

// A pooled cache.db connection inside an open read transaction, until it is dropped.
class Reader {
 public:
  Reader(std::shared_ptr<Readers> pool, Connection connection, uint64_t round,
         std::optional<uint64_t> epoch = std::nullopt);
  Reader(Reader&& other) noexcept
      : pool_(std::move(other.pool_)),
        connection_(std::exchange(other.connection_, std::nullopt)),
        round_(other.round_),
        epoch_(other.epoch_) {}
  Reader& operator=(Reader&&) = delete;
  // Hands the connection back: still in its transaction when one of the same epoch may
  // share it, else with the transaction ended.
  ~Reader();

  Connection& connection() { return *connection_; }
  // Marks the transaction as begun while the publish epoch was `epoch` (even), so that
  // later views at that same epoch may share it; none ends it when the reader is dropped.
  void shared_at(std::optional<uint64_t> epoch) { epoch_ = epoch; }

 private:
  std::shared_ptr<Readers> pool_;
  std::optional<Connection> connection_;
  uint64_t round_ = 0;
  std::optional<uint64_t> epoch_;
};

}  // namespace snapshot

// The pool of read-only cache.db connections, at most `kIdle` kept idle.
//
// While the publish epoch stands, no row outside the chunk index changes, so the views of
// one epoch can share one read transaction: an idle connection stays in the transaction a
// view at that epoch began, with its pages cached, instead of ending it and beginning
// another that would read them all again after any commit of the chunk index.
class Readers : public std::enable_shared_from_this<Readers> {
 public:
  static constexpr size_t kIdle = 8;

  explicit Readers(std::filesystem::path cache_db) : path_(std::move(cache_db)) {}

  // A connection in a read transaction whose view is fixed now.
  Result<snapshot::Reader> get();
  // A connection whose transaction was begun at `epoch` and may be shared, if one is idle;
  // else one begun now, which the caller marks once it knows its epoch.
  Result<snapshot::Reader> get_at(uint64_t epoch);
  // Ends the transactions that idle connections were kept in, and keeps none of those
  // begun before: a checkpoint can then copy the log past them.
  void end_kept();
  size_t idle() const;
  // How many idle connections are kept in a transaction.
  size_t kept() const;

 private:
  friend class snapshot::Reader;
  struct Idle {
    Connection connection;
    std::optional<uint64_t> epoch;  // set while the connection is in a kept transaction
  };
  // Begins a transaction on an idle connection (one not kept first) or a new one.
  Result<snapshot::Reader> begin(std::unique_lock<std::mutex> guard);
  void give(Connection connection);
  // Takes back a connection still in the transaction begun at `epoch` in checkpoint round
  // `round`; hands it back when that transaction is not to be kept.
  std::optional<Connection> keep(Connection connection, uint64_t epoch, uint64_t round);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  uint64_t round_ = 0;  // raised by each end_kept
};

// A read view: one snapshot and one cache.db transaction after the same published change.
class Reading final : public Reads {
 public:
  Reading(std::shared_ptr<const Snapshot> snapshot, snapshot::Reader reader);

  const Snapshot& snapshot() const { return *snapshot_; }
  const std::shared_ptr<const Snapshot>& shared_snapshot() const { return snapshot_; }
  // Whether a read found the view behind the local disk.
  bool behind() const { return behind_; }

  Connection& cache() override { return reader_.connection(); }
  Result<std::optional<Item>> item(uint64_t ino) override;
  Result<std::optional<uint64_t>> ino_of(std::string_view repo_id, std::string_view node_id) override;
  Result<std::optional<PendingName>> pending(uint64_t parent, std::string_view fold) override;
  Result<std::optional<Place>> place(uint64_t ino) override;
  Result<std::vector<WithinEntry>> within(uint64_t parent) override;
  Result<std::optional<std::optional<Text>>> created(uint64_t ino) override;
  Result<std::vector<AttributeIntent>> attribute_intents(uint64_t ino) override;
  Result<std::optional<NewestGeneration>> newest(uint64_t ino) override;
  bool is_dirty(uint64_t ino) override;
  Result<uint64_t> acked_seq(uint64_t ino) override;
  Result<std::optional<Cached>> cached(std::string_view repo_id, std::string_view node_id) override;
  Result<void> prefetch(std::string_view repo_id, std::string_view parent_id) override;
  void keep(std::string_view repo_id, std::string_view node_id, Cached entry) override;
  void behind_disk() override { behind_ = true; }
  // The cached entry of a node already read on this view (prefetched or kept), without a
  // query; none when this view read none.
  const Cached* fetched(std::string_view repo_id, std::string_view node_id);

 private:
  struct KeyHash {
    size_t operator()(std::string_view node) const;
  };
  // The entries of one prefetch, in the order of the query: asked for in that same order
  // (a listing's), each is found at `next` without a search; others through `index`,
  // built at the first such question.
  struct Fetched {
    std::string repo;
    std::vector<std::pair<std::string, Cached>> rows;
    size_t next = 0;
    std::unordered_map<std::string_view, size_t, KeyHash> index;
  };
  // The intents rows of the inode, held or not, in sequence order.
  std::vector<std::pair<uint64_t, const IntentRow*>> intents_of(uint64_t ino) const;

  std::vector<Fetched> prefetched_;  // later prefetches first in answers
  std::shared_ptr<const Snapshot> snapshot_;
  snapshot::Reader reader_;
  bool behind_ = false;
};

}  // namespace ksfs_mount::store
