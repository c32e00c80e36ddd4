/*
 * Runs the store's opening and durability against real folders and SQLite files: a state database
 * that is migrated or refused, and a cache database, with its chunk files, that is rebuilt when it
 * cannot be used. A case typically prepares its folders, often at an older schema, opens the
 * store, and then inspects the files with the sqlite3 tool, so it judges what the files hold and
 * not what the store reports. Closing a store marks the run as clean, while merely dropping it
 * leaves the run unclean, and several cases rest on that difference. One state folder admits one
 * open store, so a case must let go of its store before it can open the same folder again.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "store/schema.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Folders;
using testing::sha256_file;
using testing::sql;

// The expected text is the tool's raw output: sorted by name, one name to a line, with a closing
// newline. A new table must be entered at its sorted place; the breaks between the literals fall
// inside names and mean nothing.
const char* kTables =
    "batches\ncounters\ndelete_hold_nodes\ndelete_"
    "holds\ndirty\ngenerations\nincidents\ninodes\nintents\nitems\n"
    "layout\nmount\nopens\noverlay\nparts\nquota_hold\nrepos\nsequence\nspool\nxattrs\n";
// Both a fresh store and one migrated from version 18 are compared with this list, so an index
// added to the schema script needs a migration step that creates it too. SQLite's own automatic
// indexes are filtered out by the queries.
const char* kIndexes =
    "generations_by_batch\ngenerations_by_ready\ngenerations_published\ngenerations_unpublished\nincidents_"
    "captures\n"
    "incidents_kept\nincidents_refused\nintents_accepted\nintents_by_batch\nintents_by_ino\nintents_by_"
    "parent\n"
    "intents_by_replaced\nintents_by_to_parent\nintents_held\nintents_settling\noverlay_by_ino\noverlay_by_"
    "seq\n";

// Tables with their columns and indexes with their columns and partial flag, as the
// sqlite3 tool reads them: two databases with the same text have the same shape.
std::string shape(const std::filesystem::path& db) {
  // The column position is part of the text, so a migration that appends a column which the fresh
  // schema has in the middle gives a different shape. CHECK clauses and the WHERE text of a
  // partial index are not in it; of the latter just the partial flag is compared.
  return sql(
      db,
      "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master m, "
      "pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, "
      "p.cid;\n"
      "SELECT l.name, l.\"unique\", l.partial, i.seqno, i.name FROM sqlite_master m, "
      "pragma_index_list(m.name) "
      "l, pragma_index_info(l.name) i WHERE m.type = 'table' ORDER BY l.name, i.seqno;\n");
}

// The store stays open while the tool reads, which is why the mount row still shows an unclean
// run; the last lines close the store and see the mark change.
TEST(StoreOpen, AFreshStoreHasTheWholeSchema) {
  Folders f;
  auto store = f.open();
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(sql(f.state_db(),
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name;"),
            kTables);
  EXPECT_EQ(sql(f.state_db(),
                "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name;"),
            kIndexes);
  EXPECT_EQ(sql(f.state_db(), "PRAGMA user_version;"), "43\n");
  // Four single-row tables print one line each, all with id 1. The 42 in opens is the oldest
  // schema whose build may still open this file, one below the file's own 43. The mount row's two
  // zeros are the clean and deferred marks.
  EXPECT_EQ(sql(f.state_db(),
                "SELECT * FROM sequence; SELECT * FROM inodes; SELECT * FROM opens; "
                "SELECT * FROM mount;"),
            "1|1\n1|1\n1|42\n1|0|0\n");
  // No other table has a row.
  EXPECT_EQ(sql(f.state_db(),
                "SELECT (SELECT count(*) FROM layout) + (SELECT count(*) FROM quota_hold) + "
                "(SELECT count(*) FROM items) + (SELECT count(*) FROM generations);"),
            "0\n");
  EXPECT_EQ(sql(f.state_db(), "PRAGMA journal_mode;"), "wal\n");
  // This query does not filter SQLite's own names, so the automatic indexes behind the tables'
  // keys appear as well.
  EXPECT_EQ(sql(f.cache_db(), "PRAGMA user_version; SELECT name FROM sqlite_master ORDER BY name;"),
            "4\nchunk_checks\nchunks\nchunks_by_use\ndirs\nentries\nentries_by_parent\nsqlite_autoindex_chunk_checks_1\n"
            "sqlite_autoindex_chunks_1\nsqlite_autoindex_dirs_1\nsqlite_autoindex_entries_1\nsqlite_autoindex_watch_cursors_1\nwatch_"
            "cursors\n");
  for (const char* folder : {"spool", "work", "recovery"})
    EXPECT_TRUE(std::filesystem::is_directory(f.state / folder));
  // Opening creates no chunk folder, unlike the three state folders above.
  EXPECT_FALSE(std::filesystem::exists(f.cache / "chunks"));
  // Closing takes the pointer by move, so the store must not be used afterwards.
  ASSERT_TRUE(Store::close(std::move(*store)));
  EXPECT_EQ(sql(f.state_db(), "SELECT clean_shutdown FROM mount;"), "1\n");
}

TEST(StoreOpen, FoldersAndFilesArePrivate) {
  Folders f;
  auto store = f.open();
  ASSERT_TRUE(store);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permission bits, so a folder compares as
    // 0700 and a file as 0600.
    return st.st_mode & 0777;
  };
  for (const auto& dir : {f.state, f.cache, f.state / "spool", f.state / "work", f.state / "recovery"})
    EXPECT_EQ(mode(dir), 0700u) << dir;
  // The log file is in this list because the store is still open: SQLite normally removes it when
  // the last connection closes.
  for (const auto& file : {f.state / "lock", f.state_db(), f.cache_db(), f.state / "state.db-wal"})
    EXPECT_EQ(mode(file), 0600u) << file;
}

TEST(StoreOpen, CheckConstraintsKeepSingleRows) {
  Folders f;
  ASSERT_TRUE(f.open());
  for (std::string table :
       {"mount (id, clean_shutdown)", "layout (id, layout_id, version)", "opens (id, from_version)",
        "sequence (id, next)", "inodes (id, next)", "quota_hold (id, detail, since_ns, seq, refusal)"}) {
    // One comma fewer than there are columns, so the row becomes id 2 followed by a zero for each
    // further column: mount gets "2, 0" and quota_hold "2, 0, 0, 0, 0". The id 2 is what a table
    // limited to a single row with id 1 must refuse.
    const size_t columns = std::count(table.begin(), table.end(), ',');
    std::string values = "2";
    for (size_t i = 0; i < columns; ++i) values += ", 0";
    EXPECT_NE(sql(f.state_db(), "INSERT INTO " + table + " VALUES (" + values + ");")
                  .find("CHECK constraint failed"),
              std::string::npos)
        << table;
  }
  // Two items may not share a node of the same branch. Both rows stand in one INSERT, so the
  // failure takes back inode 5 as well and the next statement starts from an empty table.
  EXPECT_NE(sql(f.state_db(),
                "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
                "VALUES (5, 'w', 'r', 'b', 'n', ''), (6, 'w', 'r', 'b', 'n', '');")
                .find("UNIQUE constraint failed"),
            std::string::npos);
  // SQLite treats NULLs in a unique index as distinct, so any number of items without a node id
  // can exist side by side. The tool prints nothing when the statement succeeds.
  EXPECT_EQ(sql(f.state_db(),
                "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
                "VALUES (7, 'w', 'r', 'b', NULL, ''), (8, 'w', 'r', 'b', NULL, '');"),
            "");
  // Ids of frozen requests and holds are never reused.
  EXPECT_EQ(sql(f.state_db(),
                "INSERT INTO batches (scope, request_id, body) VALUES ('s', 'r', x'00'); "
                "DELETE FROM batches; INSERT INTO batches (scope, request_id, body) VALUES ('s', 'r', "
                "x'00'); SELECT id FROM batches;"),
            "2\n");
}

TEST(StoreOpen, Version18MigratesToTheFreshShape) {
  Folders fresh;
  ASSERT_TRUE(fresh.open());
  Folders old;
  old.state_at(18);
  auto store = old.open();
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(sql(old.state_db(), "PRAGMA user_version; SELECT * FROM opens;"), "43\n1|42\n");
  // Equal text here means that the chain of steps and the fresh script agree; a change made to one
  // of them alone shows up as a difference.
  EXPECT_EQ(shape(old.state_db()), shape(fresh.state_db()));
  EXPECT_EQ(sql(old.state_db(),
                "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name;"),
            kIndexes);
}

TEST(StoreOpen, MigrationStepsCarryTheRows) {
  // Version 26: of two ready generations of one file the older becomes reclaimable, as
  // do a ready external one and a ready one of a released inode; the opening then
  // reclaims them.
  Folders f;
  // Inode 3 has ready generations 1 and 2, so 1 goes and 2 stays, and its hashed generation 3 is
  // untouched. Inode 5 loses its external generation and the released inode 4 its ready one. Inode
  // 6 has no items row at all, which does not count as released, so its generation survives.
  f.state_at(
      26,
      "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, released) VALUES "
      "(3, 'w', 'r', 'b', 'n3', '', 0), (4, 'w', 'r', 'b', 'n4', '', 1);\n"
      "INSERT INTO generations (ino, generation, length, phase, external) VALUES (3, 1, 10, 'ready', 0), "
      "(3, 2, 10, 'ready', 0), (3, 3, 10, 'hashed', 0), (5, 1, 10, 'ready', 1), (4, 1, 10, 'ready', 0), "
      "(6, 1, 10, 'ready', 0);\n");
  ASSERT_TRUE(f.open());
  EXPECT_EQ(
      sql(f.state_db(), "SELECT ino, generation, phase, ready_ns FROM generations ORDER BY ino, generation;"),
      "3|2|ready|0\n3|3|hashed|0\n6|1|ready|0\n");
}

TEST(StoreOpen, EmptyStepsStillAdvance) {
  // 32 and 39 are the versions whose own step has no script; 42 needs just the last step and 43
  // none.
  for (int64_t version : {32, 39, 42, 43}) {
    Folders f;
    f.state_at(version,
               "INSERT INTO generations (ino, generation, length, phase) VALUES (1, 1, 5, 'ready');\n");
    if (version >= 42) {
      // From version 42 on the opens table is already there, so the row is planted with the lower
      // value 40. The expected 42 shows that opening raises it, even at version 43 where no step
      // runs.
      ASSERT_EQ(sql(f.state_db(), "INSERT INTO opens (id, from_version) VALUES (1, 40);"), "");
    }
    ASSERT_TRUE(f.open()) << version;
    EXPECT_EQ(
        sql(f.state_db(), "PRAGMA user_version; SELECT * FROM opens; SELECT ready_ns FROM generations;"),
        "43\n1|42\n0\n")
        << version;
  }
}

TEST(StoreOpen, AFailingStepLeavesTheDatabaseAsItWas) {
  for (std::string legacy :
       {"paths", "folder_marks", "folder_root", "folder_bindings", "folder_missing", "folder_surfaced"}) {
    Folders f;
    f.state_at(35, "");
    ASSERT_EQ(sql(f.state_db(), "DROP TABLE " + legacy + ";"), "");
    // Taken after the table is dropped, so the comparison below is with the damaged database as
    // the open found it. Version and shape must both be unchanged, which means no part of a
    // migration may stay behind when a statement in it fails.
    const std::string before = shape(f.state_db());
    auto store = f.open();
    ASSERT_FALSE(store) << legacy;
    EXPECT_EQ(store.error().kind(), Error::Kind::Db);
    EXPECT_NE(store.error().display().find("no such table: " + legacy), std::string::npos)
        << store.error().display();
    EXPECT_EQ(sql(f.state_db(), "PRAGMA user_version;"), "35\n");
    EXPECT_EQ(shape(f.state_db()), before) << legacy;
  }
}

TEST(StoreOpen, OneStepForEachVersion) {
  // The steps have to form a chain without gaps: entry 0 starts at the oldest migratable version
  // and the last entry at SCHEMA - 1. With equal sizes and the check on each starting version, a
  // missing, doubled or misplaced step is noticed.
  ASSERT_EQ(migrations().size(), static_cast<size_t>(SCHEMA - OLDEST_MIGRATABLE));
  for (size_t i = 0; i < migrations().size(); ++i) {
    EXPECT_EQ(migrations()[i].from, OLDEST_MIGRATABLE + static_cast<int64_t>(i));
    // Only the two steps that advance the version alone are empty.
    EXPECT_EQ(migrations()[i].script.empty(), migrations()[i].from == 32 || migrations()[i].from == 39);
  }
}

// Each refused version gives its text and leaves every file as it was.
TEST(StoreOpen, TheVersionRule) {
  struct Case {
    std::string name;
    std::string setup;  // run on a new state.db; empty for none
    bool spool_file;
    std::string error;  // empty when the open succeeds
  };
  const std::string too_new =
      "this Kest is older than the one that last used this computer's pending work (schema 44, this build "
      "reads up "
      "to 43): update Kest; the pending work was left as it was";
  // A file newer than this build is refused both when it has no opens table to consult and when
  // that table names 44, which is above 43. A missing state.db is refused as soon as spool holds a
  // file, since starting afresh would orphan those bytes.
  const Case cases[] = {
      {"missing with spool", "", true,
       "the pending-work database is corrupt: state.db is missing but spool/ holds files"},
      {"version 0 with a table", "CREATE TABLE t (x); PRAGMA user_version = 0;", false,
       "the pending-work database is corrupt: state.db has schema 0, older than any release"},
      {"version 17", "CREATE TABLE t (x); PRAGMA user_version = 17;", false,
       "the pending-work database is corrupt: state.db has schema 17, older than any release"},
      {"version 5 without tables", "PRAGMA user_version = 5;", false,
       "the pending-work database is corrupt: state.db has schema 5, older than any release"},
      {"version 44 without opens", "CREATE TABLE t (x); PRAGMA user_version = 44;", false, too_new},
      {"version 44 from 44",
       "CREATE TABLE opens (id INTEGER PRIMARY KEY, from_version INTEGER); INSERT INTO opens VALUES (1, 44); "
       "PRAGMA user_version = 44;",
       false, too_new},
  };
  for (const auto& c : cases) {
    Folders f;
    std::filesystem::create_directories(f.state / "spool");
    if (c.spool_file) std::ofstream(f.state / "spool" / "3.1") << "bytes";
    std::string digest;
    if (!c.setup.empty()) {
      ASSERT_EQ(sql(f.state_db(), c.setup), "");
      // The digest is taken before the open, so the refusal must be decided by reading alone: even
      // switching the journal mode would change the file's header or leave a log beside it.
      digest = sha256_file(f.state_db());
    }
    auto store = f.open();
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().display(), c.error) << c.name;
    if (c.setup.empty()) {
      EXPECT_FALSE(std::filesystem::exists(f.state_db())) << c.name;
    } else {
      EXPECT_EQ(sha256_file(f.state_db()), digest) << c.name;
      EXPECT_FALSE(std::filesystem::exists(f.state / "state.db-wal")) << c.name;
    }
    // The state database is judged before the cache is touched, so a refused open creates no
    // cache.db.
    EXPECT_FALSE(std::filesystem::exists(f.cache_db())) << c.name;
  }
}

// After a run that did not close, a damaged pending-work database is refused with the
// quick check's text rather than used.
TEST(StoreOpen, AnUncleanRunNeedsAHealthyDatabase) {
  Folders f;
  {
    auto store = f.open();
    ASSERT_TRUE(store);
    auto locked = (*store)->lock();
    ASSERT_TRUE(locked->state.exec(
        "CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i "
        "+ 1 FROM n WHERE i < 40) INSERT INTO filler SELECT randomblob(3000) FROM n;"));
  }
  // Moves all frames into state.db and empties the log; 0|0|0 means that nothing blocked it and no
  // frames are left. Without this a page still in the log could hide the damage written to the
  // file below.
  ASSERT_EQ(sql(f.state_db(), "PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
  const auto size = std::filesystem::file_size(f.state_db());
  {
    // Scribble over the second-to-last page, a page of the filler table.
    std::fstream file(f.state_db(), std::ios::in | std::ios::out | std::ios::binary);
    // The offset is the start of a 4096-byte page, so the junk lands on the page header, where
    // 0x5a is no valid b-tree page type. The same bytes inside a random blob would pass the quick
    // check, which does not judge content.
    file.seekp(static_cast<std::streamoff>(size - 2 * 4096));
    std::string junk(64, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto store = f.open();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), Error::Kind::Corrupt) << store.error().display();
  EXPECT_EQ(store.error().display().rfind("the pending-work database is corrupt: ", 0), 0u);
}

TEST(StoreOpen, ANewerDatabaseThatAllowsUsOpensAsItIs) {
  Folders f;
  std::filesystem::create_directories(f.state);
  // The file says 44 but its opens row admits builds from 43 on, so this build may use it.
  // Afterwards both numbers must be as before: writing 43 or 42 back would misstate the schema
  // that the newer build left.
  ASSERT_EQ(sql(f.state_db(),
                std::string(STATE_SCRIPT) + "; INSERT INTO opens VALUES (1, 43); PRAGMA user_version = 44;"),
            "");
  auto store = f.open();
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(sql(f.state_db(), "PRAGMA user_version; SELECT * FROM opens;"), "44\n1|43\n");
}

// Only a database that is not there counts as missing; one whose metadata cannot be
// read, or a lock file that cannot be opened, is an I/O failure.
TEST(StoreOpen, HostFailuresAreIoErrors) {
  Folders f;
  std::filesystem::create_directories(f.state);
  std::filesystem::create_symlink("state.db", f.state_db());  // a loop: stat fails with ELOOP
  std::filesystem::create_directories(f.state / "spool");
  std::ofstream(f.state / "spool" / "3.1") << "pending bytes";  // not a missing database
  auto looped = f.open();
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), Error::Kind::Io);
  EXPECT_EQ(looped.error().io()->os_error(), ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(f.state_db()));

  Folders g;
  // A folder in the place of the lock file makes opening it fail. No state.db may exist
  // afterwards, so the lock is taken before the database is created.
  std::filesystem::create_directories(g.state / "lock");
  auto unlockable = g.open();
  ASSERT_FALSE(unlockable);
  EXPECT_EQ(unlockable.error().kind(), Error::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(g.state_db()));
}

TEST(StoreOpen, ASecondOpenIsLocked) {
  Folders f;
  auto first = f.open();
  ASSERT_TRUE(first);
  const std::string digest = sha256_file(f.state_db());
  auto second = f.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Error::Kind::Locked);
  EXPECT_EQ(second.error().display(), "another engine owns this state directory");
  EXPECT_EQ(sha256_file(f.state_db()), digest);
  // The arrow reaches the shared pointer inside the result, so this drops the last reference to
  // the store and releases its lock; the next open then succeeds.
  first->reset();
  EXPECT_TRUE(f.open());
}

// Has the length of a SHA-256 digest in hex. Its first two characters name the subfolder, so 'a'
// lands in chunks/aa and 'b' in chunks/bb.
std::string some_digest(char c) { return std::string(64, c); }

// After a clean close no chunk file is examined; after a run without close, files
// without a row go, and so does debris in the disposable folder.
TEST(StoreOpen, UncleanRunsSweepTheChunkFolder) {
  Folders f;
  const auto listed = some_digest('a'), unlisted = some_digest('b');
  auto place = [&](const std::string& digest) {
    std::filesystem::create_directories(f.cache / "chunks" / digest.substr(0, 2));
    std::ofstream(f.cache / "chunks" / digest.substr(0, 2) / digest) << "x";
  };
  {
    auto store = f.open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(Store::close(std::move(*store)));
  }
  // The row gives a length of 1, the size of the file that place writes. It is added between runs,
  // after a clean close, so the next open has no reason to sweep.
  ASSERT_EQ(sql(f.cache_db(), "INSERT INTO chunks VALUES ('" + listed + "', 1, 1);"), "");
  place(listed);
  place(unlisted);
  std::ofstream(f.cache / "chunks" / "stray") << "debris";
  {
    auto store = f.open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::filesystem::exists(f.cache / "chunks/bb" / unlisted));
    // The size comes from the rows and not from the folder: the listed chunk counts 1 byte, and
    // the unlisted file is there but not counted.
    EXPECT_EQ((*store)->cached_bytes(), 1u);
    // Dropped without close: the next run is unclean.
  }
  EXPECT_EQ(sql(f.state_db(), "SELECT clean_shutdown FROM mount;"), "0\n");
  auto store = f.open();
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(std::filesystem::exists(f.cache / "chunks/aa" / listed));
  EXPECT_FALSE(std::filesystem::exists(f.cache / "chunks/bb" / unlisted));
  EXPECT_FALSE(std::filesystem::exists(f.cache / "chunks/stray"));
  EXPECT_TRUE(std::filesystem::exists(f.cache / "chunks/bb"));
}

TEST(StoreOpen, ADamagedCacheIsRebuilt) {
  struct Case {
    std::string name;
    std::string setup;  // sqlite3 script, or raw bytes when it starts with '!'
  };
  // The cache has no migrations, so a version on either side of 4 is discarded just like a file
  // that is no database. The state database is refused in such cases, because its content cannot
  // be fetched again.
  const Case cases[] = {
      {"version 3",
       "CREATE TABLE chunks (digest TEXT); INSERT INTO chunks VALUES ('x'); PRAGMA user_version = 3;"},
      {"version 5", "CREATE TABLE other (x); PRAGMA user_version = 5;"},
      {"arbitrary bytes", "!this is not a database at all, only some bytes that are long enough to matter"},
  };
  for (const auto& c : cases) {
    Folders f;
    std::filesystem::create_directories(f.cache / "chunks/aa");
    std::ofstream(f.cache / "chunks/aa" / some_digest('a')) << "x";
    if (c.setup[0] == '!')
      std::ofstream(f.cache_db()) << c.setup.substr(1);
    else
      ASSERT_EQ(sql(f.cache_db(), c.setup), "");
    std::ofstream(f.cache / "cache.db-shm") << "";
    auto store = f.open();
    ASSERT_TRUE(store) << c.name << ": " << store.error().display();
    // The chunk files go together with the index, since the new one has no rows for them.
    EXPECT_FALSE(std::filesystem::exists(f.cache / "chunks")) << c.name;
    EXPECT_EQ(sql(f.cache_db(), "PRAGMA user_version; SELECT count(*) FROM chunks;"), "4\n0\n") << c.name;
  }
}

TEST(StoreOpen, AnEmptyCacheIsFilledWithoutARebuild) {
  Folders f;
  std::filesystem::create_directories(f.cache / "chunks/aa");
  // SQLite reads a file of zero bytes as a valid empty database, so the schema is filled in and
  // the chunk folder stays, unlike in the damaged cases.
  std::ofstream(f.cache_db());
  {
    auto store = f.open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(Store::close(std::move(*store)));
  }
  EXPECT_TRUE(std::filesystem::exists(f.cache / "chunks/aa"));
  EXPECT_EQ(sql(f.cache_db(), "PRAGMA user_version; PRAGMA journal_mode;"), "4\nwal\n");
}

TEST(StoreOpen, TheDeferredMarkIsRead) {
  Folders f;
  {
    auto store = f.open();
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->deferred());
  }
  ASSERT_EQ(sql(f.state_db(),
                "UPDATE mount SET deferred = 1; INSERT INTO repos (workspace_id, repo_id, "
                "access_refused_ns) VALUES ('w', 'r', 77), ('w', 's', NULL);"),
            "");
  auto store = f.open();
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->deferred());
  // Just the repo with a refusal time is reported; the one whose time is NULL still has access.
  EXPECT_EQ((*store)->access_lost(), (std::vector<AccessLost>{{"w", "r", 77}}));
}

TEST(StoreDurability, AFailedFlushStaysFailed) {
  Folders f;
  auto store = f.open();
  ASSERT_TRUE(store);
  // Shows that flushing works before the mark is set, so the failure below comes from the mark
  // alone.
  ASSERT_TRUE((*store)->durable());
  (*store)->syncs().set_failed();
  auto later = (*store)->durable();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(),
            "local store: an earlier sync, or the removal of a partial copy, failed");
  EXPECT_FALSE((*store)->unfailed());
  // The mark lives in the store object, not in the database, so a new store starts without it. The
  // old one has to go first because it holds the lock.
  store->reset();
  auto reopened = f.open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->unfailed());
}

TEST(StoreDurability, CheckpointsALongLog) {
  // Past 4 MiB of new log the checkpoint runs beside writers; past 16 MiB under the write lock.
  for (int64_t blob : {5'000'000, 17'000'000}) {
    Folders f;
    auto store = f.open();
    ASSERT_TRUE(store);
    {
      auto locked = (*store)->lock();
      // The two sizes fall on either side of the upper limit: 5,000,000 is above 4 MiB (4,194,304)
      // and below 16 MiB (16,777,216), and 17,000,000 is above both. The lock's scope ends before
      // the checkpoint, which may need the lock itself.
      ASSERT_TRUE(locked->state.exec("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(" +
                                     std::to_string(blob) + "));"));
    }
    ASSERT_GT(std::filesystem::file_size(f.state / "state.db-wal"), static_cast<uint64_t>(blob));
    (*store)->checkpoint();
    // The log's frames reached the database file itself, and writers still get the lock.
    EXPECT_GT(std::filesystem::file_size(f.state_db()), static_cast<uint64_t>(blob)) << blob;
    EXPECT_TRUE((*store)->unfailed());
    EXPECT_TRUE((*store)->set_layout("chosen", 1));
  }
}

TEST(StoreDurability, ALogStartedAnewInItsKeptFileIsCheckpointedAgain) {
  // After a checkpoint the log starts again from the front of its file, which keeps its
  // length; a second long log is still seen and checkpointed.
  constexpr int64_t kBlob = 5'000'000;
  Folders f;
  auto store = f.open();
  ASSERT_TRUE(store);
  auto fill = [&](std::string_view table) {
    auto locked = (*store)->lock();
    return bool(locked->state.exec("CREATE TABLE " + std::string(table) + " (b BLOB); INSERT INTO " +
                                   std::string(table) + " VALUES (zeroblob(" + std::to_string(kBlob) + "));"));
  };
  ASSERT_TRUE(fill("first"));
  (*store)->checkpoint();
  ASSERT_GT(std::filesystem::file_size(f.state_db()), static_cast<uint64_t>(kBlob));
  // A small change starts the log anew; the file is kept, and nothing is due yet.
  ASSERT_TRUE((*store)->set_layout("chosen", 1));
  // The file is still as long as the first log although it now holds just a small change, so the
  // file's length alone cannot tell whether a checkpoint is due.
  EXPECT_GT(std::filesystem::file_size(f.state / "state.db-wal"), static_cast<uint64_t>(kBlob));
  (*store)->checkpoint();
  // Fixes the starting point: with one blob of 5,000,000 bytes the database is under 10,000,000,
  // so passing that mark below can come only from the second blob being copied.
  EXPECT_LT(std::filesystem::file_size(f.state_db()), static_cast<uint64_t>(2 * kBlob));
  ASSERT_TRUE(fill("second"));
  (*store)->checkpoint();
  EXPECT_GT(std::filesystem::file_size(f.state_db()), static_cast<uint64_t>(2 * kBlob));
  EXPECT_TRUE((*store)->unfailed());
}

}  // namespace
}  // namespace ksfs_mount::store
