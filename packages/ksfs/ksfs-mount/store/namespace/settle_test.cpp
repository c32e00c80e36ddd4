// Settling, rejecting and forgetting intents on a real store, read back with sqlite3
// and sha256sum.
#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;
using RemoteEntry = kest::ksfs::v1::Entry;
using kest::ksfs::v1::NodeChange;

const Repository kRepo{"w", "r", "b"};

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Takes the first listed intent of the inode, so call it while that inode has only the one meant.
// An accepted intent is no longer listed, and asking for it then records a failure.
Intent intent_of(Drive& d, uint64_t ino) {
  auto intents = d.store->intents();
  EXPECT_TRUE(intents);
  for (const Intent& intent : *intents)
    if (intent.ino == ino) return intent;
  ADD_FAILURE() << "no intent of " << ino;
  return {};
}

// Walks one create through its two stages. The answer binds the node and stamps the intent with
// accepted sequence 15, but the row stays; only apply_changes reaching that sequence deletes it
// together with its overlay row. In between, intents() no longer lists it while pending_through
// still reports the node as pending.
TEST(Settle, AnAnswerSettlesOnceAndTheWatchCursorRemovesTheIntent) {
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  auto file = d.store->create(d.root, "a", Kind::file(), 0644);
  ASSERT_TRUE(file);
  // Kept as a copy because the same intent is answered a second time below, when intents() would
  // no longer return it.
  const Intent create = intent_of(d, *file);
  ASSERT_TRUE(d.store->settle_intent(create, "n-a", false, 15));
  EXPECT_EQ(d.state("SELECT seq, accepted_seq, batch IS NULL FROM intents;"),
            std::to_string(create.seq) + "|15|1\n");
  EXPECT_EQ(d.state("SELECT node_id FROM items WHERE ino = " + std::to_string(*file) + ";"), "n-a\n");
  // The two marks part here: 15 is acknowledged, but settled_seq stays 0 until the watch has
  // reported that far.
  EXPECT_EQ(d.state("SELECT acked_seq, settled_seq FROM repos;"), "15|0\n");
  EXPECT_TRUE(d.store->intents()->empty());
  // The accepted intent keeps its node pending until the watch passes it.
  EXPECT_TRUE(*d.store->pending_through("r", "n-a"));

  // The same answer again changes nothing; a smaller accepted sequence never lowers the mark.
  const std::string dump = d.state(".dump");
  ASSERT_TRUE(d.store->settle_intent(create, "n-a", false, 12));
  EXPECT_EQ(d.state(".dump"), dump);

  // The watch reports the create: the intent and its overlay row go, the name stays.
  RemoteEntry after;
  after.set_node_id("n-a");
  after.set_parent_node_id("root");
  after.set_name("a");
  after.set_kind(kest::ksfs::v1::NodeKind(1));
  NodeChange created;
  created.set_node_id("n-a");
  *created.mutable_after() = after;
  std::vector<NodeChange> changes{created};
  // The cursor passed in is the position resync stored, sequence 10 at rev1. The new position 15
  // equals the accepted sequence, which is enough to remove the intent.
  ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 15, changes));
  EXPECT_EQ(d.state("SELECT count(*) FROM intents;"), "0\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM overlay;"), "0\n");
  EXPECT_EQ(d.state("SELECT acked_seq, settled_seq FROM repos;"), "15|15\n");
  EXPECT_EQ(d.find(d.root, "a"), *file);
  EXPECT_FALSE(*d.store->pending_through("r", "n-a"));
}

// The answer names a node that another inode already holds. The creating inode takes the node
// over, and what the earlier inode stored locally goes, so one node never has two inodes.
TEST(Settle, ACreatedNodeBelongsToItsInodeAlone) {
  Drive d;
  d.complete("root");
  d.entry("n-x", "root", "x", 1);
  const uint64_t bound = d.find(d.root, "x");
  ASSERT_NE(bound, 0u);
  // The attribute gives the earlier inode a stored row, so the check at the end can tell whether
  // settling removed it.
  ASSERT_TRUE(d.store->set_xattr(bound, "user.k", bytes_of("v"), 0));
  auto file = d.store->create(d.root, "y", Kind::file(), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(d.store->settle_intent(intent_of(d, *file), "n-x", false, 3));
  EXPECT_EQ(d.state("SELECT ino FROM items WHERE node_id = 'n-x';"), std::to_string(*file) + "\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM xattrs WHERE ino = " + std::to_string(bound) + ";"), "0\n");
}

// Renaming "a" over "b" moves one inode and unlinks another, so undoing it has to restore both:
// the overlay rows go, which brings "a" back to its cached name, and the unlink mark on "b" is
// cleared.
TEST(Settle, AConflictedAnswerUndoesTheIntent) {
  Drive d;
  d.complete("root");
  d.entry("n-a", "root", "a", 1);
  d.entry("n-b", "root", "b", 1);
  const uint64_t a = d.find(d.root, "a");
  const uint64_t b = d.find(d.root, "b");
  ASSERT_TRUE(d.store->rename(d.root, "a", d.root, "b", 0));
  // Counted after the rename, so the rename's own invalidations do not satisfy the check below.
  // That check asks about an inode number the test never made, which neither "a" nor "b" could
  // answer for.
  const uint64_t sent = d.store->invalidations_sent();
  ASSERT_TRUE(d.store->settle_intent(intent_of(d, a), std::nullopt, true, 9));
  EXPECT_EQ(d.state("SELECT kind, ino, detail FROM incidents;"),
            "conflicted_edit|" + std::to_string(a) + "|another client changed it first\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM intents;"), "0\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM overlay;"), "0\n");
  EXPECT_EQ(d.state("SELECT unlinked_seq IS NULL FROM items WHERE ino = " + std::to_string(b) + ";"), "1\n");
  EXPECT_EQ(d.find(d.root, "a"), a);
  EXPECT_EQ(d.find(d.root, "b"), b);
  EXPECT_TRUE(d.store->sent_since(sent, 123456));  // the whole mount
}

// Refusing the directory's create also rejects the create and the rename of the file inside it,
// since neither can be carried out without the directory. The file's captured bytes must survive:
// they move from the spool to the recovery folder, recorded by an incident that carries a
// generation.
TEST(Settle, ARefusedCreateTakesItsDependantsAndCapturesWithIt) {
  Drive d;
  d.complete("root");
  auto dir = d.store->create(d.root, "docs", Kind::directory(), 0755);
  ASSERT_TRUE(dir);
  auto file = d.store->create(*dir, "a.txt", Kind::file(), 0644);
  ASSERT_TRUE(file);
  ASSERT_TRUE(d.store->write(*file, 0, bytes_of("kept bytes\n")));
  auto captured = d.store->capture_pending(*file, true, false);
  ASSERT_TRUE(captured && *captured);
  // Hashed before the rejection, because the spool file is gone afterwards and the recovered file
  // is compared with this digest.
  const std::string digest = testing::sha256_file(d.folders.state / "spool" / (std::to_string(*file) + ".1"));
  ASSERT_TRUE(d.store->rename(*dir, "a.txt", *dir, "b.txt", 0));
  d.store->mounted_at({{d.root, "/drive"}});

  ASSERT_TRUE(d.store->reject_intent(intent_of(d, *dir), "NAME_TAKEN: refused"));
  // Three rows for two inodes: one for the directory, then one each for the file's create and its
  // rename. Both file rows show b.txt, the name the file had when the refusal came.
  EXPECT_EQ(
      d.state(
          "SELECT kind, ino, detail, barrier_dir, path FROM incidents WHERE generation IS NULL ORDER BY id;"),
      "rejected_write|" + std::to_string(*dir) + "|NAME_TAKEN: refused|" + std::to_string(d.root) +
          "|/drive/docs\n" + "rejected_write|" + std::to_string(*file) + "|it depends on a refused create|" +
          std::to_string(*dir) + "|/drive/docs/b.txt\n" + "rejected_write|" + std::to_string(*file) +
          "|it depends on a refused create|" + std::to_string(*dir) + "|/drive/docs/b.txt\n");
  // The first column is a comparison, so 1 means that the recovery name is built as incident id,
  // dash, inode, dot, generation.
  const std::string kept = d.state(
      "SELECT id || '-' || ino || '.' || generation = recovery_name, moved, detail, source FROM incidents "
      "WHERE "
      "generation IS NOT NULL;");
  EXPECT_EQ(kept, "1|1|its create was refused|spool/" + std::to_string(*file) + ".1\n");
  // The query output ends in a newline, which the substr below cuts off before the name becomes
  // part of a path.
  const std::string name = d.state("SELECT recovery_name FROM incidents WHERE generation IS NOT NULL;");
  EXPECT_EQ(testing::sha256_file(d.folders.state / "recovery" / name.substr(0, name.size() - 1)), digest);
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "spool" / (std::to_string(*file) + ".1")));
  EXPECT_EQ(
      d.state(
          "SELECT count(*) FROM intents; SELECT count(*) FROM overlay; SELECT count(*) FROM generations;"),
      "0\n0\n0\n");
  EXPECT_TRUE(d.names(d.root).empty());
}

// Two intents can claim the same name, one after the other, while the overlay holds one row for
// it. Forgetting the later claim must therefore bring back the row of the earlier one instead of
// just deleting.
TEST(Settle, ForgettingRebuildsTheRowsEarlierIntentsClaim) {
  Drive d;
  d.complete("root");
  d.entry("n-old", "root", "old", 1);
  auto a = d.store->create(d.root, "a", Kind::file(), 0644);
  ASSERT_TRUE(a);
  ASSERT_TRUE(d.store->remove(d.root, "old", false));
  auto old_again = d.store->create(d.root, "old", Kind::file(), 0644);
  ASSERT_TRUE(old_again);
  ASSERT_TRUE(d.store->rename(d.root, "a", d.root, "c", 0));
  auto intents = *d.store->intents();
  // The indexes below rely on the order in which the operations were made: create "a", remove
  // "old", create "old", rename to "c".
  ASSERT_EQ(intents.size(), 4u);
  const uint64_t create_a = intents[0].seq, remove_old = intents[1].seq;

  // The rename goes: "a" is the create's again and "c" has no row; the second "old"
  // create goes: the delete's tombstone comes back.
  ASSERT_TRUE(d.store->forget_intents(std::vector{intents[2], intents[3]}));
  // The empty inode column in the second row is the tombstone. It keeps the cached "old" hidden,
  // so the directory shows only "a".
  EXPECT_EQ(d.state("SELECT parent_ino, fold, name, ino, seq FROM overlay ORDER BY fold;"),
            std::to_string(d.root) + "|a|a|" + std::to_string(*a) + "|" + std::to_string(create_a) + "\n" +
                std::to_string(d.root) + "|old|old||" + std::to_string(remove_old) + "\n");
  EXPECT_EQ(d.names(d.root), std::vector<std::string>{"a"});
}

// Adopting gives the locally created directory the node of an existing one. While the existing
// directory still has an intent inside it, the call succeeds with false and writes nothing, so the
// same intent can be offered again later.
TEST(Settle, AdoptingWaitsWhileTheOtherDirectoryHasPendingWork) {
  Drive d;
  d.complete("root");
  d.entry("n-d", "root", "shared", 2);
  d.complete("n-d");
  const uint64_t other = d.find(d.root, "shared");
  auto inside = d.store->create(other, "f", Kind::file(), 0644);
  ASSERT_TRUE(inside);
  auto mine = d.store->create(d.root, "mine", Kind::directory(), 0755);
  ASSERT_TRUE(mine);
  const Intent create = intent_of(d, *mine);

  const std::string dump = d.state(".dump");
  auto adopted = d.store->adopt_directory(create, "n-d", 4);
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(*adopted);
  EXPECT_EQ(d.state(".dump"), dump);

  // With the only pending work under the other directory gone, the same call goes through and the
  // node changes inode.
  ASSERT_TRUE(d.store->forget_intents(std::vector{intent_of(d, *inside)}));
  adopted = d.store->adopt_directory(create, "n-d", 4);
  ASSERT_TRUE(adopted && *adopted);
  EXPECT_EQ(d.state("SELECT op, accepted_seq FROM intents WHERE seq = " + std::to_string(create.seq) + ";"),
            "adopted|4\n");
  EXPECT_EQ(d.state("SELECT ino FROM items WHERE node_id = 'n-d';"), std::to_string(*mine) + "\n");
  // A repeated answer changes nothing.
  EXPECT_TRUE(*d.store->adopt_directory(create, "n-d", 4));
}

}  // namespace
}  // namespace ksfs_mount::store
