// Publishing results on a real store: settled batches, announced generations published
// later, reclaim and release, read back with sqlite3 and sha256sum.
#include <gtest/gtest.h>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;
using RemoteEntry = kest::ksfs::v1::Entry;
using kest::ksfs::v1::NodeChange;

// The watch test uses this repository for both its resync and its changes, because the cursor
// belongs to one repository.
const Repository kRepo{"w", "r", "b"};
// Stands in as the request body of each frozen batch; no assertion here looks at its content.
const std::vector<uint8_t> kBody{9};

// Views the characters as bytes without copying, so the span is valid only as long as the text
// behind it. The terminating NUL is left out: "hello\n" gives 6 bytes.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A new file in the root with one capture of `text`.
Captured captured_file(Drive& d, const std::string& name, std::string_view text) {
  // Checks here are EXPECT_ because gtest's ASSERT_ macros return without a value and do not
  // compile in a function that returns one.
  auto ino = d.store->create(d.root, name, Kind::file(), 0644);
  EXPECT_TRUE(ino);
  EXPECT_TRUE(d.store->write(*ino, 0, bytes_of(text)));
  // A capture answers in two layers, a Result around an optional, so both are tested and the
  // return dereferences twice.
  auto captured = d.store->capture_pending(*ino, true, false);
  EXPECT_TRUE(captured && *captured);
  return **captured;
}

// Matches how sqlite3 prints two neighbouring columns, so inode 5 with generation 2 reads "5|2"
// and can be spliced into an expected row.
std::string key(const Captured& c) { return std::to_string(c.ino) + "|" + std::to_string(c.generation); }

// Takes one file through create, capture, freeze, settle, watch and reclaim. Each step relies on
// the rows the step before it left, so the order cannot change.
TEST(Publishing, TheWholeRoadEndsWithAnEmptySpool) {
  Drive d;
  ASSERT_TRUE(d.store->resync(kRepo, "rev1", 10, false));
  const Captured file = captured_file(d, "a.txt", "hello\n");
  auto intents = *d.store->intents();
  ASSERT_EQ(intents.size(), 1u);
  const uint64_t seq = intents[0].seq;

  // The create intent and the file's bytes travel in one batch, so settling it has to finish both
  // members.
  std::vector<Member> members{{Member::IntentSeq{seq}},
                              {Member::Generation{file.ino, file.generation, file.length}}};
  auto id = d.store->freeze_batch(members, {{seq, Op::Create}}, "s", "req", kBody);
  ASSERT_TRUE(id && *id);
  Settled answer;
  answer.accepted_seq = 20;
  // The node id is paired with the intent's sequence, which is how the answer says which create it
  // belongs to.
  answer.node_ids = {{seq, "n-a"}};
  answer.written = {file};
  ASSERT_TRUE(d.store->settle_batch(**id, answer));
  // Settling detaches the intent from its batch and records the accepted sequence, but the row
  // stays until the watch confirms the create.
  EXPECT_EQ(d.state("SELECT accepted_seq, batch IS NULL FROM intents;"), "20|1\n");
  EXPECT_EQ(d.state("SELECT phase, repo_seq, batch IS NULL FROM generations;"), "ready|20|1\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM batches; SELECT acked_seq FROM repos;"), "0\n20\n");
  // Comparing whole dumps shows that settling the same batch again changes no row at all, even
  // though its batches row is already gone.
  const std::string dump = d.state(".dump");
  ASSERT_TRUE(d.store->settle_batch(**id, answer));  // learned twice
  EXPECT_EQ(d.state(".dump"), dump);

  // The watch shows the create: the intent settles.
  NodeChange change;
  // This is the node id the settled answer gave the create, so the watch reports the same item and
  // not a second one.
  change.set_node_id("n-a");
  RemoteEntry* after = change.mutable_after();
  after->set_node_id("n-a");
  after->set_parent_node_id("root");
  after->set_name("a.txt");
  after->set_kind(kest::ksfs::v1::NodeKind(1));
  std::vector<NodeChange> changes{change};
  // The cursor repeats the position 10 and "rev1" set by resync, and the changes reach 20, the
  // sequence at which the intent was accepted.
  ASSERT_TRUE(*d.store->apply_changes(kRepo, WatchCursor{10, "rev1"}, "rev2", 20, changes));
  EXPECT_EQ(d.state("SELECT count(*) FROM intents; SELECT count(*) FROM overlay;"), "0\n0\n");

  // The generation is ready by now, so reclaim may drop its row as well as its spool file.
  ASSERT_TRUE(d.store->reclaim(std::vector{file}));
  EXPECT_EQ(d.state("SELECT count(*) FROM generations; SELECT count(*) FROM spool;"), "0\n0\n");
  EXPECT_TRUE(std::filesystem::is_empty(d.folders.state / "spool"));
  ASSERT_TRUE(d.store->reclaim(std::vector{file}));  // forgotten already
}

// Five files share one batch and each gets a different fate, so a single settle call must sort
// them independently.
TEST(Publishing, EachListOfAnAnswer) {
  Drive d;
  const Captured now = captured_file(d, "now", "now\n");
  const Captured later = captured_file(d, "later", "later\n");
  const Captured again = captured_file(d, "again", "again\n");
  const Captured waits = captured_file(d, "waits", "waits\n");
  const Captured lost = captured_file(d, "lost", "lost bytes\n");
  // The digest is taken before settling, because the spool file is then moved to the recovery
  // folder under another name.
  const std::string lost_digest =
      testing::sha256_file(d.folders.state / "spool" / Store::spool_name(lost.ino, lost.generation));
  std::vector<Member> members;
  for (const Captured& c : {now, later, again, waits, lost})
    members.push_back({Member::Generation{c.ino, c.generation, c.length}});
  auto id = d.store->freeze_batch(members, {}, "s", "req", kBody);
  ASSERT_TRUE(id && *id);

  Settled answer;
  answer.accepted_seq = 30;
  // The two entries take the same path except for the epoch: without one the generation becomes
  // ready at once, with epoch 4 it stays announced and keeps the 4.
  answer.announced = {{now.ino, now.generation, now.length, "adm-now", std::nullopt},
                      {later.ino, later.generation, later.length, "adm-later", 4}};
  // A rewrite sends the generation back to hashed without an admission of its own, while the item
  // takes "adm-base".
  answer.rewrites = {{again.ino, again.generation, again.length, "adm-base"}};
  answer.deferred = {{Member::Generation{waits.ino, waits.generation, waits.length}}};
  answer.overtaken = {{Member::Generation{lost.ino, lost.generation, lost.length}}};
  ASSERT_TRUE(d.store->settle_batch(**id, answer));
  // Five files leave four rows, since the overtaken generation is removed and survives only as an
  // incident. Empty fields are NULL columns: none of the rows keeps a batch, and the rewritten and
  // deferred ones lose their scope too.
  EXPECT_EQ(
      d.state("SELECT ino, generation, phase, admission_id, session_epoch, batch, scope FROM generations "
              "ORDER BY ino;"),
      key(now) + "|ready|adm-now|||s\n" + key(later) + "|announced|adm-later|4||s\n" + key(again) +
          "|hashed||||\n" + key(waits) + "|local_ready||||\n");
  EXPECT_EQ(d.state("SELECT admission_id FROM items WHERE ino IN (" + std::to_string(now.ino) + ", " +
                    std::to_string(again.ino) + ") ORDER BY ino;"),
            "adm-now\nadm-base\n");
  EXPECT_EQ(
      d.state("SELECT kind, ino, generation, detail, moved FROM incidents;"),
      "rejected_write|" + key(lost) + "|another client changed the file before these bytes uploaded|1\n");
  // The sqlite3 output ends with a newline, which the substr below cuts off to get the bare file
  // name.
  const std::string name = d.state("SELECT recovery_name FROM incidents;");
  EXPECT_EQ(testing::sha256_file(d.folders.state / "recovery" / name.substr(0, name.size() - 1)),
            lost_digest);

  // An announced generation is not reclaimable; publishing it later makes it ready.
  const std::string dump = d.state(".dump");
  // The list mixes a ready generation with an announced one. The announced one makes the whole
  // call fail, and the equal dumps show that the ready one was not reclaimed either.
  auto refused = d.store->reclaim(std::vector{now, later});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::NoGeneration);
  EXPECT_EQ(d.state(".dump"), dump);
  // The projected length 99 differs on purpose from the 6 captured bytes, so the query below can
  // only see 99 if the argument was stored.
  ASSERT_TRUE(d.store->published(later, "adm-later", 99, 31, true));
  EXPECT_EQ(d.state("SELECT phase, repo_seq, conflicted, projected_length FROM generations WHERE ino = " +
                    std::to_string(later.ino) + ";"),
            "ready|31|1|99\n");
  EXPECT_EQ(d.state("SELECT detail FROM incidents WHERE kind = 'conflicted_edit';"),
            "another client changed it first; this write is a conflict alternative\n");
  EXPECT_EQ(*d.store->published_as(later.ino, later.generation), "adm-later");
  // The repository's acknowledged sequence follows the later publication, 31, and does not stay at
  // the batch's 30.
  EXPECT_EQ(d.state("SELECT acked_seq FROM repos;"), "31\n");
}

// The newer generation is settled first and the older one after it, so the older one arrives when
// its content is already superseded.
TEST(Publishing, AWrittenGenerationOlderThanTheReadyOneIsSweptAtOnce) {
  Drive d;
  const Captured first = captured_file(d, "f", "one\n");
  d.clock.advance(std::chrono::seconds(5));  // the second capture does not supersede the first
  ASSERT_TRUE(d.store->write(first.ino, 0, bytes_of("two\n")));
  auto second = d.store->capture_pending(first.ino, true, false);
  ASSERT_TRUE(second && *second);
  std::vector<Member> late{{Member::Generation{(*second)->ino, (*second)->generation, (*second)->length}}};
  auto id = d.store->freeze_batch(late, {}, "s", "r1", kBody);
  ASSERT_TRUE(id && *id);
  Settled answer;
  // Both settlements reuse this answer and its sequence 5, so the sequence cannot rank them; the
  // outcome follows the generation numbers.
  answer.accepted_seq = 5;
  answer.written = {**second};
  ASSERT_TRUE(d.store->settle_batch(**id, answer));
  std::vector<Member> early{{Member::Generation{first.ino, first.generation, first.length}}};
  id = d.store->freeze_batch(early, {}, "s", "r2", kBody);
  ASSERT_TRUE(id && *id);
  answer.written = {first};
  ASSERT_TRUE(d.store->settle_batch(**id, answer));
  // The older generation passes straight to reclaimable, but its row remains until reclaim is
  // called for it.
  EXPECT_EQ(d.state("SELECT generation, phase FROM generations ORDER BY generation;"),
            std::to_string(first.generation) + "|reclaimable\n" + std::to_string((*second)->generation) +
                "|ready\n");
}

// Calls release twice on the same file, before and after its unlink, to show that only an unlinked
// file gives anything up.
TEST(Publishing, ReleaseDropsWhatAnUnlinkedFileNoLongerNeeds) {
  Drive d;
  const Captured file = captured_file(d, "gone", "bytes\n");
  ASSERT_TRUE(d.store->set_xattr(file.ino, "user.k", bytes_of("v"), 0));
  ASSERT_TRUE(d.store->release(file.ino));  // not unlinked: nothing changes
  EXPECT_EQ(d.state("SELECT released FROM items WHERE ino = " + std::to_string(file.ino) + ";"), "0\n");
  // Writing after the capture leaves content that no capture has taken, so the release has unsaved
  // work to discard.
  ASSERT_TRUE(d.store->write(file.ino, 0, bytes_of("more\n")));
  ASSERT_TRUE(d.store->remove(d.root, "gone", false));
  ASSERT_TRUE(d.store->release(file.ino));
  const std::string ino = std::to_string(file.ino);
  // The item row itself outlives the release and is only marked; its extended attributes and dirty
  // entry are deleted.
  EXPECT_EQ(d.state("SELECT released FROM items WHERE ino = " + ino +
                    "; SELECT count(*) FROM dirty; SELECT count(*) "
                    "FROM xattrs WHERE ino = " +
                    ino + ";"),
            "1\n0\n0\n");
  // The working copy is named by inode number, and it has to go together with the dirty row.
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "work" / ino));
}

}  // namespace
}  // namespace ksfs_mount::store
