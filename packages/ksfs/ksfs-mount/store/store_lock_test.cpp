// The store's concurrency core: guards, capture marks, holds and the publish epoch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "store/database.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using namespace std::chrono_literals;
using testing::Folders;

class StoreLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = f.open();
    ASSERT_TRUE(opened) << opened.error().display();
    store = *opened;
  }

  // Starts `take` on another thread; `done` turns true once it returned.
  template <class Take>
  std::thread start(Take take, std::atomic<bool>& done) {
    return std::thread([take, &done]() mutable {
      auto handle = take();
      done = true;
    });
  }
  // Whether `done` stays false for a short while.
  static bool still_waiting(const std::atomic<bool>& done) {
    std::this_thread::sleep_for(50ms);
    return !done.load();
  }
  static bool finishes(const std::atomic<bool>& done) {
    for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(5ms);
    return done.load();
  }

  Folders f;
  std::shared_ptr<Store> store;
};

// Every capture mark keeps exclusive guards (writes) out, so that no write lands while
// a capture copies the working copy; only a taking capture keeps shared guards (reads)
// out as well.
TEST_F(StoreLockTest, CaptureMarksKeepWritesOutAndTakingOnesReadsToo) {
  struct Case {
    bool takes;
    bool exclusive;
    bool waits;
  };
  for (const Case c : {Case{false, true, true}, Case{false, false, false}, Case{true, true, true},
                       Case{true, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "takes " << c.takes << ", exclusive " << c.exclusive);
    store->start_capture(7, c.takes);
    std::atomic<bool> done{false};
    std::thread waiter = c.exclusive ? start([&] { return store->guard(7); }, done)
                                     : start([&] { return store->shared_guard(7); }, done);
    if (c.waits) {
      EXPECT_TRUE(still_waiting(done));
    } else {
      EXPECT_TRUE(finishes(done));
    }
    store->finish_capture(7);
    EXPECT_TRUE(finishes(done));
    waiter.join();
    // Released by both, the entry is gone: a taking mark is set at once.
    EXPECT_TRUE(store->try_hold_capture(7).has_value());
  }
}

// A capture waits for exclusive guards; a taking one also waits for shared guards.
TEST_F(StoreLockTest, ACaptureWaitsForTheGuardsItKeepsOut) {
  for (bool takes : {false, true}) {
    std::atomic<bool> done{false};
    std::thread capture;
    {
      auto shared = store->shared_guard(8);
      capture = std::thread([&] {
        store->start_capture(8, takes);
        done = true;
      });
      if (takes) {
        EXPECT_TRUE(still_waiting(done));
      } else {
        EXPECT_TRUE(finishes(done));
      }
    }
    EXPECT_TRUE(finishes(done));
    capture.join();
    store->finish_capture(8);

    done = false;
    {
      auto exclusive = store->guard(8);
      capture = std::thread([&] {
        store->start_capture(8, takes);
        done = true;
      });
      EXPECT_TRUE(still_waiting(done));
    }
    EXPECT_TRUE(finishes(done));
    capture.join();
    store->finish_capture(8);
  }
}

TEST_F(StoreLockTest, ExclusiveGuardsExcludeEachOtherAndSharedOnes) {
  std::atomic<bool> done{false};
  std::thread waiter;
  {
    auto first = store->guard(3);
    waiter = start([&] { return store->guard(3); }, done);
    EXPECT_TRUE(still_waiting(done));
    // Another inode is free.
    auto other = store->guard(4);
  }
  EXPECT_TRUE(finishes(done));
  waiter.join();

  // Shared guards coexist; an exclusive guard waits for all of them.
  done = false;
  {
    auto a = store->shared_guard(3);
    auto b = store->shared_guard(3);
    waiter = start([&] { return store->guard(3); }, done);
    EXPECT_TRUE(still_waiting(done));
    { auto drop = std::move(a); }
    EXPECT_TRUE(still_waiting(done));
  }
  EXPECT_TRUE(finishes(done));
  waiter.join();

  // A shared guard waits while the inode is held exclusively.
  done = false;
  {
    auto exclusive = store->guard(3);
    waiter = start([&] { return store->shared_guard(3); }, done);
    EXPECT_TRUE(still_waiting(done));
  }
  EXPECT_TRUE(finishes(done));
  waiter.join();
}

TEST_F(StoreLockTest, CaptureMarksRespectGuardsAndEachOther) {
  {
    auto guard = store->guard(5);
    EXPECT_FALSE(store->try_hold_capture(5).has_value());
  }
  {
    auto shared = store->shared_guard(5);
    EXPECT_FALSE(store->try_hold_capture(5).has_value());
  }
  auto saving = store->try_hold_capture(5);
  ASSERT_TRUE(saving);
  EXPECT_FALSE(store->try_hold_capture(5).has_value());
  std::atomic<bool> done{false};
  auto waiter = std::thread([&] {
    store->start_capture(5, false);
    done = true;
  });
  EXPECT_TRUE(still_waiting(done));
  saving.reset();  // dropping the saving mark finishes its capture
  EXPECT_TRUE(finishes(done));
  waiter.join();
  // A read of an inode whose capture copies is granted; the read's release keeps the
  // mark, and `wait_capture` waits for it.
  { auto shared = store->shared_guard(5); }
  EXPECT_FALSE(store->try_hold_capture(5).has_value());
  done = false;
  waiter = std::thread([&] {
    store->wait_capture(5);
    done = true;
  });
  EXPECT_TRUE(still_waiting(done));
  store->finish_capture(5);
  EXPECT_TRUE(finishes(done));
  waiter.join();
  EXPECT_TRUE(store->try_hold_capture(5).has_value());
}

TEST_F(StoreLockTest, TheHoldBoundIsTheGreatestOpenBound) {
  EXPECT_EQ(store->hold_bound(), 0u);
  {
    auto a = store->hold();
    EXPECT_EQ(store->hold_bound(), Store::kUnbounded);
    a.through(40);
    EXPECT_EQ(store->hold_bound(), 40u);
    auto b = store->hold();
    EXPECT_NE(a.number(), b.number());
    b.through(12);
    EXPECT_EQ(store->hold_bound(), 40u);
    { auto drop = std::move(a); }
    EXPECT_EQ(store->hold_bound(), 12u);
  }
  EXPECT_EQ(store->hold_bound(), 0u);
}

TEST_F(StoreLockTest, OnlyCacheRowsOutsideTheChunkIndexHoldReadersBack) {
  const uint64_t start_epoch = store->publish_epoch();
  EXPECT_EQ(start_epoch % 2, 0u);
  // The chunk index's rows, and a verified chunk cached the way reads cache one.
  for (const char* change : {
           "INSERT INTO chunks (digest, length, last_used) VALUES ('d', 1, 0);",
           "UPDATE chunks SET last_used = 5 WHERE digest = 'd';",
           "INSERT INTO chunk_checks (digest, ino, size, mtime_ns) VALUES ('d', 7, 1, 2);",
           "DELETE FROM chunk_checks WHERE digest = 'd';",
           "DELETE FROM chunks WHERE digest = 'd';",
       }) {
    std::atomic<bool> taken{false};
    std::thread reader;
    {
      auto locked = store->lock();
      ASSERT_TRUE(locked->cache_db.exec(change)) << change;
      EXPECT_EQ(store->publish_epoch(), start_epoch) << change;
      reader = start([&] { return store->reading(); }, taken);
      EXPECT_TRUE(finishes(taken)) << change;  // not held back until the lock is given up
    }
    reader.join();
  }
  ASSERT_TRUE(store->set_cache_budget(1 << 20, 1000));
  const std::vector<uint8_t> bytes(1000, 7);
  const auto digest = *parse_digest(kest::encoding::hex(kest::crypto::sha256(bytes)));
  ASSERT_TRUE(store->cache_chunk(digest, bytes));
  ASSERT_TRUE(store->chunk_vouched(digest, bytes.size()).value());
  EXPECT_EQ(store->publish_epoch(), start_epoch);
  std::atomic<bool> done{false};
  std::thread reader;
  {
    auto locked = store->lock();
    ASSERT_TRUE(
        locked->cache_db.exec("INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('R', 'n', 1);"));
    ASSERT_TRUE(
        locked->state.exec("INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
                           "VALUES (2, 'W', 'R', 'B', 'n', 'a');"));
    EXPECT_EQ(store->publish_epoch(), start_epoch + 1);
    reader = std::thread([&] {
      auto view = store->reading();
      // The view shows both halves of the change.
      EXPECT_TRUE(view && view->snapshot().items.contains(uint64_t{2}));
      EXPECT_TRUE(view && view->cached("R", "n").value().has_value());
      done = true;
    });
    EXPECT_TRUE(still_waiting(done));
  }
  EXPECT_TRUE(finishes(done));
  reader.join();
  EXPECT_EQ(store->publish_epoch(), start_epoch + 2);
}

// Readers are held back from the commit of a cache change to its publish, not while its
// transaction is open (no reader sees its rows before the commit); one rolled back holds
// nobody back.
TEST_F(StoreLockTest, ReadersAreHeldBackFromTheCacheCommitOnly) {
  const uint64_t start_epoch = store->publish_epoch();
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->cache_db.exec(
        "BEGIN; INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('R', 'gone', 1); ROLLBACK;"));
    ASSERT_TRUE(locked->cache_db.exec("INSERT INTO chunks (digest, length, last_used) VALUES ('d', 1, 0);"));
    EXPECT_EQ(store->publish_epoch(), start_epoch);
    ASSERT_TRUE(
        locked->cache_db.exec("BEGIN; INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('R', 'n', 1);"));
    EXPECT_EQ(store->publish_epoch(), start_epoch);
    {
      auto view = store->reading();  // not held back, and without the uncommitted row
      ASSERT_TRUE(view) << view.error().display();
      EXPECT_EQ(view->cached("R", "n").value(), std::nullopt);
    }
    ASSERT_TRUE(locked->cache_db.exec("COMMIT;"));
    EXPECT_EQ(store->publish_epoch(), start_epoch + 1);
  }
  EXPECT_EQ(store->publish_epoch(), start_epoch + 2);
  EXPECT_TRUE(store->reading().value().cached("R", "n").value().has_value());
  EXPECT_EQ(store->reading().value().cached("R", "gone").value(), std::nullopt);
}

TEST_F(StoreLockTest, AnEmptyPublishStillEvensTheEpoch) {
  const uint64_t start_epoch = store->publish_epoch();
  auto before = store->snapshot().value();
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->cache_db.exec("INSERT INTO watch_cursors (repo_id, after_seq) VALUES ('R', 1);"));
  }
  EXPECT_EQ(store->publish_epoch(), start_epoch + 2);
  EXPECT_EQ(before, store->snapshot().value());
}

// Background work that asks for the write lock while a foreground change waits for it
// lets the change go first, and then takes it; with nobody in front it takes it at once.
TEST_F(StoreLockTest, BackgroundWorkLetsAWaitingForegroundChangeGoFirst) {
  auto until = [](auto ready) {
    for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
    return ready();
  };
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string who) {
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(who));
  };
  std::optional<Store::Locked> held(store->lock());
  std::thread foreground([&] {
    auto locked = store->lock();
    note("foreground");
  });
  ASSERT_TRUE(until([&] { return store->lock_waiters().foreground == 1; }));
  std::thread background([&] {
    auto locked = store->lock_behind();
    note("background");
  });
  ASSERT_TRUE(until([&] { return store->lock_waiters().behind == 1; }));
  held.reset();
  foreground.join();
  background.join();
  EXPECT_EQ(order, (std::vector<std::string>{"foreground", "background"}));
  EXPECT_EQ(store->lock_waiters().foreground, 0u);
  EXPECT_EQ(store->lock_waiters().behind, 0u);

  // Alone, it neither waits nor counts itself as waiting.
  std::atomic<bool> done{false};
  std::thread alone = start([&] { return store->lock_behind(); }, done);
  EXPECT_TRUE(finishes(done));
  alone.join();
}

// A stream of foreground changes lets background work in after a bounded number of holds.
TEST_F(StoreLockTest, BackgroundWorkWaitsForABoundedNumberOfForegroundHolds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> holds{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&] {
      while (!stop) {
        {
          auto locked = store->lock();
          ++holds;
          std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(100us);
      }
    });
  for (int i = 0; i < 2000 && store->lock_waiters().foreground == 0; ++i) std::this_thread::sleep_for(1ms);
  std::atomic<bool> done{false};
  std::thread background = start([&] { return store->lock_behind(); }, done);
  EXPECT_TRUE(finishes(done));
  stop = true;
  for (auto& writer : writers) writer.join();
  background.join();
  EXPECT_GT(holds.load(), 0u);
}

TEST_F(StoreLockTest, AHoldIsTakenUnderTheWriteLock) {
  std::atomic<bool> done{false};
  std::thread holder;
  {
    auto locked = store->lock();
    holder = start([&] { return store->hold(); }, done);
    EXPECT_TRUE(still_waiting(done));
  }
  EXPECT_TRUE(finishes(done));
  holder.join();
}

// cache.db's log is copied back into the database once the write lock is given up, not
// at the commit under it (that checkpoint syncs both files while every writer waits).
TEST_F(StoreLockTest, TheCacheLogIsCheckpointedAfterTheWriteLock) {
  auto db_bytes = [&] { return std::filesystem::file_size(f.cache_db()); };
  const auto before = db_bytes();
  {
    auto locked = store->lock();
    // About 5,000 pages of rows in one commit: past the log's checkpoint threshold.
    ASSERT_TRUE(locked->cache_db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO entries (repo_id, node_id, parent_id, name, listed_seq) "
        "SELECT 'R', 'node-' || i, 'p', printf('%.2000c', 'x'), 1 FROM n;"));
    EXPECT_EQ(db_bytes(), before);
  }
  EXPECT_GT(db_bytes(), before + (16u << 20));
  EXPECT_EQ(testing::sql(f.cache_db(), "SELECT count(*) FROM entries WHERE parent_id = 'p';"), "10000\n");
}

// A view that keeps reading cache.db's log keeps the log from starting anew: past the
// checkpoint's mark, a commit of a few frames runs no checkpoint of its own (each would
// sync both files), one of as many frames again does, and so does every commit once the
// log is four times as long.
TEST_F(StoreLockTest, TheCacheLogPastItsMarkIsCheckpointedByItsGrowthNotAtEveryCommit) {
  auto db_bytes = [&] { return std::filesystem::file_size(f.cache_db()); };
  int batch = 0;
  // About 5,000 pages of rows in one commit, or one row.
  auto commit = [&](bool many) {
    auto locked = store->lock();
    const std::string rows = many ? "10000" : "1";
    ASSERT_TRUE(locked->cache_db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows +
        ") INSERT INTO entries (repo_id, node_id, parent_id, name, listed_seq) SELECT 'R', 'node-" +
        std::to_string(++batch) + "-' || i, 'p', printf('%.2000c', 'x'), 1 FROM n;"));
  };
  // A view begun anew, reading the log as it is now.
  auto view = open_database(f.cache_db(), kest::sqlite::OpenMode::read_write).value();
  auto look_again = [&] {
    ASSERT_TRUE(view.exec("COMMIT;"));
    ASSERT_TRUE(view.exec("BEGIN; SELECT count(*) FROM entries;"));
  };
  ASSERT_TRUE(view.exec("BEGIN; SELECT count(*) FROM entries;"));
  const auto before = db_bytes();
  commit(true);  // its checkpoint copies nothing past the view begun before it
  const auto held = db_bytes();
  EXPECT_LT(held, before + (1u << 20));
  look_again();
  commit(false);
  EXPECT_EQ(db_bytes(), held);
  commit(true);  // as many frames again: copied up to the view
  const auto copied = db_bytes();
  EXPECT_GT(copied, held + (16u << 20));
  look_again();
  commit(false);
  EXPECT_EQ(db_bytes(), copied);
  commit(true);
  commit(true);  // four times the mark
  look_again();
  const auto long_log = db_bytes();
  commit(false);
  EXPECT_GT(db_bytes(), long_log + (16u << 20));
  ASSERT_TRUE(view.exec("COMMIT;"));
  EXPECT_EQ(testing::sql(f.cache_db(), "SELECT count(*) FROM entries WHERE parent_id = 'p';"), "40003\n");
}

// The chunk cache's size is read while the write lock is held elsewhere: a chunk about to
// be written checks its room without waiting behind another write.
TEST_F(StoreLockTest, TheCacheSizeIsReadWithoutTheWriteLock) {
  ASSERT_TRUE(store->set_cache_budget(1 << 20, 1000));
  std::vector<uint8_t> bytes(1000, 7);
  const auto digest = *parse_digest(kest::encoding::hex(kest::crypto::sha256(bytes)));
  ASSERT_TRUE(store->cache_chunk(digest, bytes));
  std::atomic<bool> done{false};
  std::thread asker;
  {
    auto locked = store->lock();
    asker = start(
        [&] {
          EXPECT_EQ(store->cached_bytes(), 1000u);
          return store->cache_room();
        },
        done);
    EXPECT_TRUE(finishes(done));
  }
  asker.join();
}

}  // namespace
}  // namespace ksfs_mount::store
