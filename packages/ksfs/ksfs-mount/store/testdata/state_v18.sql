-- A state.db as a release of schema 18 left it: the tables the later steps change,
-- before any of their columns and indexes, and the legacy tables they drop.
CREATE TABLE mount (id INTEGER PRIMARY KEY CHECK (id = 1), clean_shutdown INTEGER NOT NULL);
CREATE TABLE generations (
  ino INTEGER NOT NULL, generation INTEGER NOT NULL, length INTEGER NOT NULL, phase TEXT NOT NULL,
  mtime_ns INTEGER NOT NULL DEFAULT 0, manifest BLOB, scope TEXT, admission_id TEXT, session_epoch INTEGER,
  conflicted INTEGER NOT NULL DEFAULT 0, seq INTEGER NOT NULL DEFAULT 0, batch INTEGER,
  solo INTEGER NOT NULL DEFAULT 0, announced_seq INTEGER, repo_seq INTEGER, projected_length INTEGER,
  external INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (ino, generation));
CREATE TABLE counters (ino INTEGER PRIMARY KEY, next INTEGER NOT NULL);
CREATE TABLE batches (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, request_id TEXT NOT NULL,
  body BLOB NOT NULL);
CREATE TABLE parts (ino INTEGER NOT NULL, generation INTEGER NOT NULL, idx INTEGER NOT NULL,
  PRIMARY KEY (ino, generation, idx));
CREATE TABLE items (ino INTEGER PRIMARY KEY, workspace_id TEXT NOT NULL, repo_id TEXT NOT NULL,
  branch_id TEXT NOT NULL, node_id TEXT, admission_id TEXT NOT NULL, kind INTEGER NOT NULL DEFAULT 1,
  unlinked_seq INTEGER, released INTEGER NOT NULL DEFAULT 0, UNIQUE (repo_id, node_id));
CREATE TABLE sequence (id INTEGER PRIMARY KEY CHECK (id = 1), next INTEGER NOT NULL);
INSERT INTO sequence (id, next) VALUES (1, 1);
CREATE TABLE inodes (id INTEGER PRIMARY KEY CHECK (id = 1), next INTEGER NOT NULL);
INSERT INTO inodes (id, next) VALUES (1, 1);
CREATE TABLE overlay (parent_ino INTEGER NOT NULL, fold TEXT NOT NULL, name TEXT NOT NULL, ino INTEGER,
  seq INTEGER NOT NULL, PRIMARY KEY (parent_ino, fold));
CREATE TABLE intents (seq INTEGER PRIMARY KEY, op TEXT NOT NULL, ino INTEGER NOT NULL, parent_ino INTEGER,
  name TEXT, to_parent_ino INTEGER, to_name TEXT, replaced_ino INTEGER, mode INTEGER, mtime_ns INTEGER,
  target TEXT, batch INTEGER, solo INTEGER NOT NULL DEFAULT 0, shown TEXT, accepted_seq INTEGER);
CREATE TABLE repos (workspace_id TEXT NOT NULL, repo_id TEXT NOT NULL, retry_scope TEXT,
  scope_expires_ns INTEGER, acked_seq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (workspace_id, repo_id));
CREATE TABLE spool (name TEXT PRIMARY KEY, ino INTEGER NOT NULL, generation INTEGER NOT NULL);
CREATE TABLE dirty (ino INTEGER PRIMARY KEY);
CREATE TABLE incidents (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, ino INTEGER, generation INTEGER,
  source TEXT, recovery_name TEXT, moved INTEGER NOT NULL DEFAULT 1, detail TEXT,
  acknowledged INTEGER NOT NULL DEFAULT 0, barrier_dir INTEGER, reported_file INTEGER NOT NULL DEFAULT 0,
  reported_dir INTEGER NOT NULL DEFAULT 0, reported_mount INTEGER NOT NULL DEFAULT 0);
CREATE TABLE quota_hold (id INTEGER PRIMARY KEY CHECK (id = 1), detail TEXT NOT NULL,
  since_ns INTEGER NOT NULL, seq INTEGER NOT NULL, refusal INTEGER NOT NULL);
CREATE TABLE paths (path TEXT PRIMARY KEY, kind INTEGER NOT NULL, size INTEGER, content TEXT, remote TEXT);
CREATE TABLE folder_marks (path TEXT PRIMARY KEY, mark INTEGER NOT NULL);
CREATE TABLE folder_root (id INTEGER PRIMARY KEY CHECK (id = 1), path TEXT NOT NULL);
CREATE TABLE folder_surfaced (path TEXT PRIMARY KEY);
PRAGMA user_version = 18;
