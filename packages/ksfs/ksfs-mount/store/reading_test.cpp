// Read views: the same questions answered from state.db under the lock and from a
// snapshot, the read-connection pool, and `Store::read`'s runs.
#include "store/reading.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/digest.h"
#include "store/render.h"
#include "store/self_check.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using render::show;
using testing::Folders;

// Opens a store and fills state.db before each test. Inode 2 is the parent of three overlay names:
// Link leads to inode 3, Old has no inode and File leads to inode 4. Inodes 2 and 3 belong to
// repository R, inode 4 to S.
class ReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = f.open();
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
    // The rows aim at the edge cases: only R has a repos row, the create at 20 is held, the one at
    // 24 has no target, and the highest generation of inode 4 is reclaimable, as is the only one
    // of inode 3.
    write(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind) VALUES "
        "(2, 'W', 'R', 'B', 'n2', 'a', 2), (3, 'W', 'R', 'B', 'n3', 'a', 3), (4, 'W', 'S', 'B', NULL, 'a', "
        "1);"
        "INSERT INTO repos (workspace_id, repo_id, acked_seq) VALUES ('W', 'R', 17);"
        "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES "
        "(2, 'link', 'Link', 3, 1), (2, 'old', 'Old', NULL, 2), (2, 'file', 'File', 4, 3);"
        "INSERT INTO intents (seq, op, ino, parent_ino, name, target, mode, mtime_ns, hold_id) VALUES "
        "(20, 'create', 3, 2, 'Link', 'to/there', NULL, NULL, 1), (21, 'mode', 3, NULL, NULL, NULL, 420, "
        "NULL, NULL), "
        "(22, 'move', 3, 2, 'Link', NULL, NULL, NULL, NULL), (23, 'mtime', 3, NULL, NULL, NULL, NULL, 99, "
        "NULL), "
        "(24, 'create', 4, 2, 'File', NULL, NULL, NULL, NULL);"
        "INSERT INTO generations (ino, generation, length, phase, seq) VALUES "
        "(4, 1, 10, 'ready', 5), (4, 2, 20, 'stored', 6), (4, 3, 30, 'reclaimable', 7), (3, 1, 1, "
        "'reclaimable', 8);"
        "INSERT INTO dirty (ino) VALUES (4);",
        {4});
  }
  // Writes under the store lock, which is released on return; views opened afterwards see the
  // rows. The dirty inodes go into the locked state's set as well as the table, since the SQL
  // alone does not touch that set.
  void write(const std::string& sql, std::set<uint64_t> dirty = {}) {
    auto locked = store->lock();
    auto ran = locked->state.exec(sql);
    // A failed ASSERT leaves only this helper, not the test that called it, and skips the dirty
    // set.
    ASSERT_TRUE(ran) << ran.error().chain();
    locked->dirty.insert(dirty.begin(), dirty.end());
  }

  Folders f;
  std::shared_ptr<Store> store;
};

// Every question, asked for several inodes, reads the same from both sides.
TEST_F(ReadingTest, BothSidesAnswerAlike) {
  // The view is opened before the lock is taken and nothing is written in between, so both sides
  // stand at the same change.
  auto view = store->reading().value();
  auto locked = store->lock();
  Reads* sides[] = {&*locked, &view};
  // Answers are compared as text, which lets results of different types share one list and makes a
  // mismatch readable.
  std::vector<std::string> answers[2];
  for (int side = 0; side < 2; ++side) {
    Reads& reads = *sides[side];
    // Inodes 1 and 5 have no rows, so the empty answers are compared too.
    for (uint64_t ino : {1, 2, 3, 4, 5}) {
      answers[side].push_back(show(reads.item(ino).value()));
      answers[side].push_back(show(reads.place(ino).value()));
      answers[side].push_back(show(reads.created(ino).value()));
      answers[side].push_back(show(reads.attribute_intents(ino).value()));
      answers[side].push_back(show(reads.newest(ino).value()));
      answers[side].push_back(show(reads.is_dirty(ino)));
      answers[side].push_back(show(reads.acked_seq(ino).value()));
      auto within = reads.within(ino).value();
      // The order of within is not part of the comparison: the snapshot walks rowids, and the
      // locked side may differ.
      std::sort(within.begin(), within.end());
      answers[side].push_back(show(within));
    }
    answers[side].push_back(show(reads.ino_of("R", "n3").value()));
    answers[side].push_back(show(reads.ino_of("R", "n9").value()));
    answers[side].push_back(show(reads.pending(2, "old").value()));
    answers[side].push_back(show(reads.pending(2, "none").value()));
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_TRUE(differences(*locked, view).value().empty());

  // The answers themselves, from the snapshot side.
  EXPECT_EQ(view.created(3).value(),
            std::optional<std::optional<Text>>(Text("to/there")));  // a held create counts
  // The create at 24 has no target: the outer optional is set and the inner one empty, unlike
  // inode 2 below, which has no create at all.
  EXPECT_EQ(view.created(4).value(), std::optional<std::optional<Text>>(std::optional<Text>()));
  EXPECT_EQ(view.created(2).value(), std::nullopt);
  EXPECT_EQ(view.acked_seq(2).value(), 17u);
  EXPECT_EQ(view.acked_seq(4).value(), 0u);           // no repos row
  EXPECT_EQ(view.acked_seq(9).value(), 0u);           // no items row
  EXPECT_EQ(view.newest(4).value()->generation, 2u);  // the highest is reclaimable
  EXPECT_EQ(view.newest(3).value(), std::nullopt);
  auto intents = view.attribute_intents(3).value();
  // The create at 20, the mode at 21 and the mtime at 23 count; the move at 22 is left out. Index
  // 1 is therefore the mode and index 2 the mtime.
  ASSERT_EQ(intents.size(), 3u);
  EXPECT_EQ(intents[1].mode, 420u);
  EXPECT_EQ(intents[2].mtime_ns, 99);
  EXPECT_EQ(view.place(3).value(), (Place{2, "Link"}));
  // An overlay row without an inode is still an answer, not the same as finding no row.
  EXPECT_EQ(view.pending(2, "old").value(), (PendingName{"Old", std::nullopt}));
}

// 1 << 63 is 9223372036854775808, one more than SQLite's signed 64-bit integer can hold. The call
// has to fail instead of wrapping to a negative inode and reporting that nothing was found.
TEST_F(ReadingTest, AnUnsignedArgumentAboveTheSignedRangeFailsUnderTheLock) {
  auto locked = store->lock();
  auto item = locked->item(uint64_t{1} << 63);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().kind(), Error::Kind::Db);
}

// Changes a row in each database while a view is open. The old view must miss both changes and a
// new one must see both.
TEST_F(ReadingTest, AViewKeepsItsSnapshotAndItsCacheTransaction) {
  auto before = store->reading().value();
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec("UPDATE items SET admission_id = 'b' WHERE ino = 2;"));
    ASSERT_TRUE(
        locked->cache_db.exec("INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('R', 'n2', 4);"));
  }
  EXPECT_EQ(before.item(2).value()->admission_id, "a");
  // This is the old view's first query of entries, made after the insert. It finds nothing only
  // because the transaction's view was fixed when the reading was opened.
  EXPECT_EQ(before.cached("R", "n2").value(), std::nullopt);
  auto after = store->reading().value();
  EXPECT_EQ(after.item(2).value()->admission_id, "b");
  EXPECT_EQ(after.cached("R", "n2").value()->listed_seq, 4u);
}

// Covers a full row, a row of NULLs and a row of another repository under the same parent id,
// first by single query and then from prefetched rows.
TEST_F(ReadingTest, CachedEntriesAndPrefetch) {
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->cache_db.exec(
        "INSERT INTO entries (repo_id, node_id, parent_id, mode, mtime_ns, length, conflicted, admission_id, "
        "listed_seq) "
        "VALUES ('R', 'c1', 'p', 420, 5, 6, 1, 'ad', 7), ('R', 'c2', 'p', NULL, NULL, NULL, NULL, NULL, 8), "
        "('S', 'c3', 'p', 1, 1, 1, 0, NULL, 1);"
        "INSERT INTO watch_cursors (repo_id, after_seq, head_revision_id) VALUES ('R', 30, 'rev');"));
  }
  auto view = store->reading().value();
  const Cached full{420u, 5, 6u, true, Text("ad"), 7, 30, Text("rev")};
  EXPECT_EQ(view.cached("R", "c1").value(), full);
  // Without a cursor: after 0 and no head.
  EXPECT_EQ(view.cached("S", "c3").value(), (Cached{1u, 1, 1u, false, std::nullopt, 1, 0, std::nullopt}));
  // The batch holds c1 and c2. The single query above stored nothing, so the loop's first c1 and
  // c2 are met in order at next; the second c2 builds the index, and the c1 after it is found
  // there and sets next to 1. c9 is in no batch and goes to the database, which has no such row.
  ASSERT_TRUE(view.prefetch("R", "p"));
  // NULL columns stay unset, while listed_seq and the repository's cursor are still filled in.
  const Cached bare{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 8, 30, Text("rev")};
  // Asked in any order and more than once, the fetched entries answer the same.
  for (const char* node : {"c1", "c2", "c2", "c1", "c9", "c1", "c2"})
    EXPECT_EQ(view.cached("R", node).value(),
              node[1] == '1' ? std::optional(full) : node[1] == '2' ? std::optional(bare) : std::nullopt)
        << node;
  // Another repository's entry under the same parent id is its own.
  ASSERT_TRUE(view.prefetch("S", "p"));
  EXPECT_EQ(view.cached("S", "c3").value(), (Cached{1u, 1, 1u, false, std::nullopt, 1, 0, std::nullopt}));
  // The batch of S is now the newest, so it is passed over by its repository before the one of R
  // answers.
  EXPECT_EQ(view.cached("R", "c2").value(), bare);
  // The locked side reads the same entries through its own connection.
  auto locked = store->lock();
  EXPECT_EQ(locked.cached("R", "c1").value(), full);
}

// Each bad value has to surface as a database error that names its column, not as a wrapped or
// defaulted entry.
TEST_F(ReadingTest, CachedRowsRefuseValuesOutOfRange) {
  struct Case {
    const char* sql;
    const char* column;
  };
  // 4294967296 is the first value above 32 bits. Negative numbers are refused for mode, length and
  // listed_seq, and text is refused for mtime_ns. The column numbers are positions in the
  // cached-entry query.
  const Case cases[] = {
      {"INSERT INTO entries (repo_id, node_id, mode, listed_seq) VALUES ('R', 'x', 4294967296, 1);",
       "column 1"},
      {"INSERT INTO entries (repo_id, node_id, mode, listed_seq) VALUES ('R', 'x', -1, 1);", "column 1"},
      {"INSERT INTO entries (repo_id, node_id, length, listed_seq) VALUES ('R', 'x', -1, 1);", "column 3"},
      {"INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('R', 'x', -1);", "column 6"},
      {"INSERT INTO entries (repo_id, node_id, mtime_ns, listed_seq) VALUES ('R', 'x', 'soon', 1);",
       "column 2"},
  };
  for (const auto& c : cases) {
    {
      auto locked = store->lock();
      // The delete clears the row of the previous case, as all of them use the same node x.
      ASSERT_TRUE(locked->cache_db.exec(std::string("DELETE FROM entries WHERE repo_id = 'R'; ") + c.sql))
          << c.sql;
    }
    // Opened anew for each case, since an earlier view would not see the row just written.
    auto view = store->reading().value();
    auto cached = view.cached("R", "x");
    ASSERT_FALSE(cached) << c.sql;
    EXPECT_EQ(cached.error().kind(), Error::Kind::Db);
    EXPECT_NE(cached.error().display().find(c.column), std::string::npos) << cached.error().display();
  }
}

// Nine views at once need nine connections. When they are dropped, eight go back to the pool and
// the ninth is closed.
TEST_F(ReadingTest, ThePoolKeepsAtMostEightIdle) {
  {
    std::vector<Reading> views;
    // A growing vector moves its views; a moved-from one holds no connection and hands nothing
    // back.
    for (int i = 0; i < 9; ++i) views.push_back(store->reading().value());
    EXPECT_EQ(store->readers().idle(), 0u);
  }
  EXPECT_EQ(store->readers().idle(), Readers::kIdle);
  {
    auto again = store->reading().value();
    // A new view takes an idle connection instead of opening another, so seven remain until it
    // ends.
    EXPECT_EQ(store->readers().idle(), Readers::kIdle - 1);
  }
  EXPECT_EQ(store->readers().idle(), Readers::kIdle);
}

// Views of one epoch share the transaction the first began, chunk index commits between
// them notwithstanding; the chunk index's own readers still begin anew, and a change
// outside the chunk index ends the sharing.
TEST_F(ReadingTest, ViewsOfOneEpochShareOneTransaction) {
  const std::string digest(64, 'a');
  // Counts through the view's own cache transaction, so the result shows which commits that
  // transaction can see. A failed prepare gives -1, which matches no expected count.
  auto count_chunks = [](Reading& view) {
    auto select = view.cache().prepare("SELECT count(*) FROM chunks");
    EXPECT_TRUE(select && select->step().value());
    return select ? select->column_int64(0) : -1;
  };
  { auto first = store->reading().value(); }
  EXPECT_EQ(store->readers().kept(), 1u);
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->cache_db.exec("INSERT INTO chunks (digest, length, last_used) VALUES ('" + digest +
                                      "', 1, 0);"));
  }
  {
    auto shared = store->reading().value();
    // The kept connection has left the pool for this view; a count of 1 would mean that it had
    // begun its own.
    EXPECT_EQ(store->readers().kept(), 0u);
    EXPECT_EQ(count_chunks(shared), 0);  // the transaction begun before the chunk's commit
    // This read begins a newer transaction and finds the chunk that the shared view beside it
    // cannot see.
    EXPECT_TRUE(store->has_chunk(*parse_digest(digest)).value());
    EXPECT_EQ(shared.cached("R", "n").value(), std::nullopt);
  }
  // Only the shared view's connection is kept again; the one used by has_chunk goes back with its
  // transaction ended.
  EXPECT_EQ(store->readers().kept(), 1u);
  {
    auto locked = store->lock();
    // An entry lies outside the chunk index, so this write moves the epoch and the kept
    // transaction no longer matches.
    ASSERT_TRUE(
        locked->cache_db.exec("INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('R', 'n', 1);"));
  }
  auto after = store->reading().value();
  // The new transaction sees the chunk committed earlier as well as the new entry.
  EXPECT_EQ(count_chunks(after), 1);
  EXPECT_EQ(after.cached("R", "n").value()->listed_seq, 1u);
}

// A checkpoint ends the kept transactions, idle or still in use, so that it can copy the
// whole log: a kept one would hold it at the frames the log had when it began.
TEST_F(ReadingTest, EndingKeptTransactionsLetsTheCheckpointCopyTheWholeLog) {
  auto checkpoint = [&] {
    // Uses a connection of its own, as the pool's are read-only.
    auto writer = open_database(f.cache_db(), kest::sqlite::OpenMode::read_write).value();
    auto ran = writer.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(ran && ran->step().value());
    return ran ? std::make_pair(ran->column_int64(1), ran->column_int64(2)) : std::make_pair(-1L, -2L);
  };
  // Each number has four digits and is followed by 60 letters, giving 64 characters. Calls
  // starting at 1000 and 2000 never insert the same digest.
  auto add_chunks = [&](int from) {
    auto locked = store->lock();
    for (int i = from; i < from + 20; ++i)
      ASSERT_TRUE(locked->cache_db.exec("INSERT INTO chunks (digest, length, last_used) VALUES ('" +
                                        std::to_string(i) + std::string(60, 'b') + "', 1, 0);"));
  };
  { auto kept = store->reading().value(); }
  add_chunks(1000);
  {
    const auto [log, copied] = checkpoint();
    // The idle connection's transaction began before the inserts, so their frames cannot all be
    // copied.
    EXPECT_LT(copied, log);
  }
  // Chunk inserts leave the epoch as it was, so this view takes over the kept transaction and
  // holds it through end_kept.
  std::optional<Reading> in_use(store->reading().value());
  store->readers().end_kept();
  EXPECT_EQ(store->readers().kept(), 0u);
  in_use.reset();  // begun before the checkpoint's round: ended, not kept
  EXPECT_EQ(store->readers().kept(), 0u);
  // The connection itself survives: its transaction was committed and it returned to the pool as a
  // plain idle one.
  EXPECT_EQ(store->readers().idle(), 1u);
  add_chunks(2000);
  const auto [log, copied] = checkpoint();
  // With no old transaction left, the frames of the second batch are copied too.
  EXPECT_EQ(copied, log);
  // Views share again after the checkpoint.
  { auto next = store->reading().value(); }
  EXPECT_EQ(store->readers().kept(), 1u);
}

// Checks when Store::read calls its function again: the view must have been found behind the disk,
// and a newer snapshot must have appeared meanwhile.
TEST_F(ReadingTest, AReadRunsAgainOnlyWhileANewerSnapshotAppears) {
  struct Case {
    bool behind;
    bool publish_between;
    int runs;
  };
  // A publish alone causes no second run, and being behind without a newer snapshot causes none
  // either, as the same view would answer the same. With both in every run, the repeats stop after
  // three.
  const Case cases[] = {{false, true, 1}, {true, false, 1}, {true, true, 3}};
  for (const auto& c : cases) {
    int runs = 0;
    auto result = store->read([&](Reading& view) -> Result<int> {
      ++runs;
      if (c.behind) view.behind_disk();
      if (c.publish_between) {
        auto locked = store->lock();
        auto ran = locked->state.exec("UPDATE repos SET acked_seq = acked_seq + 1;");
        // Reported through the result because ASSERT macros cannot be used in a function that
        // returns a value.
        if (!ran) return fail(DbError(1, ran.error().chain()));
      }
      return runs;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(*result, c.runs);  // the last run's result
  }
  // The fixture starts at 17. The first case adds 1, the second nothing and the third 3, one for
  // each run, which makes 21.
  EXPECT_EQ(store->acked_seq(2).value(), 21u);
}

}  // namespace
}  // namespace ksfs_mount::store
