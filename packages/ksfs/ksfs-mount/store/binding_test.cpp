/*
 * Checks the store's small records against real databases in test folders: inode and sequence
 * numbers, aliases of kept inode numbers, bindings, and the layout and mount records. A fixture
 * opens one store per test. The tests then change it through its methods or by SQL under its lock,
 * and read the result back through the store or straight from state.db. Both views matter, because
 * bindings must show rows that were written by SQL as well as those written by the store.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Folders;
using testing::sql;

class StoreRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = f.open();
    ASSERT_TRUE(opened) << opened.error().display();
    store = std::move(*opened);
  }
  // The folders are declared before the store and so destroyed after it, which keeps the files in
  // place until the last use of the store.
  Folders f;
  std::shared_ptr<Store> store;
};

Binding root(std::string repo, std::string branch, std::string node = "n-root") {
  return Binding{"w", std::move(repo), std::move(branch), std::move(node), "adm", 2};
}

TEST_F(StoreRecordsTest, InodeNumbersOnlyGrow) {
  auto locked = store->lock();
  EXPECT_EQ(Store::next_ino(locked->state).value(), 1u);
  ASSERT_TRUE(
      locked->state.exec("INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
                         "VALUES (40, 'w', 'r', 'b', 'n', ''); UPDATE inodes SET next = 7;"));
  // The result is the larger of the counter and the highest items row plus one: the counter says
  // 7, but inode 40 exists, so 41 is given and 42 stored.
  EXPECT_EQ(Store::next_ino(locked->state).value(), 41u);
  locked.unlock();
  EXPECT_EQ(sql(f.state_db(), "SELECT next FROM inodes;"), "42\n");
}

TEST_F(StoreRecordsTest, ARolledBackSequenceNumberComesAgain) {
  auto locked = store->lock();
  for (uint64_t expected = 1; expected <= 4; ++expected)
    EXPECT_EQ(Store::next_seq(locked->state).value(), expected);
  {
    // This transaction is never committed, so leaving the block rolls it back and the 5 taken
    // inside is given out again. A sequence number is used up only by a commit.
    auto transaction = kest::sqlite::Transaction::begin(locked->state).value();
    EXPECT_EQ(Store::next_seq(locked->state).value(), 5u);
  }
  EXPECT_EQ(Store::next_seq(locked->state).value(), 5u);
}

TEST_F(StoreRecordsTest, AliasesPointKeptNumbersAtStoreInodes) {
  const uint64_t kept = kKeptBit + 500;
  EXPECT_EQ(store->target(12), 12u);
  // A number without an alias is its own target, whether or not it carries the kept bit.
  EXPECT_EQ(store->target(kept), kept);
  store->alias(kept, 37, 4);
  EXPECT_EQ(store->target(kept), 37u);
  EXPECT_TRUE(store->aliased(37));
  // A second alias for the same kept number replaces the first, and the reverse lookup has to
  // follow: 37 is no longer aliased once 38 is.
  store->alias(kept, 38, 1);
  EXPECT_FALSE(store->aliased(37));
  EXPECT_TRUE(store->aliased(38));
  store->alias(kept, 37, 4);
  // While the spool file of the generation that took the file over exists, the alias stays.
  std::ofstream(f.state / "spool/37.4") << "bytes";
  store->unalias_reused(kept);
  EXPECT_EQ(store->target(kept), 37u);
  std::filesystem::remove(f.state / "spool/37.4");
  store->unalias_reused(kept);
  EXPECT_EQ(store->target(kept), kept);
  EXPECT_FALSE(store->aliased(37));
  store->alias(kept, 37, 4);
  store->unalias(kept);
  EXPECT_FALSE(store->aliased(37));
}

TEST_F(StoreRecordsTest, RootsSkipTheMountRootAndAreFoundAgain) {
  auto first = store->bind_root(root("r1", "b1"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, 2u);
  // Binding the same repository and branch again finds the existing row and uses no number, so the
  // next root gets 3 and the counter ends at 4.
  EXPECT_EQ(store->bind_root(root("r1", "b1")).value(), 2u);
  EXPECT_EQ(store->bind_root(root("r2", "b1")).value(), 3u);
  EXPECT_EQ(sql(f.state_db(),
                "SELECT ino, repo_id, node_id, kind FROM items ORDER BY ino; SELECT next FROM inodes;"),
            "2|r1|n-root|2\n3|r2|n-root|2\n4\n");
}

TEST_F(StoreRecordsTest, OneBranchPerRepository) {
  ASSERT_TRUE(store->bind(1, root("R", "A")));
  auto other = store->bind(5, root("R", "B", "n5"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "repository R is already bound on branch A");
  EXPECT_TRUE(store->bind(5, root("R", "A", "n5")));
  // An inode that has a row keeps it.
  EXPECT_TRUE(store->bind(5, root("R", "A", "n9")));
  // The node stays n5, since the later call with n9 succeeded without writing. Inode 6 has no row,
  // which reads as an empty value and not as an error.
  EXPECT_EQ(store->binding(5).value(), root("R", "A", "n5"));
  EXPECT_EQ(store->binding(6).value(), std::nullopt);
  const uint64_t inodes[] = {1, 5, 6};
  auto found = store->bindings(inodes).value();
  // Inodes without a row are simply absent from the map, so three asked for give two found.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(1).node_id, "n-root");
}

TEST_F(StoreRecordsTest, MirroredChangesAreRecordedByRowAndPublished) {
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO layout (id, layout_id, version) VALUES (1, 'chosen', 1); "
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
        "VALUES (9, 'W', 'R', 'A', 'n9', 'a');"));
    // The set of changed rows has its own mutex besides the store lock. Only the items row is in
    // it; the layout row written by the same statement is not recorded.
    std::lock_guard guard(locked->changed_rows->mutex);
    EXPECT_EQ(locked->changed_rows->rows, (std::set<std::pair<Table, int64_t>>{{Table{Table::items}, 9}}));
  }
  EXPECT_EQ(store->binding(9).value()->node_id, "n9");
}

TEST_F(StoreRecordsTest, LayoutAndMountRecords) {
  EXPECT_EQ(store->layout().value(), std::nullopt);
  ASSERT_TRUE(store->set_layout("chosen", 7));
  ASSERT_TRUE(store->set_layout("chosen", 8));
  EXPECT_EQ(store->layout().value(), std::make_pair(std::string("chosen"), int64_t{8}));
  EXPECT_EQ(sql(f.state_db(), "SELECT * FROM layout;"), "1|chosen|8\n");
  store->mounted_at({{2, "/Projects/one"}});
  // The second call replaces the whole record, so the entry for inode 2 is gone.
  store->mounted_at({{3, "/two"}});
  EXPECT_EQ(store->mount_records(), (std::map<uint64_t, std::string>{{3, "/two"}}));
}

}  // namespace
}  // namespace ksfs_mount::store
