// Upload batches on a real store: freezing, answers, unfreezing and the unsent
// summary, read back with sqlite3.
#include <gtest/gtest.h>

#include <fstream>

#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A drive with files whose generations are written straight into state.db.
struct Batched : Drive {
  // Adds generation rows "(ino, generation, length, phase)" under the store's lock (an
  // opening would reclaim reclaimable ones).
  void generations(const std::string& values) {
    auto locked = store->lock();
    // The items rows for inodes 100 and 101 come first, with ON CONFLICT DO NOTHING, so a test may
    // call this more than once. The argument is pasted in after VALUES and must therefore be
    // complete tuples.
    ASSERT_TRUE(locked->state.exec(
        "INSERT INTO items (ino, workspace_id, repo_id, branch_id, node_id, admission_id) VALUES "
        "(100, 'w', 'r', 'b', 'n-100', ''), (101, 'w', 'r', 'b', 'n-101', '') ON CONFLICT DO "
        "NOTHING; INSERT INTO generations (ino, generation, length, phase) VALUES " +
        values + ";"));
  }
  // NULL prints as nothing between two bars, so "100|1|hashed|||||0" is a generation with no
  // batch, scope, admission or epoch, and solo 0.
  std::string rows() const {
    return state(
        "SELECT ino, generation, phase, batch, scope, admission_id, session_epoch, solo FROM generations "
        "ORDER BY ino, generation;");
  }
};

// The zero byte in the middle and the 255 at the end show a body that was cut at a NUL or handled
// as text; the hex read below must give all five bytes.
const std::vector<uint8_t> kBody{1, 2, 3, 0, 255};

TEST(Batches, FreezingBeginUploadsAndItsAnswer) {
  Batched d;
  d.generations("(100, 1, 5, 'hashed'), (101, 1, 5, 'hashed'), (101, 2, 5, 'reclaimable')");

  // A member captured over since planning: none, and no batch row stays.
  std::vector<std::pair<uint64_t, uint64_t>> stale{{100, 1}, {101, 2}};
  // Generation 2 of inode 101 is reclaimable, so the answer is an empty optional and not an error.
  // Inode 100, which could have been frozen, stays hashed as well.
  auto frozen = d.store->freeze_begin(stale, "scope-1", "req-1", kBody);
  ASSERT_TRUE(frozen) << frozen.error().display();
  EXPECT_FALSE(*frozen);
  EXPECT_EQ(d.state("SELECT count(*) FROM batches;"), "0\n");
  EXPECT_EQ(d.rows(), "100|1|hashed|||||0\n101|1|hashed|||||0\n101|2|reclaimable|||||0\n");

  std::vector<std::pair<uint64_t, uint64_t>> members{{100, 1}, {101, 1}};
  frozen = d.store->freeze_begin(members, "scope-1", "req-1", kBody);
  ASSERT_TRUE(frozen && *frozen);
  const int64_t id = **frozen;
  // Freezing moves both members to beginning and gives them the batch id and the scope in the same
  // step as the request is stored.
  EXPECT_EQ(d.rows(), "100|1|beginning|" + std::to_string(id) + "|scope-1|||0\n101|1|beginning|" +
                          std::to_string(id) + "|scope-1|||0\n101|2|reclaimable|||||0\n");
  auto read = d.store->batch(id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (FrozenBatch{id, "scope-1", "req-1", kBody}));
  EXPECT_EQ(d.state("SELECT hex(body) FROM batches;"), "01020300FF\n");

  // The answer lists one member: it is begun, the other goes back to hashed.
  ASSERT_EQ(testing::sql(d.folders.state_db(), "INSERT INTO parts VALUES (100, 1, 0);"), "");
  // Member (100, 1) gets admission adm-1 with epoch 7. The parts row inserted just before must be
  // gone afterwards, since the new admission starts with no parts counted as sent.
  std::vector<BegunUpload> answer{{100, 1, "adm-1", 7}};
  ASSERT_TRUE(d.store->begun(id, answer));
  // The begun member keeps its scope but loses its batch id. The unlisted one loses both and can
  // be frozen again.
  EXPECT_EQ(d.rows(), "100|1|begun||scope-1|adm-1|7|0\n101|1|hashed|||||0\n101|2|reclaimable|||||0\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM batches; SELECT count(*) FROM parts;"), "0\n0\n");
  EXPECT_FALSE(*d.store->batch(id));

  // The same answer again changes nothing.
  const std::string dump = d.state(".dump");
  // The batch row is already gone, so a repeated answer and a late unfreeze must both succeed
  // without a write. Comparing whole dumps also catches changes in tables this test does not
  // otherwise read.
  ASSERT_TRUE(d.store->begun(id, answer));
  ASSERT_TRUE(d.store->unfreeze_batch(id, true));
  EXPECT_EQ(d.state(".dump"), dump);
}

TEST(Batches, ApplyEditsFreezeChecksEveryMemberAndUnfreezesWhole) {
  Batched d;
  d.generations("(100, 1, 5, 'local_ready'), (101, 1, 5, 'begun')");
  auto file = d.store->create(d.root, "a", Kind::file(), 0644);
  ASSERT_TRUE(file);
  const uint64_t seq = d.store->intents()->front().seq;
  std::vector<Member> members{{Member::IntentSeq{seq}}, {Member::Generation{100, 1, 5}}};

  // The intent is a create. An operation missing from the plan, or planned as a delete, no longer
  // matches it, and then the generation is not frozen either.
  for (auto ops : {PlannedOps{}, PlannedOps{{seq, Op::Delete}}}) {
    auto frozen = d.store->freeze_batch(members, ops, "s", "r-0", kBody);
    ASSERT_TRUE(frozen);
    EXPECT_FALSE(*frozen);
  }
  // A generation that is already begun does not fit an ApplyEdits batch. The intent ahead of it in
  // the list is valid, so the count below shows that nothing was left half frozen.
  std::vector<Member> with_begun{{Member::IntentSeq{seq}}, {Member::Generation{101, 1, 5}}};
  EXPECT_FALSE(*d.store->freeze_batch(with_begun, {{seq, Op::Create}}, "s", "r-0", kBody));
  EXPECT_EQ(d.state("SELECT count(*) FROM batches; SELECT count(*) FROM intents WHERE batch IS NOT NULL;"),
            "0\n0\n");

  auto frozen = d.store->freeze_batch(members, {{seq, Op::Create}}, "s", "r-1", kBody);
  ASSERT_TRUE(frozen && *frozen);
  const int64_t id = **frozen;
  EXPECT_EQ(d.state("SELECT batch FROM intents;"), std::to_string(id) + "\n");
  EXPECT_EQ(d.state("SELECT phase, batch, scope FROM generations WHERE ino = 100;"),
            "local_ready|" + std::to_string(id) + "|s\n");
  EXPECT_EQ(d.store->intents()->front().batch, id);

  // Refused whole: the members are marked solo and released; ids are never reused.
  ASSERT_TRUE(d.store->unfreeze_batch(id, true));
  // The bar with nothing before it is a NULL batch, and the 1 is the solo mark that the second
  // argument of unfreeze_batch asked for.
  EXPECT_EQ(d.state("SELECT batch, solo FROM intents;"), "|1\n");
  EXPECT_EQ(d.state("SELECT phase, batch, scope, solo FROM generations WHERE ino = 100;"),
            "local_ready|||1\n");
  EXPECT_EQ(d.state("SELECT count(*) FROM batches;"), "0\n");
  // Members marked solo can still be frozen together: the store records the mark and does not
  // enforce it here.
  auto next = d.store->freeze_batch(members, {{seq, Op::Create}}, "s", "r-2", kBody);
  ASSERT_TRUE(next && *next);
  EXPECT_GT(**next, id);

  // Begin again on a member releases the whole batch.
  ASSERT_TRUE(d.store->begin_again(100, 1));
  EXPECT_EQ(d.state("SELECT count(*) FROM batches; SELECT batch FROM intents;"), "0\n\n");
}

TEST(Batches, ReopenAndBeginAgainOfAStoredUpload) {
  Batched d;
  d.generations("(100, 1, 5, 'stored')");
  // The store is closed before its row is edited from outside, so the admission, epoch and parts
  // checked below are what a fresh opening reads from disk.
  ASSERT_TRUE(Store::close(std::move(d.store)));
  ASSERT_EQ(
      testing::sql(d.folders.state_db(),
                   "UPDATE generations SET admission_id = 'adm', session_epoch = 3, scope = 's'; INSERT INTO "
                   "parts VALUES (100, 1, 0), (100, 1, 1), (100, 1, 2);"),
      "");
  d.open();
  // With no lost parts named, a stored upload goes back to begun and keeps its admission, epoch,
  // scope and all three parts.
  ASSERT_TRUE(d.store->reopen(100, 1, {}));
  EXPECT_EQ(d.rows(), "100|1|begun||s|adm|3|0\n");
  EXPECT_EQ(*d.store->admitted_parts(100, 1), (std::set<uint32_t>{0, 1, 2}));
  // The upload is moved to stored again so that the second reopen starts from the same phase as
  // the first. Naming part 1 as lost then turns {0, 1, 2} into {0, 2}.
  ASSERT_TRUE(d.store->stored(100, 1));
  std::vector<uint32_t> lost{1};
  ASSERT_TRUE(d.store->reopen(100, 1, lost));
  EXPECT_EQ(*d.store->admitted_parts(100, 1), (std::set<uint32_t>{0, 2}));
  // Beginning again, unlike reopening, drops the admission, epoch, scope and part list, which
  // leaves only the hashed content.
  ASSERT_TRUE(d.store->begin_again(100, 1));
  EXPECT_EQ(d.rows(), "100|1|hashed|||||0\n");
  EXPECT_TRUE(d.store->admitted_parts(100, 1)->empty());
}

TEST(Batches, UnsentSummary) {
  Batched d;
  d.generations(
      "(100, 1, 7, 'refused'), (101, 1, 10485760, 'begun'), (101, 2, 3, 'reclaimable'), "
      "(101, 3, 3, 'ready')");
  ASSERT_EQ(testing::sql(d.folders.state_db(), "INSERT INTO parts VALUES (101, 1, 0);"), "");
  std::filesystem::create_directories(d.folders.state / "recovery");
  // The stream is a temporary, closed at the end of this statement, so its 12 bytes are in the
  // file before the summary measures it.
  std::ofstream(d.folders.state / "recovery" / "4-9.1") << "twelve bytes";
  auto file = d.store->create(d.root, "a", Kind::file(), 0644);
  ASSERT_TRUE(file);
  // Unsent bytes are 10485760 - 8388608 = 2097152, as part 0 counts for a full kPartBytes. Kept
  // bytes are 7 for the refused generation plus 12 for the recovery file. The ready and
  // reclaimable generations add nothing.
  auto unsent = d.store->unsent();
  ASSERT_TRUE(unsent) << unsent.error().display();
  // One intent and one unpublished generation; 10 MiB less one part; the refused
  // generation and the kept file.
  EXPECT_EQ(*unsent, (Unsent{2, 2097152, 2, 19}));

  // The reclaimable generation is listed here although the summary above does not count it; the
  // refused and the ready ones are left out.
  auto outstanding = d.store->outstanding();
  ASSERT_TRUE(outstanding);
  std::vector<std::pair<uint64_t, uint64_t>> keys;
  for (const auto& o : *outstanding) keys.emplace_back(o.generation.ino, o.generation.generation);
  EXPECT_EQ(keys, (std::vector<std::pair<uint64_t, uint64_t>>{{101, 1}, {101, 2}}));
}

TEST(Batches, RetryScopes) {
  Drive d;
  EXPECT_FALSE(*d.store->scope("w", "r"));
  ASSERT_TRUE(d.store->set_scope("w", "r", "s-1", 100));
  ASSERT_TRUE(d.store->set_scope("w", "r", "s-2", 200));
  EXPECT_EQ(*d.store->scope("w", "r"), std::make_pair(std::string("s-2"), int64_t{200}));
  // Forgetting clears only the scope text. The expiry of 200 stays in the row, so a reader must go
  // by the scope being NULL and not by the expiry.
  ASSERT_TRUE(d.store->forget_scope("w", "r"));
  EXPECT_FALSE(*d.store->scope("w", "r"));
  EXPECT_EQ(d.state("SELECT retry_scope IS NULL, scope_expires_ns FROM repos;"), "1|200\n");
}


TEST(Batches, ChangeCountersGrowByOneAndMoveTheirVersion) {
  Drive d;
  // The version is compared with its starting value, while the count itself starts at 0: two calls
  // give the pair of 2 and seen + 2.
  const uint64_t seen = d.store->admissions().version();
  d.store->admission_ready();
  d.store->admission_ready();
  EXPECT_EQ(d.store->admissions().snapshot(), std::make_pair(uint64_t{2}, seen + 2));
  EXPECT_EQ(d.store->allowances().get(), 0u);
  d.store->allowance_changed();
  EXPECT_EQ(d.store->allowances().get(), 1u);
}

}  // namespace
}  // namespace ksfs_mount::store
