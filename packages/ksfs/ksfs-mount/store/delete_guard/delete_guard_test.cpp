// The mass-delete guard: burst and hold rules, settle times, joining, noting, recount.
#include "store/delete_guard/delete_guard.h"

#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;

// The holds opened in these tests belong to this repository; the first hold test reads its row
// back as w|r|b.
const Repository kRepo{"w", "r", "b"};

// The defaults of 1000 put the share and emptied-folder rules out of reach of these small drives,
// so a test meets only the rule whose limit it lowers.
DeleteGuardSettings settings(uint64_t hold_files, uint64_t min_files = 1000, uint64_t emptied_files = 1000) {
  DeleteGuardSettings s;
  s.hold_files = hold_files;
  s.min_files = min_files;
  s.emptied_files = emptied_files;
  return s;
}

// A completely listed root with `files` cached files f0, f1, ... of 10, 11, ... bytes,
// and a folder "keep" that keeps the root from emptying.
void populate(Drive& d, int files, bool keep = true) {
  d.complete("root");
  // Lengths differ by file so that a hold's byte sum shows which deletes it counted: f0 to f4 make
  // 10 + 11 + 12 + 13 + 14 = 60.
  for (int i = 0; i < files; ++i) {
    d.entry("n" + std::to_string(i), "root", "f" + std::to_string(i), 1);
    d.cache("UPDATE entries SET length = " + std::to_string(10 + i) + " WHERE node_id = 'n" +
            std::to_string(i) + "';");
  }
  if (keep) d.entry("keep", "root", "keep", 2);
}

// A `dir` of 0 stands for the root. The assertion ends only this helper, so a test goes on after a
// failed delete.
void remove(Drive& d, int i, uint64_t dir = 0) {
  auto removed = d.store->remove(dir ? dir : d.root, "f" + std::to_string(i), false);
  ASSERT_TRUE(removed) << removed.error().display();
}

TEST(DeleteGuardRules, HoldRuleAndWindow) {
  const DeleteGuardSettings s;  // the engine's values
  EXPECT_FALSE(delete_guard::holds(s, 499, std::nullopt));
  EXPECT_TRUE(delete_guard::holds(s, 500, std::nullopt));
  // 200 per mille of 250 is 50, which is also the least burst the share rule takes, so 50 of 250
  // just holds. 49 is below both limits, 50 of 251 is under 200 per mille, and with no total only
  // the limit of 500 is left.
  EXPECT_TRUE(delete_guard::holds(s, 50, 250));
  EXPECT_FALSE(delete_guard::holds(s, 49, 250));
  EXPECT_FALSE(delete_guard::holds(s, 50, 251));
  EXPECT_FALSE(delete_guard::holds(s, 50, std::nullopt));
  EXPECT_FALSE(delete_guard::holds(s, 60, ~uint64_t{0}));  // no overflow
  delete_guard::Burst burst;
  const int64_t minute = 60'000'000'000;
  burst.recent = {
      {"a", 1'000, 1, 0, true}, {"b", 1'000 + minute, 2, 0, false}, {"c", 2'000 + minute, 3, 0, true}};
  // Two, not three: "b" is a folder delete, which sits in the burst without counting as a file.
  burst.files = 2;
  burst.ask_backoff = 4;
  burst.total = 9;
  // Made exactly a window before now: still counted.
  burst.forget_before(1'000);
  EXPECT_EQ(burst.recent.size(), 3u);
  burst.forget_before(1'001);
  // One nanosecond more drops "a", a file, so the count falls to 1 for "c". The back-off is kept
  // while the burst still has entries.
  EXPECT_EQ(burst.recent.size(), 2u);
  EXPECT_EQ(burst.files, 1u);
  EXPECT_EQ(burst.ask_backoff, 4u);
  // 61 s later nothing is left, and asking starts afresh; the total stays.
  burst.forget_before(2'000 + minute + 1);
  EXPECT_TRUE(burst.recent.empty());
  EXPECT_EQ(burst.files, 0u);
  EXPECT_EQ(burst.ask_backoff, 0u);
  EXPECT_EQ(burst.total, 9u);
}

TEST(DeleteGuard, ABurstHoldsItsUnsentDeletesAndLaterOnesJoin) {
  Drive d;
  populate(d, 7);
  d.store->guard_deletes(settings(5));
  for (int i = 0; i < 4; ++i) remove(d, i);
  // Four deletes are below the limit of 5, so each one just waits out its own 3 s settle time.
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds;"), "0\n");
  EXPECT_EQ(
      d.state("SELECT count(*) FROM intents WHERE settle_ns - made_ns = 3000000000 AND hold_id IS NULL;"),
      "4\n");
  EXPECT_EQ(d.store->intents()->size(), 4u);
  remove(d, 4);
  // The fifth delete opens the hold, which also takes the four still waiting: 5 files and 60
  // bytes. Their settle times are cleared, so passing time alone no longer makes them due.
  EXPECT_EQ(d.state("SELECT id, workspace_id, repo_id, branch_id, files, bytes, state FROM delete_holds;"),
            "1|w|r|b|5|60|held\n");
  EXPECT_EQ(
      d.state(
          "SELECT count(*) FROM intents WHERE hold_id = 1 AND settle_ns IS NULL AND made_ns IS NOT NULL;"),
      "5\n");
  // While held, a further delete joins at once.
  remove(d, 5);
  // f5 is 15 bytes long, so 60 grows to 75.
  EXPECT_EQ(d.state("SELECT files, bytes FROM delete_holds;"), "6|75\n");
  EXPECT_EQ(d.state("SELECT hold_id, settle_ns IS NULL FROM intents WHERE seq = 6;"), "1|1\n");
  // Held deletes drop out of `intents()`, which listed the four settling ones above;
  // `held_files()` still counts them.
  EXPECT_TRUE(d.store->intents()->empty());
  EXPECT_EQ(*d.store->held_files(), 6u);
  auto holds = d.store->delete_holds();
  ASSERT_TRUE(holds);
  ASSERT_EQ(holds->size(), 1u);
  EXPECT_EQ((*holds)[0].repository, kRepo);
  EXPECT_EQ((*holds)[0].files, 6u);
  EXPECT_EQ((*holds)[0].state, HoldState::Held);
  auto deferral = d.store->deferral();
  ASSERT_TRUE(deferral);
  // `held` is asked by an intent's sequence number: 1 is the first delete, and 99 belongs to no
  // intent here.
  EXPECT_TRUE(deferral->held(1));
  EXPECT_FALSE(deferral->held(99));
  // A rename that replaces a file is not watched.
  ASSERT_TRUE(d.store->rename(d.root, "keep", d.root, "kept", 0));
  EXPECT_EQ(d.state("SELECT files FROM delete_holds;"), "6\n");
}

TEST(DeleteGuard, ShareOfTheRepositoryHoldsOnceCounted) {
  Drive d;
  populate(d, 4);
  d.store->guard_deletes(settings(500, 3));
  for (int i = 0; i < 3; ++i) remove(d, i);
  // Three deletes reach `min_files`, but the share can't be judged without the total, so the
  // repository is put up for counting.
  EXPECT_EQ(d.store->counts_wanted(), std::vector{kRepo});
  EXPECT_TRUE(d.store->counts_wanted().empty());  // asked again only after 1 s
  // 3 of 16 is below a fifth.
  ASSERT_TRUE(d.store->counted(kRepo, 16));
  // 3 of 16 is 187 per mille, under the 200 needed.
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds;"), "0\n");
  EXPECT_TRUE(d.store->counts_wanted().empty());
  // 3 of 15 reaches it.
  ASSERT_TRUE(d.store->counted(kRepo, 15));
  // 3 of 15 is exactly 200 per mille. The hold opens from within `counted`, with no further
  // delete, and takes 10 + 11 + 12 = 33 bytes.
  EXPECT_EQ(d.state("SELECT files, bytes FROM delete_holds;"), "3|33\n");
  // With the total known, the next burst holds as soon as it reaches the share.
  ASSERT_TRUE(d.store->counted(Repository{"w", "other", "b"}, 1));
  // A total for a repository without deletes opens nothing, so the hold above is still the only
  // one.
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds;"), "1\n");
}

TEST(DeleteGuard, EmptyingTheListedRootHolds) {
  struct Case {
    const char* what;
    bool subfolder;
    bool listed;
    bool holds;
  };
  // In each case three deletes take the last files from a folder and reach `emptied_files`, while
  // the other two rules stay out of reach. A hold can therefore come only from the emptying rule,
  // which wants the root and a complete listing of it.
  for (const Case& c : {Case{"root", false, true, true}, Case{"subfolder", true, true, false},
                        Case{"unlisted root", false, false, false}}) {
    SCOPED_TRACE(c.what);
    Drive d;
    uint64_t dir = 0;
    if (c.subfolder) {
      d.complete("root");
      d.entry("sub", "root", "sub", 2);
      d.complete("sub");
      for (int i = 0; i < 3; ++i) d.entry("n" + std::to_string(i), "sub", "f" + std::to_string(i), 1);
      dir = d.find(d.root, "sub");
    } else {
      populate(d, 3, false);
      // The entries stay known; only the record that the root was listed completely goes.
      if (!c.listed) d.cache("DELETE FROM dirs;");
    }
    d.store->guard_deletes(settings(500, 1000, 3));
    for (int i = 0; i < 3; ++i) remove(d, i, dir);
    EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds;"), c.holds ? "1\n" : "0\n");
  }
}

TEST(DeleteGuard, FoldersAreWatchedButNotCountedAndLocalItemsNeither) {
  Drive d;
  populate(d, 1);
  // With a limit of 1 a single counted delete opens a hold, so a hold count of 0 proves that a
  // delete was not counted.
  d.store->guard_deletes(settings(1));
  ASSERT_TRUE(d.store->remove(d.root, "keep", true));
  // The folder's delete gets a settle time but no hold.
  EXPECT_EQ(d.state("SELECT settle_ns IS NOT NULL, hold_id FROM intents;"), "1|\n");
  auto local = d.store->create(d.root, "local", Kind::file(), 0644);
  ASSERT_TRUE(local);
  ASSERT_TRUE(d.store->remove(d.root, "local", false));
  // An item created here and deleted again gets neither a settle time nor a hold.
  EXPECT_EQ(d.state("SELECT settle_ns, made_ns, hold_id FROM intents WHERE op = 'delete' AND ino = " +
                    std::to_string(*local) + ";"),
            "||\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds;"), "0\n");
  remove(d, 0);
  EXPECT_EQ(d.state("SELECT files, bytes FROM delete_holds;"), "1|10\n");
  // Switched off: nothing is delayed.
  Drive off;
  // This drive never calls `guard_deletes`, so its delete has no times to wait for.
  populate(off, 1);
  remove(off, 0);
  EXPECT_EQ(off.state("SELECT settle_ns, made_ns FROM intents;"), "|\n");
}

TEST(DeleteGuard, DeletesAlreadySentAreNotedUnlessShownAgain) {
  Drive d;
  populate(d, 3);
  d.store->guard_deletes(settings(3));
  remove(d, 0);
  remove(d, 1);
  {
    // The braces give the lock back before the next delete, which needs it.
    auto locked = d.store->lock();
    ASSERT_TRUE(locked->state.exec("UPDATE intents SET batch = 1 WHERE seq IN (1, 2)"));
    // Another inode shows the second node again.
    ASSERT_TRUE(locked->state.exec("UPDATE items SET unlinked_seq = NULL WHERE node_id = 'n1'"));
  }
  remove(d, 2);
  // The first two are already in a batch and can't be kept back, so they are marked as noted and
  // stay outside the hold; only the third joins it.
  EXPECT_EQ(d.state("SELECT seq, hold_id, noted FROM intents ORDER BY seq;"), "1||1\n2||1\n3|1|0\n");
  // n1 is shown again and so is left out; n0 is the one node listed.
  EXPECT_EQ(d.state("SELECT hold_id, node_id FROM delete_hold_nodes;"), "1|n0\n");
  // Noted deletes add nothing to the hold's numbers: 12 bytes is f2 alone.
  EXPECT_EQ(d.state("SELECT files, bytes FROM delete_holds;"), "1|12\n");
}

TEST(DeleteGuard, RestartRecountsSettlingDeletes) {
  Drive d;
  populate(d, 3);
  d.store->guard_deletes(settings(3));
  remove(d, 0);
  remove(d, 1);
  d.reopen();
  // The reopened store has to be given its settings again; the two earlier deletes are then found
  // from their rows in state.db.
  d.store->guard_deletes(settings(3));
  remove(d, 2);
  // The recounted deletes count with no bytes.
  EXPECT_EQ(d.state("SELECT files, bytes FROM delete_holds;"), "3|12\n");
  // The hold takes the two deletes made before the restart as well as the new one.
  EXPECT_EQ(d.state("SELECT count(*) FROM intents WHERE hold_id = 1;"), "3\n");
}

TEST(DeleteGuard, EndSettlesMovesOnlyFutureSettleTimes) {
  Drive d;
  populate(d, 2);
  d.store->guard_deletes(settings(500));
  remove(d, 0);
  d.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(d.store->end_settles());
  // One second into the 3 s settle, the time still ahead is pulled back to now.
  EXPECT_EQ(std::stoll(d.state("SELECT settle_ns FROM intents;")), d.store->disk().now_ns());
  const std::string rows = d.state("SELECT * FROM intents;");
  // The clock has not moved, so the settle time equals now and is no longer ahead; a second call
  // must change no row.
  ASSERT_TRUE(d.store->end_settles());
  EXPECT_EQ(d.state("SELECT * FROM intents;"), rows);
  // The plan's next look is at the earliest settle time within the settle length.
  remove(d, 1);
  auto deferral = d.store->deferral();
  ASSERT_TRUE(deferral);
  auto due = deferral->next_due(*d.store->intents());
  ASSERT_TRUE(due);
  // The first delete is due already and is passed over, so the answer is the full 3 s of the
  // second.
  EXPECT_EQ(*due, std::chrono::seconds(3));
  d.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(d.store->deferral()->next_due(*d.store->intents()), std::chrono::seconds(1));
  d.clock.advance(std::chrono::seconds(1));
  // At exactly 3 s the settle time is reached, and nothing lies ahead any more.
  EXPECT_FALSE(d.store->deferral()->next_due(*d.store->intents()));
}

TEST(DeleteGuard, DeletesAWindowApartNeverFormABurst) {
  Drive d;
  populate(d, 4);
  d.store->guard_deletes(settings(3));
  remove(d, 0);
  d.clock.advance(std::chrono::seconds(30));
  remove(d, 1);
  d.clock.advance(std::chrono::seconds(31));
  remove(d, 2);  // the first is 61 s old
  // At 61 s the burst holds the deletes made at 30 s and 61 s, one short of the limit.
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds;"), "0\n");
  // Exactly a window after the second, it still counts.
  d.clock.advance(std::chrono::seconds(29));
  remove(d, 3);
  // At 90 s the delete made at 30 s is exactly 60 s old, so it counts with those of 61 s and 90 s.
  EXPECT_EQ(d.state("SELECT files FROM delete_holds;"), "3\n");
}

TEST(DeleteGuard, TotalsAreAskedWithABackOff) {
  Drive d;
  populate(d, 3);
  d.store->guard_deletes(settings(500, 3));
  for (int i = 0; i < 3; ++i) remove(d, i);
  std::vector<int> asked_at;
  for (int second = 0; second <= 8; ++second) {
    if (!d.store->counts_wanted().empty()) asked_at.push_back(second);
    d.clock.advance(std::chrono::seconds(1));
  }
  // No total is ever supplied, so asking goes on with waits of 1, 2 and 4 s between the questions.
  EXPECT_EQ(asked_at, (std::vector{0, 1, 3, 7}));
}

}  // namespace
}  // namespace ksfs_mount::store
