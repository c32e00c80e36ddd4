// The mass-delete guard's answers on a real store: Delete, Restore in place and under
// free names, forgetting unsent creates, and bringing nodes back; read back with sqlite3.
#include "store/delete_guard/answers.h"

#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;

// The repository the restored holds are compared against; `Restoring` compares all its fields, so
// these three ids must match what the drive stores.
const Repository kRepo{"w", "r", "b"};

// A completely listed root with cached files a.txt, b, .profile and c.txt and a folder
// that keeps the root from emptying; deletes of three files open a hold.
void populate(Drive& d) {
  d.complete("root");
  int i = 0;
  // Node ids follow the list order: a.txt is n0, b is n1, .profile is n2 and c.txt is n3. The
  // tests below write these ids into delete_hold_nodes by hand.
  for (std::string name : {"a.txt", "b", ".profile", "c.txt"}) d.entry("n" + std::to_string(i++), "root", name, 1);
  d.entry("keep", "root", "keep", 2);
  DeleteGuardSettings s;
  // Only the plain file limit can trigger here: the third delete opens the hold, while the share
  // rule and the emptied-root rule would need 1000 files.
  s.hold_files = 3;
  s.min_files = 1000;
  s.emptied_files = 1000;
  d.store->guard_deletes(s);
}

// A failed ASSERT in a helper returns from the helper only, so the calling test runs on and may
// report follow-up failures; the name in the message tells which delete went wrong first.
void remove(Drive& d, const std::string& name) {
  auto removed = d.store->remove(d.root, name, false);
  ASSERT_TRUE(removed) << name << ": " << removed.error().display();
}

std::string n(uint64_t value) { return std::to_string(value); }

TEST(DeleteAnswers, DeleteReleasesTheHeldDeletes) {
  Drive d;
  populate(d);
  for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
  ASSERT_EQ(d.state("SELECT id, state FROM delete_holds;"), "1|held\n");
  // A node is noted by hand because these deletes were all still unsent when the hold opened, so
  // opening it noted none. This row lets the test see that Delete clears the notes too.
  ASSERT_EQ(d.state("INSERT INTO delete_hold_nodes VALUES (1, 'n0');"), "");
  d.store->set_held_up({1, 2});
  // The second argument chooses the answer: false is Delete, true is Restore. The result says
  // whether a hold was there to answer.
  EXPECT_TRUE(*d.store->decide(1, false));
  EXPECT_TRUE(d.store->held_up().empty());
  // The released deletes stay queued with neither a hold nor a settle time, so they do not wait a
  // second time.
  EXPECT_EQ(d.state("SELECT count(*) FROM intents WHERE hold_id IS NULL AND op = 'delete' AND settle_ns IS NULL;"),
            "3\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds; SELECT count(*) FROM delete_hold_nodes;"), "0\n0\n");
  EXPECT_EQ(d.store->intents()->size(), 3u);
  // The hold is gone: answering again, or an id never given, changes nothing.
  const std::string dump = d.state(".dump");
  EXPECT_FALSE(*d.store->decide(1, true));
  EXPECT_FALSE(*d.store->decide(99, false));
  EXPECT_EQ(d.state(".dump"), dump);
}

TEST(DeleteAnswers, RestoreBringsFilesBackUnderTheirNames) {
  Drive d;
  populate(d);
  const uint64_t a = d.find(d.root, "a.txt");
  for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
  EXPECT_EQ(d.names(d.root), (std::vector<std::string>{"c.txt", "keep"}));
  // Taken after the deletes, so that an invalidation found since this marker comes from the
  // Restore and not from the unlinking.
  auto marker = d.store->invalidations_sent();
  EXPECT_TRUE(*d.store->decide(1, true));
  EXPECT_EQ(d.state("SELECT count(*) FROM intents; SELECT count(*) FROM overlay;"), "0\n0\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM items WHERE unlinked_seq IS NOT NULL OR released;"), "0\n");
  // Without noted nodes the hold ends at once.
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds;"), "0\n");
  EXPECT_EQ(d.names(d.root), (std::vector<std::string>{".profile", "a.txt", "b", "c.txt", "keep"}));
  // The same inode must return, not a new one of the same name.
  EXPECT_EQ(d.find(d.root, "a.txt"), a);
  EXPECT_TRUE(d.store->sent_since(marker, a));
}

TEST(DeleteAnswers, ATakenNameRestoresUnderAFreeOne) {
  Drive d;
  populate(d);
  const uint64_t a = d.find(d.root, "a.txt");
  const uint64_t b = d.find(d.root, "b");
  const uint64_t profile = d.find(d.root, ".profile");
  for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
  // Nodes n0 and n2 are noted so that the hold outlives the Restore as restoring; without noted
  // nodes it would end at once and leave nothing to read back below.
  ASSERT_EQ(d.state("INSERT INTO delete_hold_nodes VALUES (1, 'n0'), (1, 'n2');"), "");
  // New files take the names; "a (restored).txt" is taken too, and "b (restored)" was
  // used by an intent after the delete although the view shows it free now.
  for (std::string name : {"a.txt", "a (restored).txt", "b", "b (restored)", ".profile"})
    ASSERT_TRUE(d.store->create(d.root, name, Kind::file(), 0644)) << name;
  ASSERT_TRUE(d.store->rename(d.root, "b (restored)", d.root, "elsewhere", 0));

  EXPECT_TRUE(*d.store->decide(1, true));
  // The suffix goes before the extension and counts up past taken names: "a (restored).txt" is in
  // use, so a.txt becomes "a (restored 2).txt". A leading dot starts no extension, so .profile
  // becomes ".profile (restored)".
  EXPECT_EQ(d.find(d.root, "a (restored 2).txt"), a);
  EXPECT_EQ(d.find(d.root, "b (restored 2)"), b);
  EXPECT_EQ(d.find(d.root, ".profile (restored)"), profile);
  // Each delete is replaced by a move within the same folder, free of the hold and of any settle
  // time, so it is the rename that gets published.
  EXPECT_EQ(d.state("SELECT op, ino, to_name, hold_id IS NULL, settle_ns IS NULL FROM intents WHERE op = 'move' "
                    "AND to_parent_ino = parent_ino AND ino IN (" + n(a) + ", " + n(b) + ", " + n(profile) +
                    ") ORDER BY seq;"),
            "move|" + n(a) + "|a (restored 2).txt|1|1\nmove|" + n(b) + "|b (restored 2)|1|1\nmove|" + n(profile) +
                "|.profile (restored)|1|1\n");
  // A restoring hold holds no deletes any more, so its file and byte counts are back at zero; only
  // its noted nodes keep it alive.
  EXPECT_EQ(d.state("SELECT state, files, bytes FROM delete_holds;"), "restoring|0|0\n");
  // The restored moves publish in the deletes' place.
  EXPECT_EQ(d.store->intents()->front().ino, a);

  auto restoring = d.store->restoring();
  ASSERT_TRUE(restoring) << restoring.error().display();
  ASSERT_EQ(restoring->size(), 1u);
  EXPECT_EQ((*restoring)[0], (Restoring{kRepo, {"n0", "n2"}, std::nullopt, 1}));
  EXPECT_FALSE(*d.store->decide(1, true));  // restoring: no second answer
}

// Runs the same steps twice, differing only in whether the new file's intents carry a batch. In
// both runs the new a.txt is deleted again before the Restore, so the view alone shows the name as
// free.
TEST(DeleteAnswers, AnUnsentFileUnderTheNameIsForgotten) {
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "its create was sent" : "nothing of it was sent");
    Drive d;
    populate(d);
    const uint64_t a = d.find(d.root, "a.txt");
    for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
    auto made = d.store->create(d.root, "a.txt", Kind::file(), 0644);
    ASSERT_TRUE(made);
    ASSERT_TRUE(d.store->write(*made, 0, std::vector<uint8_t>{'x'}));
    ASSERT_TRUE(d.store->capture_pending(*made, true, false));
    // Any batch marks the intents as sent; the number itself does not matter. The name then counts
    // as used and the old file has to come back beside it.
    if (sent) ASSERT_EQ(d.state("UPDATE intents SET batch = 7 WHERE ino = " + n(*made) + ";"), "");
    remove(d, "a.txt");
    EXPECT_TRUE(*d.store->decide(1, true));
    if (sent) {
      EXPECT_EQ(d.find(d.root, "a (restored).txt"), a);
      continue;
    }
    EXPECT_EQ(d.find(d.root, "a.txt"), a);
    EXPECT_EQ(d.state("SELECT count(*) FROM intents WHERE ino = " + n(*made) + "; SELECT count(*) FROM overlay;"),
              "0\n0\n");
    // Forgetting drops the intents but not the item, which stays unlinked; the captured content is
    // left as reclaimable.
    EXPECT_EQ(d.state("SELECT phase FROM generations WHERE ino = " + n(*made) + ";"), "reclaimable\n");
    EXPECT_EQ(d.state("SELECT unlinked_seq IS NOT NULL FROM items WHERE ino = " + n(*made) + ";"), "1\n");
  }
}

TEST(DeleteAnswers, TheRecoverIdentityIsDurableAndNodesComeBack) {
  Drive d;
  populate(d);
  for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
  // Inserted out of order on purpose: `restoring` must return the nodes ascending.
  ASSERT_EQ(d.state("INSERT INTO delete_hold_nodes VALUES (1, 'n2'), (1, 'n0'), (1, 'n1');"), "");
  ASSERT_TRUE(*d.store->decide(1, true));
  ASSERT_TRUE(d.store->recovering(1, std::make_pair(std::string("scope-1"), std::string("req-1"))));
  // Reopening shows that the request identity was read from the database and not from memory.
  d.reopen();
  EXPECT_EQ(*d.store->restoring(), (std::vector<Restoring>{{kRepo, {"n0", "n1", "n2"}, {{"scope-1", "req-1"}}, 1}}));
  ASSERT_TRUE(d.store->recovering(1, std::nullopt));
  EXPECT_EQ(d.state("SELECT recover_scope IS NULL, recover_request IS NULL FROM delete_holds;"), "1|1\n");

  ASSERT_TRUE(d.store->recovering(1, std::make_pair(std::string("scope-1"), std::string("req-2"))));
  const std::vector<std::string> two{"n0", "n1"};
  // Two of three nodes are answered, so the hold stays for n2, and the finished request is cleared
  // to make room for the next one. The text becomes an incident.
  ASSERT_TRUE(d.store->recovered(1, two, "1 deleted item(s) could not come back: gone"));
  EXPECT_EQ(d.state("SELECT node_id FROM delete_hold_nodes; SELECT recover_request IS NULL FROM delete_holds;"),
            "n2\n1\n");
  EXPECT_EQ(d.state("SELECT kind, detail, reported_file, reported_dir, reported_mount FROM incidents;"),
            "restore_refused|1 deleted item(s) could not come back: gone|1|1|1\n");
  // The incident is stored as already reported, so a mount-wide barrier finds nothing to fail on.
  EXPECT_FALSE(*d.store->take_barrier(Barrier::Mount, std::nullopt));
  const std::vector<std::string> last{"n2"};
  ASSERT_TRUE(d.store->recovered(1, last, std::nullopt));
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds; SELECT count(*) FROM incidents;"), "0\n1\n");
  // An answer for the ended hold changes nothing.
  const std::string dump = d.state(".dump");
  // A late answer must not even record its incident text, which the dump comparison below would
  // show.
  ASSERT_TRUE(d.store->recovered(1, last, "late"));
  ASSERT_TRUE(d.store->recovery_refused(1, "late"));
  EXPECT_EQ(d.state(".dump"), dump);
}

TEST(DeleteAnswers, ARefusedRecoverGivesTheRemainingNodesUp) {
  Drive d;
  populate(d);
  for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
  ASSERT_EQ(d.state("INSERT INTO delete_hold_nodes VALUES (1, 'n0'), (1, 'n1'), (1, 'n2');"), "");
  ASSERT_TRUE(*d.store->decide(1, true));
  // The count in the recorded text is that of the nodes still waiting, here all three, and the
  // hold ends with them.
  ASSERT_TRUE(d.store->recovery_refused(1, "PERMISSION_DENIED: no"));
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_holds; SELECT count(*) FROM delete_hold_nodes; SELECT detail "
                    "FROM incidents;"),
            "0\n0\n3 deleted item(s) could not come back: PERMISSION_DENIED: no\n");
}

TEST(DeleteAnswers, UndoingADeleteTakesItsNodeOutOfItsHold) {
  Drive d;
  populate(d);
  for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
  // A restoring hold waits only for the node of the first delete, which is refused.
  {
    auto locked = d.store->lock();
    // The intents lose their hold and the hold turns restoring with only n0 left, so that undoing
    // the first delete, that of a.txt, removes the last node and must end the hold.
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO delete_hold_nodes VALUES (1, 'n0'); UPDATE delete_holds SET state = 'restoring'; UPDATE "
        "intents SET hold_id = NULL;"));
  }
  auto intents = *d.store->intents();
  ASSERT_EQ(intents.size(), 3u);
  ASSERT_TRUE(d.store->reject_intent(intents[0], "refused"));
  EXPECT_EQ(d.state("SELECT count(*) FROM delete_hold_nodes; SELECT count(*) FROM delete_holds;"), "0\n0\n");
}

TEST(DeleteAnswers, AFailedRestoreLeavesTheHoldAsItWas) {
  Drive d;
  populate(d);
  for (std::string name : {"a.txt", "b", ".profile"}) remove(d, name);
  // The trigger is made after the hold has opened, since counting deletes into a hold also updates
  // delete_holds. It makes the Restore fail partway, and the equal dumps show that its transaction
  // left nothing behind.
  ASSERT_EQ(d.state("CREATE TRIGGER refuse BEFORE UPDATE ON delete_holds BEGIN SELECT RAISE(ABORT, 'no'); END;"),
            "");
  const std::string dump = d.state(".dump");
  EXPECT_FALSE(d.store->decide(1, true));
  EXPECT_EQ(d.state(".dump"), dump);
}

}  // namespace
}  // namespace ksfs_mount::store
