// The read questions the engine asks of the store, written once against this interface
// and answered in two settings: under the write lock from state.db (`Store::Inner`,
// `Store::Locked`) and without it from a published snapshot (`Reading`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/error.h"
#include "store/phase.h"
#include "store/shared_text.h"
#include "store/snapshot.h"

namespace ksfs_mount::store {

struct NewestGeneration {
  uint64_t generation = 0;
  uint64_t length = 0;
  Phase phase = Phase::local_ready;
  std::optional<Text> admission_id;
  std::optional<uint64_t> repo_seq;
  bool conflicted = false;
  std::optional<uint64_t> projected_length;
  int64_t mtime_ns = 0;
  uint64_t seq = 0;
  friend bool operator==(const NewestGeneration&, const NewestGeneration&) = default;
};

// One cache.db entry joined with its repository's watch cursor.
struct Cached {
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtime_ns;
  std::optional<uint64_t> length;
  std::optional<bool> conflicted;
  std::optional<Text> admission_id;
  uint64_t listed_seq = 0;
  uint64_t after_seq = 0;
  std::optional<Text> head_revision_id;
  friend bool operator==(const Cached&, const Cached&) = default;
};

// A pending name: its stored name and inode (none for a tombstone).
struct PendingName {
  Text name;
  std::optional<uint64_t> ino;
  friend bool operator==(const PendingName&, const PendingName&) = default;
};

struct Place {
  uint64_t parent = 0;
  Text name;
  friend bool operator==(const Place&, const Place&) = default;
};

// One overlay row under a parent.
struct WithinEntry {
  Text fold;
  Text name;
  std::optional<uint64_t> ino;
  friend bool operator==(const WithinEntry&, const WithinEntry&) = default;
  friend auto operator<=>(const WithinEntry&, const WithinEntry&) = default;
};

struct AttributeIntent {
  Text op;
  std::optional<uint32_t> mode;
  std::optional<int64_t> mtime_ns;
  uint64_t seq = 0;
  friend bool operator==(const AttributeIntent&, const AttributeIntent&) = default;
};

std::string debug(const NewestGeneration& x);
std::string debug(const Cached& x);
std::string debug(const PendingName& x);
std::string debug(const Place& x);
std::string debug(const WithinEntry& x);
std::string debug(const AttributeIntent& x);

// The slots of this interface keep their order.
class Reads {
 public:
  virtual ~Reads() = default;

  // The cache.db connection the view reads through.
  virtual Connection& cache() = 0;
  virtual Result<std::optional<Item>> item(uint64_t ino) = 0;
  virtual Result<std::optional<uint64_t>> ino_of(std::string_view repo_id, std::string_view node_id) = 0;
  virtual Result<std::optional<PendingName>> pending(uint64_t parent, std::string_view fold) = 0;
  virtual Result<std::optional<Place>> place(uint64_t ino) = 0;
  virtual Result<std::vector<WithinEntry>> within(uint64_t parent) = 0;
  // Absent without a create intent; else the intent's target (a symbolic link's).
  virtual Result<std::optional<std::optional<Text>>> created(uint64_t ino) = 0;
  // The create, mode and mtime intents of the inode, in sequence order.
  virtual Result<std::vector<AttributeIntent>> attribute_intents(uint64_t ino) = 0;
  // The newest generation that is not reclaimable.
  virtual Result<std::optional<NewestGeneration>> newest(uint64_t ino) = 0;
  virtual bool is_dirty(uint64_t ino) = 0;
  // The largest accepted sequence of the inode's repository, 0 when none.
  virtual Result<uint64_t> acked_seq(uint64_t ino) = 0;
  virtual Result<std::optional<Cached>> cached(std::string_view repo_id, std::string_view node_id);
  // Fetches the cached entries of a directory's children ahead; nothing by default.
  virtual Result<void> prefetch(std::string_view repo_id, std::string_view parent_id);
  // Keeps a cached entry already read on this view for a later `cached` of the same
  // node; nothing by default.
  virtual void keep(std::string_view repo_id, std::string_view node_id, Cached entry);
  // Tells the view that the disk already shows a change the view does not.
  virtual void behind_disk();
};

namespace snapshot {

// The cached entry of a node, with its repository's cursor; absent without one.
Result<std::optional<Cached>> cached(Connection& cache, std::string_view repo_id, std::string_view node_id);
// One row of the cached-entry queries: the node id and its entry.
DbResult<std::pair<Text, Cached>> cached_row(const Statement& row);

}  // namespace snapshot

}  // namespace ksfs_mount::store
