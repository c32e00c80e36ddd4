/*
 * Supplies the SQL text that builds, upgrades and stamps the store's databases; running it is left
 * to the caller. A new state.db gets its final shape from STATE_SCRIPT, while an older one climbs
 * through migrations() one version at a time, and closing_batch() then records the version numbers
 * and commits. Both routes have to end in the same tables, columns and indexes, so a change to the
 * state schema belongs in the script and in a new step together. SCHEMA and the array size grow
 * with the steps. CACHE_SCRIPT stands apart, since the steps deal with state.db alone.
 */
#include "store/schema.h"

namespace ksfs_mount::store {

// Running this again is harmless to existing data: IF NOT EXISTS skips what is there, and INSERT
// OR IGNORE keeps the current next values of sequence and inodes instead of resetting them to 1.
// It also means that an existing table never gains a column here; that takes a migration step.
// CHECK (id = 1) on the primary key limits a table to one row. In items, UNIQUE (repo_id, node_id)
// still admits several rows whose node_id is NULL, because SQLite treats NULLs as distinct. A
// partial index serves only queries whose conditions imply its WHERE clause, so changing a phase
// or kind literal affects both sides.
const std::string_view STATE_SCRIPT = R"sql(
CREATE TABLE IF NOT EXISTS mount (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  clean_shutdown INTEGER NOT NULL,
  deferred INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS layout (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  layout_id TEXT NOT NULL,
  version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS opens (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  from_version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS generations (
  ino INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  length INTEGER NOT NULL,
  phase TEXT NOT NULL,
  mtime_ns INTEGER NOT NULL DEFAULT 0,
  manifest BLOB,
  scope TEXT,
  admission_id TEXT,
  session_epoch INTEGER,
  conflicted INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL DEFAULT 0,
  batch INTEGER,
  solo INTEGER NOT NULL DEFAULT 0,
  announced_seq INTEGER,
  repo_seq INTEGER,
  projected_length INTEGER,
  external INTEGER NOT NULL DEFAULT 0,
  ready_ns INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ino, generation));
CREATE INDEX IF NOT EXISTS generations_published ON generations (repo_seq) WHERE phase = 'ready';
CREATE INDEX IF NOT EXISTS generations_by_ready ON generations (ready_ns, ino, generation)
  WHERE phase = 'ready' AND external = 0;
CREATE INDEX IF NOT EXISTS generations_by_batch ON generations (batch) WHERE batch IS NOT NULL;
CREATE INDEX IF NOT EXISTS generations_unpublished ON generations (ino, generation) WHERE phase != 'ready';
CREATE TABLE IF NOT EXISTS counters (
  ino INTEGER PRIMARY KEY,
  next INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scope TEXT NOT NULL,
  request_id TEXT NOT NULL,
  body BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS parts (
  ino INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  PRIMARY KEY (ino, generation, idx));
CREATE TABLE IF NOT EXISTS items (
  ino INTEGER PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  repo_id TEXT NOT NULL,
  branch_id TEXT NOT NULL,
  node_id TEXT,
  admission_id TEXT NOT NULL,
  kind INTEGER NOT NULL DEFAULT 1,
  unlinked_seq INTEGER,
  released INTEGER NOT NULL DEFAULT 0,
  UNIQUE (repo_id, node_id));
CREATE TABLE IF NOT EXISTS xattrs (
  ino INTEGER NOT NULL,
  name TEXT NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY (ino, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sequence (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  next INTEGER NOT NULL);
INSERT OR IGNORE INTO sequence (id, next) VALUES (1, 1);
CREATE TABLE IF NOT EXISTS inodes (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  next INTEGER NOT NULL);
INSERT OR IGNORE INTO inodes (id, next) VALUES (1, 1);
CREATE TABLE IF NOT EXISTS overlay (
  parent_ino INTEGER NOT NULL,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  ino INTEGER,
  seq INTEGER NOT NULL,
  PRIMARY KEY (parent_ino, fold));
CREATE TABLE IF NOT EXISTS intents (
  seq INTEGER PRIMARY KEY,
  op TEXT NOT NULL,
  ino INTEGER NOT NULL,
  parent_ino INTEGER,
  name TEXT,
  to_parent_ino INTEGER,
  to_name TEXT,
  replaced_ino INTEGER,
  mode INTEGER,
  mtime_ns INTEGER,
  target TEXT,
  batch INTEGER,
  solo INTEGER NOT NULL DEFAULT 0,
  shown TEXT,
  accepted_seq INTEGER,
  settle_ns INTEGER,
  hold_id INTEGER,
  made_ns INTEGER,
  noted INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS intents_settling ON intents (seq) WHERE settle_ns IS NOT NULL;
CREATE INDEX IF NOT EXISTS intents_held ON intents (hold_id) WHERE hold_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS intents_by_ino ON intents (ino);
CREATE INDEX IF NOT EXISTS intents_accepted ON intents (accepted_seq) WHERE accepted_seq IS NOT NULL;
CREATE INDEX IF NOT EXISTS intents_by_batch ON intents (batch) WHERE batch IS NOT NULL;
CREATE INDEX IF NOT EXISTS intents_by_replaced ON intents (replaced_ino) WHERE replaced_ino IS NOT NULL;
CREATE INDEX IF NOT EXISTS intents_by_parent ON intents (parent_ino) WHERE parent_ino IS NOT NULL;
CREATE INDEX IF NOT EXISTS intents_by_to_parent ON intents (to_parent_ino) WHERE to_parent_ino IS NOT NULL;
CREATE INDEX IF NOT EXISTS overlay_by_ino ON overlay (ino);
CREATE INDEX IF NOT EXISTS overlay_by_seq ON overlay (seq);
CREATE TABLE IF NOT EXISTS repos (
  workspace_id TEXT NOT NULL,
  repo_id TEXT NOT NULL,
  retry_scope TEXT,
  scope_expires_ns INTEGER,
  acked_seq INTEGER NOT NULL DEFAULT 0,
  settled_seq INTEGER NOT NULL DEFAULT 0,
  access_refused_ns INTEGER,
  PRIMARY KEY (workspace_id, repo_id));
CREATE TABLE IF NOT EXISTS spool (
  name TEXT PRIMARY KEY,
  ino INTEGER NOT NULL,
  generation INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS dirty (
  ino INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS incidents (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  ino INTEGER,
  generation INTEGER,
  source TEXT,
  recovery_name TEXT,
  moved INTEGER NOT NULL DEFAULT 1,
  detail TEXT,
  acknowledged INTEGER NOT NULL DEFAULT 0,
  barrier_dir INTEGER,
  reported_file INTEGER NOT NULL DEFAULT 0,
  reported_dir INTEGER NOT NULL DEFAULT 0,
  reported_mount INTEGER NOT NULL DEFAULT 0,
  shown TEXT,
  path TEXT,
  kept_ns INTEGER);
CREATE INDEX IF NOT EXISTS incidents_kept ON incidents (kept_ns) WHERE recovery_name IS NOT NULL;
CREATE INDEX IF NOT EXISTS incidents_refused ON incidents (ino)
  WHERE kind = 'rejected_write' AND NOT acknowledged;
CREATE INDEX IF NOT EXISTS incidents_captures ON incidents (ino)
  WHERE kind = 'rejected_write' AND generation IS NOT NULL;
CREATE TABLE IF NOT EXISTS quota_hold (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  detail TEXT NOT NULL,
  since_ns INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  refusal INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS delete_holds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  repo_id TEXT NOT NULL,
  branch_id TEXT NOT NULL,
  started_ns INTEGER NOT NULL,
  files INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'held',
  recover_scope TEXT,
  recover_request TEXT);
CREATE TABLE IF NOT EXISTS delete_hold_nodes (
  hold_id INTEGER NOT NULL,
  node_id TEXT NOT NULL,
  PRIMARY KEY (hold_id, node_id)) WITHOUT ROWID;
)sql";

// The steps run from version 18 to version 42 without a gap, so the last one arrives at 43, which
// is SCHEMA. A database at version 33 starts at index 33 - 18 = 15 and goes through the ten
// entries from there to the end. Position is what selects a step, so a new one goes at the end,
// with the array size raised here, in the local declaration and in the header. A size raised
// without an entry still compiles: the spare element is value-initialized, with from 0 and an
// empty script.
const std::array<Migration, 25>& migrations() {
  // Built once, on the first call; the views point at string literals, which live as long as the
  // program. The scripts lack IF NOT EXISTS, so a step fails on a database that already has its
  // change. Steps for tables dropped at 35 still matter, because older databases pass through them
  // on the way. Empty scripts keep the numbering unbroken. ADD COLUMN appends, and STATE_SCRIPT
  // lists those columns last in the same order, so positions agree. Step 26 retires superseded
  // rows: with ready generations 1, 2 and 3 of one inode, 1 and 2 become reclaimable, and 3 stays
  // unless it is external or its item is released.
  static const std::array<Migration, 25> steps = {{
      {18,
       "CREATE TABLE layout (id INTEGER PRIMARY KEY CHECK (id = 1), layout_id TEXT NOT NULL, "
       "version INTEGER NOT NULL);"},
      {19,
       "CREATE TABLE folder_bindings (path TEXT PRIMARY KEY, host_ino INTEGER NOT NULL, host_born INTEGER);"},
      {20, "CREATE TABLE folder_missing (node INTEGER PRIMARY KEY);"},
      {21,
       "ALTER TABLE folder_missing ADD COLUMN moved INTEGER NOT NULL DEFAULT 0; "
       "UPDATE folder_missing SET moved = 1;"},
      {22,
       "CREATE TABLE xattrs (ino INTEGER NOT NULL, name TEXT NOT NULL, value BLOB NOT NULL, "
       "PRIMARY KEY (ino, name)) WITHOUT ROWID;"},
      {23, "ALTER TABLE mount ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0;"},
      {24,
       "CREATE INDEX intents_by_ino ON intents (ino); CREATE INDEX overlay_by_ino ON overlay (ino); "
       "CREATE INDEX overlay_by_seq ON overlay (seq);"},
      {25, "ALTER TABLE repos ADD COLUMN settled_seq INTEGER NOT NULL DEFAULT 0;"},
      {26,
       "CREATE INDEX generations_unpublished ON generations (ino, generation) WHERE phase != 'ready'; "
       "UPDATE generations SET phase = 'reclaimable' WHERE phase = 'ready' AND (external OR generation < "
       "(SELECT MAX(generation) FROM generations newer WHERE newer.ino = generations.ino AND newer.phase = "
       "'ready') OR EXISTS (SELECT 1 FROM items WHERE items.ino = generations.ino AND items.released));"},
      {27,
       "CREATE INDEX generations_published ON generations (repo_seq) WHERE phase = 'ready'; "
       "CREATE INDEX generations_by_batch ON generations (batch) WHERE batch IS NOT NULL; "
       "CREATE INDEX intents_accepted ON intents (accepted_seq) WHERE accepted_seq IS NOT NULL; "
       "CREATE INDEX intents_by_batch ON intents (batch) WHERE batch IS NOT NULL; "
       "CREATE INDEX intents_by_replaced ON intents (replaced_ino) WHERE replaced_ino IS NOT NULL;"},
      {28,
       "CREATE INDEX intents_by_parent ON intents (parent_ino) WHERE parent_ino IS NOT NULL; "
       "CREATE INDEX intents_by_to_parent ON intents (to_parent_ino) WHERE to_parent_ino IS NOT NULL;"},
      {29, "ALTER TABLE paths ADD COLUMN ctime_ns INTEGER;"},
      {30,
       "CREATE INDEX paths_retake ON paths (path) WHERE kind = 1 AND size IS NULL AND content IS NULL AND "
       "remote IS NOT NULL;"},
      {31,
       "CREATE INDEX incidents_refused ON incidents (ino) WHERE kind = 'rejected_write' AND NOT "
       "acknowledged; "
       "ALTER TABLE incidents ADD COLUMN shown TEXT;"},
      {32, ""},
      {33,
       "ALTER TABLE intents ADD COLUMN settle_ns INTEGER; ALTER TABLE intents ADD COLUMN hold_id INTEGER; "
       "ALTER TABLE intents ADD COLUMN made_ns INTEGER; "
       "CREATE INDEX intents_settling ON intents (seq) WHERE settle_ns IS NOT NULL; "
       "CREATE INDEX intents_held ON intents (hold_id) WHERE hold_id IS NOT NULL; "
       "CREATE TABLE delete_holds (id INTEGER PRIMARY KEY AUTOINCREMENT, workspace_id TEXT NOT NULL, "
       "repo_id TEXT NOT NULL, branch_id TEXT NOT NULL, started_ns INTEGER NOT NULL, files INTEGER NOT NULL "
       "DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'held', recover_scope TEXT, "
       "recover_request TEXT); "
       "CREATE TABLE delete_hold_nodes (hold_id INTEGER NOT NULL, node_id TEXT NOT NULL, "
       "PRIMARY KEY (hold_id, node_id)) WITHOUT ROWID;"},
      {34,
       "CREATE INDEX incidents_captures ON incidents (ino) WHERE kind = 'rejected_write' AND generation IS "
       "NOT "
       "NULL;"},
      {35,
       "DROP TABLE paths; DROP TABLE folder_marks; DROP TABLE folder_root; DROP TABLE folder_bindings; "
       "DROP TABLE folder_missing; DROP TABLE folder_surfaced;"},
      {36, "ALTER TABLE repos ADD COLUMN access_refused_ns INTEGER;"},
      {37, "ALTER TABLE incidents ADD COLUMN path TEXT;"},
      {38,
       "ALTER TABLE incidents ADD COLUMN kept_ns INTEGER; "
       "CREATE INDEX incidents_kept ON incidents (kept_ns) WHERE recovery_name IS NOT NULL;"},
      {39, ""},
      {40, "ALTER TABLE intents ADD COLUMN noted INTEGER NOT NULL DEFAULT 0;"},
      {41, "CREATE TABLE opens (id INTEGER PRIMARY KEY CHECK (id = 1), from_version INTEGER NOT NULL);"},
      {42,
       "ALTER TABLE generations ADD COLUMN ready_ns INTEGER NOT NULL DEFAULT 0; "
       "CREATE INDEX generations_by_ready ON generations (ready_ns, ino, generation) WHERE phase = 'ready' "
       "AND "
       "external = 0;"},
  }};
  return steps;
}

// The text ends in COMMIT but has no BEGIN, so the caller must already have a transaction open
// around the schema change. SQLite keeps user_version in the database file and treats it as part
// of the transaction, so the new tables, the opens row and the version number appear together or
// not at all. If the work stops before COMMIT, the old version number still stands and the same
// steps apply next time. The opens table must exist by now, either from STATE_SCRIPT or from step
// 41.
std::string closing_batch() {
  return "INSERT INTO opens (id, from_version) VALUES (1, " + std::to_string(OPENS_FROM) +
         ") ON CONFLICT (id) DO UPDATE SET from_version = excluded.from_version; PRAGMA user_version = " +
         std::to_string(SCHEMA) + "; COMMIT;";
}

// Like STATE_SCRIPT, this leaves existing tables as they are, so running it over a cache.db with
// older columns does not update them. In entries only the two key columns and listed_seq are NOT
// NULL, so a row can stand for a node of which nothing but its identity is known; readers have to
// allow for NULL in the rest. The index chunks_by_use orders by last_used and then digest, which
// gives a definite order even when several chunks share one last_used value. The const object has
// external linkage only because schema.h, included above, declares it extern.
const std::string_view CACHE_SCRIPT = R"sql(
CREATE TABLE IF NOT EXISTS entries (
  repo_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  parent_id TEXT,
  name TEXT,
  fold_key TEXT,
  kind INTEGER,
  mode INTEGER,
  mtime_ns INTEGER,
  admission_id TEXT,
  content_id TEXT,
  length INTEGER,
  conflicted INTEGER,
  symlink_target TEXT,
  listed_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (repo_id, node_id));
CREATE INDEX IF NOT EXISTS entries_by_parent ON entries (repo_id, parent_id, fold_key);
CREATE TABLE IF NOT EXISTS dirs (
  repo_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  complete INTEGER NOT NULL,
  changed_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (repo_id, node_id));
CREATE TABLE IF NOT EXISTS watch_cursors (
  repo_id TEXT PRIMARY KEY,
  after_seq INTEGER NOT NULL,
  head_revision_id TEXT,
  resynced_seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS chunks (
  digest TEXT PRIMARY KEY,
  length INTEGER NOT NULL,
  last_used INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_by_use ON chunks (last_used, digest);
CREATE TABLE IF NOT EXISTS chunk_checks (
  digest TEXT PRIMARY KEY,
  ino INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL);
)sql";

}  // namespace ksfs_mount::store
