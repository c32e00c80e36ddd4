// The in-memory snapshot of the mirrored state.db rows: six tables and the extended
// attributes as persistent ordered maps with the secondary indexes readers ask for. A
// published Snapshot is immutable and read from any thread; the store builds the next
// one from the previous one and the changed rows, under its write lock.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "store/database.h"
#include "store/error.h"
#include "store/phase.h"
#include "store/pmap/map.h"
#include "store/shared_text.h"

namespace ksfs_mount::store {

struct Item {
  Text workspace_id;
  Text repo_id;
  Text branch_id;
  std::optional<Text> node_id;
  Text admission_id;
  int64_t kind = 1;  // 1 file, 2 directory, 3 symbolic link
  std::optional<uint64_t> unlinked_seq;
  bool released = false;
  friend bool operator==(const Item&, const Item&) = default;
};

// A pending name of the overlay; no inode marks a tombstone over a published name.
struct Pending {
  uint64_t parent = 0;
  Text fold;
  Text name;
  std::optional<uint64_t> ino;
  uint64_t seq = 0;
  friend bool operator==(const Pending&, const Pending&) = default;
};

struct IntentRow {
  Text op;
  uint64_t ino = 0;
  std::optional<uint64_t> parent;
  std::optional<Text> name;
  std::optional<uint64_t> to_parent;
  std::optional<Text> to_name;
  std::optional<uint64_t> replaced;
  std::optional<int64_t> mode;
  std::optional<int64_t> mtime_ns;
  std::optional<Text> target;
  std::optional<int64_t> batch;
  bool solo = false;
  std::optional<Text> shown;
  std::optional<uint64_t> accepted_seq;
  std::optional<int64_t> settle_ns;
  std::optional<int64_t> hold;
  friend bool operator==(const IntentRow&, const IntentRow&) = default;
};

struct GenerationRow {
  uint64_t ino = 0;
  uint64_t generation = 0;
  uint64_t length = 0;
  Phase phase = Phase::local_ready;
  int64_t mtime_ns = 0;
  std::optional<Bytes> manifest;
  std::optional<Text> scope;
  std::optional<Text> admission_id;
  std::optional<uint64_t> session_epoch;
  bool conflicted = false;
  uint64_t seq = 0;
  std::optional<int64_t> batch;
  bool solo = false;
  std::optional<uint64_t> announced_seq;
  std::optional<uint64_t> repo_seq;
  std::optional<uint64_t> projected_length;
  bool external = false;
  friend bool operator==(const GenerationRow&, const GenerationRow&) = default;
};

struct RepoRow {
  Text workspace_id;
  Text repo_id;
  std::optional<Text> retry_scope;
  std::optional<int64_t> scope_expires_ns;
  uint64_t acked_seq = 0;
  friend bool operator==(const RepoRow&, const RepoRow&) = default;
};

// Debug renderings: the record's name, then each field with its value in column order.
std::string debug(const Item& item);
std::string debug(const Pending& row);
std::string debug(const IntentRow& row);
std::string debug(const GenerationRow& row);
std::string debug(const RepoRow& row);

// One decoded row with its key, one alternative per table in `Table` order.
struct Row {
  struct Items {
    uint64_t ino;
    Item item;
  };
  struct Overlay {
    int64_t rowid;
    Pending row;
  };
  struct Intents {
    uint64_t seq;
    IntentRow row;
  };
  struct Generations {
    int64_t rowid;
    GenerationRow row;
  };
  struct Dirty {
    uint64_t ino;
  };
  struct Repos {
    int64_t rowid;
    RepoRow row;
  };
  std::variant<Items, Overlay, Intents, Generations, Dirty, Repos> value;
};

// A mirrored state.db table. Other tables, xattrs among them, are not one.
struct Table {
  enum Value : uint8_t { items, overlay, intents, generations, dirty, repos };

  struct Info {
    Value value;
    std::string_view name;
    // SELECT of rowid and the mirrored columns in their fixed order.
    std::string_view select_all;
    std::string_view select_one;  // the same, "WHERE rowid = ?1"
  };
  static const std::array<Info, 6>& tables();

  Value value;

  // The table of that exact name; none for any other name.
  static std::optional<Table> of(std::string_view name);
  // Decodes one result row of `table`'s row statement; the first column that cannot be
  // read fails it.
  static DbResult<Row> row(Table table, const Statement& row);

  const Info& info() const { return tables()[value]; }
  friend auto operator<=>(const Table&, const Table&) = default;
};

// The comparison key of a name: canonical decomposition, default case folding,
// recomposition.
Text fold(std::string_view name);

// The answer of a snapshot's newest-generation and place questions are built by the
// read views; the snapshot itself keeps rows and indexes.
struct Snapshot {
  using TextPair = std::pair<Text, Text>;
  // A key of `nodes` or `repo_rows` sought without copying its texts: one three-way
  // comparison a level (`pmap::Map::find` with `order`).
  struct PairView {
    std::string_view first, second;
    static std::strong_ordering order(const PairView& a, const TextPair& b) {
      if (auto c = a.first <=> b.first.view(); c != 0) return c;
      return a.second <=> b.second.view();
    }
  };

  pmap::Map<uint64_t, Item> items;
  pmap::Set<uint64_t> unlinked;  // items with an unlinked_seq
  pmap::Map<TextPair, uint64_t> nodes;
  pmap::Map<int64_t, Pending> overlay;
  pmap::Map<std::pair<uint64_t, Text>, int64_t> named;
  pmap::Set<std::pair<uint64_t, int64_t>> placed;
  pmap::Set<std::pair<uint64_t, int64_t>> within;
  pmap::Map<uint64_t, IntentRow> intents;
  pmap::Map<uint64_t, IntentRow> held;
  pmap::Set<std::tuple<uint64_t, Text, uint64_t>> held_names;
  pmap::Set<std::pair<uint64_t, uint64_t>> held_dirs;
  pmap::Set<std::pair<uint64_t, uint64_t>> of_ino;
  pmap::Map<int64_t, GenerationRow> generations;
  pmap::Map<std::pair<uint64_t, uint64_t>, int64_t> files;
  pmap::Set<uint64_t> dirty;
  pmap::Map<std::pair<uint64_t, Text>, Bytes> xattrs;
  pmap::Map<int64_t, RepoRow> repos;
  pmap::Map<TextPair, int64_t> repo_rows;
  // The part of `files` whose generation is not ready: what the write-back still has to
  // do or keep, without a walk of every file the drive has written.
  pmap::Map<std::pair<uint64_t, uint64_t>, int64_t> unready;
  uint64_t published = 0;  // bytes of ready generations that are not external
  bool stale = false;      // only on the empty snapshot published after a failed update

  // Every row of the mirrored tables and of xattrs; the first database error ends it.
  static Result<Snapshot> load(Connection& state);
  // Adds a row whose key is not present, with its index entries.
  void put(Row row);
  // Brings one row up to date from the database: removed when it is gone.
  Result<void> reload(Connection& state, Table table, int64_t rowid);
  // Replaces every extended attribute of `ino` with the rows the database holds.
  Result<void> reload_xattrs(Connection& state, uint64_t ino);

  // Batches of changes change the nodes they made in place (see `pmap::Map::begin_edit`).
  void begin_edit();
  void end_edit();

  std::optional<uint64_t> ino_of(std::string_view repo_id, std::string_view node_id) const;
  // Whether a held intent with a sequence below `before` names `parent` and a name of
  // the same comparison key.
  bool held_name(uint64_t parent, std::string_view name, uint64_t before) const;
  // Whether a held intent with a sequence below `before` names `dir` as its parent.
  bool holds_dir(uint64_t dir, uint64_t before) const;
  // The generations of one inode, oldest first.
  std::vector<GenerationRow> generations_of(uint64_t ino) const;
  std::optional<RepoRow> repo(std::string_view workspace_id, std::string_view repo_id) const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace ksfs_mount::store
