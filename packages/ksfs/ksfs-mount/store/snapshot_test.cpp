#include "store/snapshot.h"

#include <gtest/gtest.h>

#include "store/self_check.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Folders;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = f.open();
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
  }
  // Runs `sql` under the write lock; the release publishes it.
  void write(const std::string& sql, std::set<uint64_t> attributes = {}) {
    auto locked = store->lock();
    auto ran = locked->state.exec(sql);
    ASSERT_TRUE(ran) << ran.error().chain();
    locked->changed_attributes.insert(attributes.begin(), attributes.end());
  }
  std::shared_ptr<const Snapshot> now() { return store->snapshot().value(); }
  Snapshot fresh() {
    auto locked = store->lock();
    return Snapshot::load(locked->state).value();
  }

  Folders f;
  std::shared_ptr<Store> store;
};

TEST(SnapshotTable, NamesMapExactly) {
  for (const auto& info : Table::tables()) {
    ASSERT_TRUE(Table::of(info.name));
    EXPECT_EQ(Table::of(info.name)->value, info.value);
    EXPECT_EQ(std::string(info.select_one), std::string(info.select_all) + " WHERE rowid = ?1");
  }
  for (std::string_view other : {"xattrs", "Items", "OVERLAY", "item", "layout", ""})
    EXPECT_FALSE(Table::of(other)) << other;
}

TEST(SnapshotPhase, EveryTextParsesAndNoOther) {
  for (const auto& row : Phase::kTexts) {
    ASSERT_TRUE(Phase::parse(row.text));
    EXPECT_EQ(Phase::parse(row.text)->value(), row.value);
    EXPECT_EQ(Phase(row.value).text(), row.text);
  }
  for (std::string_view other : {"Ready", "READY", "ready ", "", "published"})
    EXPECT_FALSE(Phase::parse(other)) << other;
}

TEST(SnapshotFold, NamesThatDifferInCaseOrFormFoldAlike) {
  EXPECT_EQ(fold("Straße"), fold("STRASSE"));
  EXPECT_EQ(fold("e\xcc\x81"), fold("\xc3\x89"));  // e + combining acute, and É
  EXPECT_NE(fold("a"), fold("b"));
}

TEST_F(SnapshotTest, IndexesFollowTheRows) {
  write(
      "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, unlinked_seq) VALUES "
      "(2, 'W', 'R', 'B', 'n2', 'a', NULL), (3, 'W', 'R', 'B', NULL, 'a', 10);"
      "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (2, 'x', 'X', 3, 1), (2, 'gone', "
      "'Gone', NULL, 2);"
      "INSERT INTO intents (seq, op, ino, parent_ino, name, hold_id) VALUES "
      "(10, 'delete', 3, 2, 'X', 1), (11, 'delete', 4, NULL, 'Y', 1), (12, 'create', 5, 2, 'Z', NULL);"
      "INSERT INTO generations (ino, generation, length, phase, external) VALUES "
      "(3, 1, 100, 'ready', 0), (3, 2, 50, 'ready', 1), (3, 3, 7, 'stored', 0);"
      "INSERT INTO dirty (ino) VALUES (3);"
      "INSERT INTO repos (workspace_id, repo_id, acked_seq) VALUES ('W', 'R', 9);"
      "INSERT INTO xattrs (ino, name, value) VALUES (3, 'user.a', x'01');",
      {3});
  auto s = now();
  EXPECT_EQ(s->ino_of("R", "n2"), 2u);
  EXPECT_EQ(s->nodes.size(), 1u);  // no entry for a NULL node
  EXPECT_EQ(s->unlinked.size(), 1u);
  EXPECT_TRUE(s->unlinked.contains(3));
  // A tombstone is named and within but not placed.
  EXPECT_EQ(s->overlay.size(), 2u);
  EXPECT_EQ(s->named.size(), 2u);
  EXPECT_EQ(s->within.size(), 2u);
  EXPECT_EQ(s->placed.size(), 1u);
  // Held rows without a parent or a name have no name or folder entry; unheld rows are not held.
  EXPECT_EQ(s->held.size(), 2u);
  EXPECT_EQ(s->intents.size(), 1u);
  EXPECT_EQ(s->held_names.size(), 1u);
  EXPECT_EQ(s->held_dirs.size(), 1u);
  EXPECT_EQ(s->of_ino.size(), 3u);
  // Only ready generations that are not external count as published.
  EXPECT_EQ(s->published, 100u);
  EXPECT_EQ(s->generations_of(3).size(), 3u);
  EXPECT_TRUE(s->generations_of(0).empty());
  EXPECT_TRUE(s->generations_of(4).empty());
  EXPECT_EQ(s->files.size(), 3u);
  EXPECT_EQ(s->unready.size(), 1u);  // the stored one
  EXPECT_EQ(s->repo("W", "R")->acked_seq, 9u);
  EXPECT_FALSE(s->repo("W", "S"));
  EXPECT_EQ(s->xattrs.size(), 1u);
  // A held name answers only for sequences after its own, whatever the case.
  EXPECT_FALSE(s->held_name(2, "x", 10));
  EXPECT_TRUE(s->held_name(2, "x", 11));
  EXPECT_FALSE(s->held_name(2, "z", 100));
  EXPECT_FALSE(s->holds_dir(2, 10));
  EXPECT_TRUE(s->holds_dir(2, 11));
  EXPECT_FALSE(s->holds_dir(3, 100));
  EXPECT_TRUE(*s == fresh());
}

TEST_F(SnapshotTest, ReloadsFollowEveryChange) {
  write(
      "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) VALUES "
      "(2, 'W', 'R', 'B', 'n2', 'a');"
      "INSERT INTO generations (ino, generation, length, phase) VALUES (2, 1, 40, 'stored');"
      "INSERT INTO intents (seq, op, ino, parent_ino, name) VALUES (5, 'delete', 2, 1, 'Name');"
      "INSERT INTO xattrs (ino, name, value) VALUES (2, 'user.a', x'01');",
      {2});
  // Inserted and deleted in one write: nothing remains.
  write(
      "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (1, 'tmp', 'tmp', 2, 1);"
      "DELETE FROM overlay WHERE fold = 'tmp';");
  EXPECT_TRUE(now()->overlay.empty());
  EXPECT_TRUE(now()->named.empty());
  EXPECT_TRUE(now()->placed.empty());
  // Stored to ready adds the length, ready to reclaimable takes it away.
  write("UPDATE generations SET phase = 'ready' WHERE ino = 2;");
  EXPECT_EQ(now()->published, 40u);
  write("UPDATE generations SET phase = 'reclaimable' WHERE ino = 2;");
  EXPECT_EQ(now()->published, 0u);
  // Gaining a hold moves the intent to the held rows and their indexes; losing it moves it back.
  write("UPDATE intents SET hold_id = 3 WHERE seq = 5;");
  EXPECT_TRUE(now()->intents.empty());
  EXPECT_EQ(now()->held.size(), 1u);
  EXPECT_TRUE(now()->held_name(1, "NAME", 6));
  write("UPDATE intents SET hold_id = NULL WHERE seq = 5;");
  EXPECT_EQ(now()->intents.size(), 1u);
  EXPECT_TRUE(now()->held.empty());
  EXPECT_TRUE(now()->held_names.empty());
  EXPECT_TRUE(now()->held_dirs.empty());
  // Unlinking an item and releasing it; the release drops attributes that the attribute
  // writer never reported.
  write("UPDATE items SET unlinked_seq = 5 WHERE ino = 2;");
  EXPECT_TRUE(now()->unlinked.contains(2));
  write("UPDATE items SET released = 1 WHERE ino = 2; DELETE FROM xattrs WHERE ino = 2;");
  EXPECT_TRUE(now()->xattrs.empty());
  EXPECT_TRUE(now()->unlinked.contains(2));
  EXPECT_TRUE(*now() == fresh());
  // A restored item is linked again; a deleted one leaves the index.
  write("UPDATE items SET unlinked_seq = NULL, released = 0 WHERE ino = 2;");
  EXPECT_TRUE(now()->unlinked.empty());
  write("INSERT INTO items (ino, workspace_id, repo_id, branch_id, admission_id, unlinked_seq) VALUES "
        "(7, 'W', 'R', 'B', 'a', 6);");
  EXPECT_TRUE(now()->unlinked.contains(7));
  write("DELETE FROM items WHERE ino = 7;");
  EXPECT_TRUE(now()->unlinked.empty());
  EXPECT_TRUE(*now() == fresh());
}

// The generations that are not ready are kept apart as rows change, and the write
// backlog and the write-back's outstanding list read only them: the same answers as a
// walk of every generation.
TEST_F(SnapshotTest, TheUnreadyGenerationsFollowEveryChange) {
  using Sums = std::map<uint64_t, uint64_t>;
  auto backlog = [&] { return store->backlog().value(); };
  auto outstanding = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> keys;
    const auto rows = store->outstanding().value();
    for (const auto& o : rows) keys.emplace_back(o.generation.ino, o.generation.generation);
    return keys;
  };
  using Keys = std::vector<std::pair<uint64_t, uint64_t>>;
  write(
      "INSERT INTO generations (ino, generation, length, phase) VALUES "
      "(4, 1, 10, 'local_ready'), (4, 2, 0, 'hashed'), (5, 1, 7, 'announced'), (5, 2, 3, 'ready'), "
      "(6, 1, 9, 'refused'), (6, 2, 9, 'reclaimable'), (7, 1, 2, 'beginning'), (7, 2, 5, 'begun');");
  EXPECT_EQ(now()->unready.size(), 7u);
  EXPECT_EQ(backlog(), (Sums{{4, 10}, {5, 7}, {7, 7}}));
  EXPECT_EQ(outstanding(), (Keys{{4, 1}, {4, 2}, {5, 1}, {6, 2}, {7, 1}, {7, 2}}));
  // A generation of no bytes keeps its inode in the backlog.
  write("UPDATE generations SET phase = 'ready' WHERE ino = 4 AND generation = 1;");
  EXPECT_EQ(backlog(), (Sums{{4, 0}, {5, 7}, {7, 7}}));
  write(
      "DELETE FROM generations WHERE ino = 4;"
      "UPDATE generations SET length = 8, phase = 'stored' WHERE ino = 5 AND generation = 1;"
      "UPDATE generations SET phase = 'refused' WHERE ino = 7 AND generation = 2;"
      "UPDATE generations SET phase = 'hashed' WHERE ino = 6 AND generation = 2;");
  EXPECT_EQ(backlog(), (Sums{{5, 8}, {6, 9}, {7, 2}}));
  EXPECT_EQ(outstanding(), (Keys{{5, 1}, {6, 2}, {7, 1}}));
  EXPECT_EQ(store->unsent().value().kept_files, 2u);  // the two refused
  EXPECT_TRUE(*now() == fresh());
  write("UPDATE generations SET phase = 'ready';");
  EXPECT_TRUE(backlog().empty());
  EXPECT_TRUE(outstanding().empty());
  EXPECT_TRUE(now()->unready.empty());
  EXPECT_EQ(now()->files.size(), 6u);
  EXPECT_TRUE(*now() == fresh());
}

TEST_F(SnapshotTest, AKeyPassedToASmallerRowIsNamedByIt) {
  write(
      "INSERT INTO overlay (rowid, parent_ino, fold, name, ino, seq) VALUES (5, 1, 'b', 'b', 7, 1);"
      "INSERT INTO overlay (rowid, parent_ino, fold, name, ino, seq) VALUES (9, 1, 'a', 'a', 8, 2);");
  // Row 9 gives up (1, 'a') and row 5 takes it; row 5 is reloaded first.
  write(
      "UPDATE overlay SET fold = 'c', name = 'c' WHERE rowid = 9;"
      "UPDATE overlay SET fold = 'a', name = 'a' WHERE rowid = 5;");
  auto s = now();
  EXPECT_EQ(*s->named.find(std::make_pair(uint64_t{1}, Text("a"))), 5);
  EXPECT_EQ(*s->named.find(std::make_pair(uint64_t{1}, Text("c"))), 9);
  EXPECT_FALSE(s->named.contains(std::make_pair(uint64_t{1}, Text("b"))));
  EXPECT_TRUE(*s == fresh());
}

TEST_F(SnapshotTest, AnOldSnapshotStaysAsItWas) {
  write(
      "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) VALUES (2, 'W', 'R', "
      "'B', 'n2', 'a');");
  auto old = now();
  const Snapshot before = fresh();
  write(
      "UPDATE items SET admission_id = 'b' WHERE ino = 2;"
      "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) VALUES (3, 'W', 'R', "
      "'B', 'n3', 'a');");
  EXPECT_NE(old, now());
  EXPECT_TRUE(*old == before);
  EXPECT_EQ(now()->items.find(uint64_t{2})->admission_id, "b");
}

struct BadRow {
  const char* name;
  const char* sql;
  const char* error;  // the column the error names
};

// A row that cannot be decoded fails the update: the cell holds an empty stale snapshot,
// which `snapshot` reloads and reports while it stays unreadable.
TEST_F(SnapshotTest, AnUndecodableRowMakesTheSnapshotStale) {
  const BadRow cases[] = {
      {"phase in another case",
       "INSERT INTO generations (ino, generation, length, phase) VALUES (1, 1, 1, 'Ready');", "column 4"},
      {"negative unsigned",
       "INSERT INTO generations (ino, generation, length, phase) VALUES (1, 1, -1, 'ready');", "column 3"},
      {"text for an integer", "INSERT INTO intents (seq, op, ino) VALUES (1, 'create', 'abc');", "column 2"},
      {"blob for a text", "INSERT INTO repos (workspace_id, repo_id) VALUES (x'00', 'R');", "column 1"},
  };
  for (const auto& c : cases) {
    write(c.sql);
    {
      auto locked = store->lock();
      auto loaded = Snapshot::load(locked->state);
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().kind(), Error::Kind::Db);
      EXPECT_NE(loaded.error().display().find(c.error), std::string::npos) << loaded.error().display();
    }
    auto stale = store->snapshot();
    ASSERT_FALSE(stale) << c.name;
    EXPECT_EQ(stale.error().kind(), Error::Kind::Io);
    EXPECT_EQ(stale.error().io()->text(), "the store's rows could not be read back");
    EXPECT_FALSE(store->reading()) << c.name;
    // Mending the row lets the next release reload everything.
    write(
        "DELETE FROM generations WHERE ino = 1; DELETE FROM repos WHERE repo_id = 'R'; DELETE FROM intents "
        "WHERE seq = 1;");
    auto mended = store->snapshot();
    ASSERT_TRUE(mended) << c.name;
    EXPECT_FALSE((*mended)->stale);
    EXPECT_TRUE(**mended == fresh());
  }
}

TEST_F(SnapshotTest, AWriteWithoutMirroredChangesPublishesNothing) {
  auto before = now();
  write("INSERT INTO layout (id, layout_id, version) VALUES (1, 'l', 1);");
  EXPECT_EQ(before, now());
}

}  // namespace
}  // namespace ksfs_mount::store
