// Publishing under random workloads: every published snapshot equals a fresh load, old
// snapshots stay as they were, readers on other threads see whole snapshots only, and
// the self-check agrees with the database afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "store/self_check.h"
#include "store/store.h"
#include "store/test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Folders;

// Random changes of the mirrored tables, written as the store writes them: UPSERT for
// rows that may exist, DELETE always with a WHERE.
class Workload {
 public:
  // Inodes are drawn from 1 to `inodes`. The small default makes statements meet on the same rows,
  // so that upserts really update and deletes find something to delete.
  explicit Workload(uint32_t seed, uint64_t inodes = 24) : random_(seed), inodes_(inodes) {}

  // One locked write of a few statements, committed or rolled back at random.
  void write(Store& store) {
    auto locked = store.lock();
    // A third of the writes run in a transaction and a quarter of those roll back, so about one
    // write in twelve leaves the tables as they were.
    const bool transaction = pick(3) == 0;
    const bool roll_back = transaction && pick(4) == 0;
    if (transaction) {
      ASSERT_TRUE(locked->state.exec("BEGIN"));
    }
    // Changes of the dirty table are gathered here first and reach `locked->dirty` only when the
    // write is not rolled back, so the set in memory keeps matching the rows.
    std::set<uint64_t> dirty_added, dirty_removed, attributes;
    for (int n = 1 + static_cast<int>(pick(4)); n > 0; --n)
      step(*locked, dirty_added, dirty_removed, attributes);
    if (roll_back) {
      ASSERT_TRUE(locked->state.exec("ROLLBACK"));
    } else {
      // Without a transaction every statement has already committed by itself, so there is nothing
      // left to commit and the dirty changes are applied just the same.
      if (transaction) {
        ASSERT_TRUE(locked->state.exec("COMMIT"));
      }
      for (uint64_t ino : dirty_added) locked->dirty.insert(ino);
      for (uint64_t ino : dirty_removed) locked->dirty.erase(ino);
    }
    // A rolled back write still reports its inodes: publishing reads what is there.
    locked->changed_attributes.insert(attributes.begin(), attributes.end());
  }

 private:
  uint64_t pick(uint64_t n) { return random_() % n; }
  int64_t ino() { return static_cast<int64_t>(1 + pick(inodes_)); }
  std::string name() {
    // Some names differ only in case, as a and A do. What `fold` makes of them decides whether two
    // names meet on the (parent_ino, fold) key of the overlay table.
    static const char* kNames[] = {"a", "A", "b", "Straße", "STRASSE", "e\xcc\x81", "\xc3\x89", "z"};
    return kNames[pick(8)];
  }
  std::optional<std::string> maybe(std::string text) {
    if (pick(3) == 0) return std::nullopt;
    return text;
  }
  std::optional<int64_t> maybe(int64_t value) {
    if (pick(3) == 0) return std::nullopt;
    return value;
  }

  // Preparing and binding have to succeed, since a failure there means the statement does not fit
  // the schema or its arguments. The assertions return from this function only, so the test is
  // marked as failed while the workload goes on with its next step.
  template <class... Args>
  void run(Connection& state, std::string_view sql, const Args&... args) {
    auto statement = state.prepare(sql);
    ASSERT_TRUE(statement) << statement.error().chain();
    ASSERT_TRUE(statement->bind_all(args...));
    (void)statement->run();  // a uniqueness conflict with another row just fails this statement
  }

  void step(Store::Inner& inner, std::set<uint64_t>& dirty_added, std::set<uint64_t>& dirty_removed,
            std::set<uint64_t>& attributes) {
    Connection& s = inner.state;
    // Two of the 17 outcomes upsert an item, so the table fills faster than the single delete case
    // empties it.
    switch (pick(17)) {
      case 0:
      case 1:
        // MAX keeps `released` from going back: a row holding 1 that meets an incoming 0 stays at
        // 1. The branch is left out of the update because it is 'B' in every insert.
        run(s,
            "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id, kind, "
            "unlinked_seq, "
            "released) VALUES (?1, ?2, ?3, 'B', ?4, ?5, ?6, ?7, ?8) ON CONFLICT (ino) DO UPDATE SET "
            "workspace_id = "
            "excluded.workspace_id, repo_id = excluded.repo_id, node_id = excluded.node_id, admission_id = "
            "excluded.admission_id, kind = excluded.kind, unlinked_seq = excluded.unlinked_seq, released = "
            "MAX(items.released, excluded.released)",
            ino(), "W" + std::to_string(pick(2)), "R" + std::to_string(pick(3)),
            maybe("n" + std::to_string(pick(40))), "adm" + std::to_string(pick(5)),
            static_cast<int64_t>(1 + pick(3)), maybe(static_cast<int64_t>(pick(9))),
            static_cast<int64_t>(pick(4) == 0));
        break;
      case 2:
        run(s, "DELETE FROM items WHERE ino = ?1", ino());
        break;
      case 3: {
        // Releasing drops the attributes without telling the attribute writer's set.
        const int64_t i = ino();
        run(s, "UPDATE items SET released = 1 WHERE ino = ?1", i);
        run(s,
            "DELETE FROM xattrs WHERE ino = ?1 AND EXISTS (SELECT 1 FROM items WHERE ino = ?1 AND released = "
            "1)",
            i);
        break;
      }
      case 4: {
        const std::string n = name();
        // The key is the parent with the folded name, so a second name with the same fold replaces
        // the row's spelling, inode and seq instead of adding a row. The inode is null about a
        // third of the time.
        run(s,
            "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT "
            "(parent_ino, fold) DO UPDATE SET name = excluded.name, ino = excluded.ino, seq = excluded.seq",
            ino(), fold(n).view(), n, maybe(ino()), static_cast<int64_t>(pick(100)));
        break;
      }
      case 5: {
        const std::string n = name();
        // Moves a row to another parent and name while its rowid, inode and seq stay, so whatever
        // is indexed by the old place has to follow. If the new (parent_ino, fold) is already
        // taken, the statement fails and both rows stay as they were.
        run(s, "UPDATE overlay SET parent_ino = ?2, fold = ?3, name = ?4 WHERE rowid = ?1",
            static_cast<int64_t>(1 + pick(30)), ino(), fold(n).view(), n);
        break;
      }
      case 6:
        run(s, "DELETE FROM overlay WHERE parent_ino = ?1", ino());
        break;
      case 7: {
        static const char* kOps[] = {"create", "delete", "move", "mode", "mtime", "adopted"};
        // `solo` is missing from the update list, so an intent that already exists keeps the value
        // of its first insert while the other columns change.
        run(s,
            "INSERT INTO intents (seq, op, ino, parent_ino, name, mode, mtime_ns, target, solo, hold_id) "
            "VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (seq) DO UPDATE SET op = excluded.op, ino "
            "= "
            "excluded.ino, parent_ino = excluded.parent_ino, name = excluded.name, mode = excluded.mode, "
            "mtime_ns = excluded.mtime_ns, target = excluded.target, hold_id = excluded.hold_id",
            static_cast<int64_t>(1 + pick(60)), kOps[pick(6)], ino(), maybe(ino()), maybe(name()),
            maybe(static_cast<int64_t>(pick(0777))), maybe(static_cast<int64_t>(pick(1000))), maybe(name()),
            static_cast<int64_t>(pick(2)), maybe(static_cast<int64_t>(pick(3))));
        break;
      }
      case 8:
        // Sets the hold to 1 or clears it on an intent that may exist, so that rows gain and lose
        // their hold without any other column changing.
        run(s, "UPDATE intents SET hold_id = ?2 WHERE seq = ?1", static_cast<int64_t>(1 + pick(60)),
            maybe(static_cast<int64_t>(1)));
        break;
      case 9:
        run(s, "DELETE FROM intents WHERE seq = ?1", static_cast<int64_t>(1 + pick(60)));
        break;
      case 10: {
        // "ready" stands in the list twice and so comes up in a third of the draws.
        static const char* kPhases[] = {"local_ready", "hashed", "stored", "ready", "ready", "reclaimable"};
        // A conflict leaves `mtime_ns` and `seq` at their first values; only the length, phase,
        // external flag and admission follow the new row.
        run(s,
            "INSERT INTO generations (ino, generation, length, phase, mtime_ns, seq, external, admission_id) "
            "VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (ino, generation) DO UPDATE SET length = "
            "excluded.length, "
            "phase = excluded.phase, external = excluded.external, admission_id = excluded.admission_id",
            ino(), static_cast<int64_t>(1 + pick(4)), static_cast<int64_t>(pick(1000)), kPhases[pick(6)],
            static_cast<int64_t>(pick(100)), static_cast<int64_t>(pick(100)),
            static_cast<int64_t>(pick(3) == 0), maybe("adm"));
        break;
      }
      case 11:
        run(s, "DELETE FROM generations WHERE ino = ?1 AND generation = ?2", ino(),
            static_cast<int64_t>(1 + pick(4)));
        break;
      case 12: {
        const int64_t i = ino();
        run(s, "INSERT INTO dirty (ino) VALUES (?1) ON CONFLICT (ino) DO NOTHING", i);
        // Adding to one set and erasing from the other makes the last statement on an inode win.
        // If 5 is inserted and then deleted within one write, it ends in `dirty_removed` alone, so
        // the order in which `write` applies the two sets does not matter.
        dirty_added.insert(static_cast<uint64_t>(i));
        dirty_removed.erase(static_cast<uint64_t>(i));
        break;
      }
      case 13: {
        const int64_t i = ino();
        run(s, "DELETE FROM dirty WHERE ino = ?1", i);
        dirty_removed.insert(static_cast<uint64_t>(i));
        dirty_added.erase(static_cast<uint64_t>(i));
        break;
      }
      case 14:
        run(s,
            "INSERT INTO repos (workspace_id, repo_id, acked_seq, retry_scope) VALUES (?1, ?2, ?3, ?4) ON "
            "CONFLICT "
            "(workspace_id, repo_id) DO UPDATE SET acked_seq = excluded.acked_seq, retry_scope = "
            "excluded.retry_scope",
            "W" + std::to_string(pick(2)), "R" + std::to_string(pick(3)), static_cast<int64_t>(pick(50)),
            maybe("scope"));
        break;
      case 15: {
        const int64_t i = ino();
        const uint8_t value[] = {static_cast<uint8_t>(pick(256))};
        run(s,
            "INSERT INTO xattrs (ino, name, value) VALUES (?1, ?2, ?3) ON CONFLICT (ino, name) DO UPDATE SET "
            "value = "
            "excluded.value",
            i, "user." + name(), std::span<const uint8_t>(value));
        // The inode is reported even if the statement changed nothing, which costs a needless
        // reread at most, whereas an unreported change could leave the snapshot with old
        // attributes.
        attributes.insert(static_cast<uint64_t>(i));
        break;
      }
      case 16: {
        const int64_t i = ino();
        run(s, "DELETE FROM xattrs WHERE ino = ?1 AND name = ?2", i, "user." + name());
        attributes.insert(static_cast<uint64_t>(i));
        break;
      }
    }
  }

  std::mt19937 random_;
  uint64_t inodes_;
};

// Loads every table from the rows themselves under the store's lock, which gives a reference that
// owes nothing to earlier publishes.
Snapshot fresh(Store& store) {
  auto locked = store.lock();
  return Snapshot::load(locked->state).value();
}

// The view is opened before the lock is taken, so a write landing between the two would show up as
// a difference. Callers therefore use it when no other thread is writing: in single-threaded
// tests, or after the threads are joined.
std::vector<std::string> check(Store& store) {
  auto view = store.reading().value();
  auto locked = store.lock();
  return differences(*locked, view).value();
}

// A snapshot's indexes are exactly those its primary rows imply.
bool consistent(const Snapshot& s) {
  // Feeding the primary rows through `put` derives the indexes anew, so an entry that a removed or
  // moved row left behind makes the final comparison fail. Intents come from two maps, `intents`
  // and `held`, but go in as the same kind of row, which leaves it to `put` to separate them
  // again.
  Snapshot rebuilt;
  for (auto it = s.items.begin(); it != s.items.end(); ++it)
    rebuilt.put(Row{Row::Items{it.key(), it.value()}});
  for (auto it = s.overlay.begin(); it != s.overlay.end(); ++it)
    rebuilt.put(Row{Row::Overlay{it.key(), it.value()}});
  for (auto it = s.intents.begin(); it != s.intents.end(); ++it)
    rebuilt.put(Row{Row::Intents{it.key(), it.value()}});
  for (auto it = s.held.begin(); it != s.held.end(); ++it)
    rebuilt.put(Row{Row::Intents{it.key(), it.value()}});
  for (auto it = s.generations.begin(); it != s.generations.end(); ++it)
    rebuilt.put(Row{Row::Generations{it.key(), it.value()}});
  for (auto it = s.dirty.begin(); it != s.dirty.end(); ++it) rebuilt.put(Row{Row::Dirty{*it}});
  for (auto it = s.repos.begin(); it != s.repos.end(); ++it)
    rebuilt.put(Row{Row::Repos{it.key(), it.value()}});
  // Attributes are copied over whole, so the comparison can find no difference in them; it speaks
  // for the other tables and their indexes.
  rebuilt.xattrs = s.xattrs;
  return rebuilt == s;
}

TEST(StorePublish, IncrementalPublishesEqualAFreshLoad) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Folders f;
    auto store = f.open().value();
    Workload workload(seed);
    std::vector<std::pair<std::shared_ptr<const Snapshot>, Snapshot>> kept;
    for (int round = 0; round < 300; ++round) {
      workload.write(*store);
      auto published = store->snapshot().value();
      ASSERT_FALSE(published->stale);
      const Snapshot loaded = fresh(*store);
      // The streamed part is evaluated only when the assertion fails, so the costly self-check
      // runs just for the failing round and names the tables that differ.
      ASSERT_TRUE(*published == loaded) << "seed " << seed << " round " << round << "\n"
                                        << ::testing::PrintToString(check(*store));
      // Rounds 0, 50, 100, 150, 200 and 250 are kept, six pairs for each seed. The published side
      // shares its snapshot by pointer, so a later publish that altered it in place would show in
      // the comparison after the loop.
      if (round % 50 == 0) kept.emplace_back(published, loaded);
    }
    // Snapshots taken along the way still hold exactly what was loaded with them.
    for (const auto& [old, loaded] : kept) EXPECT_TRUE(*old == loaded);
    EXPECT_EQ(check(*store), std::vector<std::string>()) << "seed " << seed;
  }
}

TEST(StorePublish, ReadersOnOtherThreadsSeeWholeSnapshots) {
  Folders f;
  auto store = f.open().value();
  // Two repositories whose acked sequences always sum to 1000, and a listing whose
  // cache.db entries always match the items of repository E.
  {
    auto locked = store->lock();
    // Workspace X lies outside the workload, which writes only W0 and W1. Its random statements
    // therefore cannot disturb the sum of 1000 that the readers check.
    ASSERT_TRUE(
        locked->state.exec("INSERT INTO repos (workspace_id, repo_id, acked_seq) VALUES ('X', 'left', 1000), "
                           "('X', 'right', 0);"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      Workload workload(100 + w);
      std::mt19937 random(w);
      for (int round = 0; round < 150; ++round) {
        workload.write(*store);
        // The lock is held to the end of the round, over the moved sequence, the new item and its
        // cache.db entry. Between the last two writes the databases disagree, and a reader that
        // got a view at that point would count one item more than entries.
        auto locked = store->lock();
        // Moves a part of left's sequence to right, or back, keeping both non-negative.
        auto left = query_int(locked->state, "SELECT acked_seq FROM repos WHERE repo_id = 'left'");
        const int64_t have = left && *left ? **left : 0;
        int64_t amount = static_cast<int64_t>(random() % 100);
        // With 30 on the left and a draw of 70 the left side cannot give that much, so the amount
        // becomes -70 and the move runs backwards: left ends at 100 and right at 900.
        amount = have >= amount ? amount : -std::min<int64_t>(amount, 1000 - have);
        // The amount may be negative, so the space after the minus sign in the SQL text is needed:
        // "- -70" subtracts a negative number, while "--70" would begin a comment.
        auto moved = std::to_string(amount);
        if (!locked->state.exec("BEGIN; UPDATE repos SET acked_seq = acked_seq - " + moved +
                                " WHERE repo_id = 'left'; UPDATE repos SET acked_seq = acked_seq + " + moved +
                                " WHERE repo_id = 'right'; COMMIT;"))
          ++torn;
        // Each writer has its own range, 1000 to 1149, 2000 to 2149 and 3000 to 3149. The inserts
        // thus collide neither with each other nor with the workload's inodes 1 to 24.
        const auto ino = std::to_string(1000 + w * 1000 + round);
        if (!locked->state.exec(
                "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) "
                "VALUES (" +
                ino + ", 'X', 'E', 'B', 'e" + ino + "', 'a');") ||
            !locked->cache_db.exec("INSERT INTO entries (repo_id, node_id, listed_seq) VALUES ('E', 'e" +
                                   ino + "', 1);"))
          ++torn;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        auto view = store->reading();
        if (!view) {
          // Every failure is counted, but only the one that finds the counter at zero adds a
          // message, which keeps a repeating fault from flooding the output of a loop that runs
          // until the writers finish.
          if (torn++ == 0) ADD_FAILURE() << view.error().display();
          continue;
        }
        const Snapshot& s = view->snapshot();
        auto left = s.repo("X", "left"), right = s.repo("X", "right");
        if (!left || !right || left->acked_seq + right->acked_seq != 1000) {
          if (torn++ == 0) ADD_FAILURE() << "acked";
        }
        // The counter is on the right of the && so that it rises only for an inconsistent
        // snapshot; a consistent one never gets that far.
        if (!consistent(s) && torn++ == 0) ADD_FAILURE() << "inconsistent";
        uint64_t listed = 0;
        for (auto it = s.items.begin(); it != s.items.end(); ++it) listed += it.value().repo_id == "E";
        // The count runs on the cache connection of the same view that supplied the snapshot, so
        // it tests that the two halves of a view belong to the same moment.
        auto count = view->cache().prepare("SELECT count(*) FROM entries WHERE repo_id = 'E'");
        if (!count || !count->step() || static_cast<uint64_t>(count->column_int64(0)) != listed) {
          if (torn++ == 0) ADD_FAILURE() << "listed " << listed << " " << count->column_int64(0);
        }
        ++reads;
      }
    });
  }
  // The first three threads are the writers. They are joined before `stop` is set so that the
  // readers keep checking for as long as anything is written.
  for (int w = 0; w < 3; ++w) threads[w].join();
  stop = true;
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  // Without this the test would also pass if no reader ever completed a round.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(check(*store), std::vector<std::string>());
}

TEST(StoreSelfCheck, AnEmptyStoreAgrees) {
  Folders f;
  auto store = f.open().value();
  EXPECT_EQ(check(*store), std::vector<std::string>());
}

TEST(StoreSelfCheck, AViewThatMissedARowReportsIt) {
  Folders f;
  auto store = f.open().value();
  // Taken before the insert, so this view stands for one that missed the row. It is compared with
  // the changed database further down.
  auto before = store->reading().value();
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO overlay (parent_ino, fold, name, ino, seq) VALUES (7, 'x', 'X', 8, 1);"));
  }
  auto locked = store->lock();
  auto lines = differences(*locked, before).value();
  std::vector<std::string> heads;
  for (const auto& line : lines) heads.push_back(line.substr(0, line.find(':')));
  // A single missing row is reported five times: in its own table, in the three sets kept beside
  // it, and by the lookup of the name x under parent 7 that the database answers and the snapshot
  // does not.
  EXPECT_EQ(heads, (std::vector<std::string>{"overlay", "named", "placed", "within", "name x in 7"}));
  EXPECT_EQ(lines.back(),
            "name x in 7: the database reads some(Pending { name: \"X\", ino: some(8) }), the snapshot none");
}

TEST(StoreSelfCheck, ADirtyInodeWithoutAnItemIsStillAsked) {
  Folders f;
  auto store = f.open().value();
  auto before = store->reading().value();
  {
    auto locked = store->lock();
    ASSERT_TRUE(locked->state.exec("INSERT INTO dirty (ino) VALUES (5);"));
    // The set in memory is changed along with the row, as the workload does it, so that the view
    // is the only side that lags behind.
    locked->dirty.insert(5);
  }
  auto locked = store->lock();
  auto lines = differences(*locked, before).value();
  // Inode 5 has no row in items, yet it is still asked about. One line comes from comparing the
  // whole table and the other from the question about inode 5 itself.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "dirty: the database holds {5}, the snapshot {}");
  EXPECT_EQ(lines[1], "dirty 5: the database reads true, the snapshot false");
}

}  // namespace
}  // namespace ksfs_mount::store
