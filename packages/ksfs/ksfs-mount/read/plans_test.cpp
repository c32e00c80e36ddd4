// Prefetch plans: an open while the repository's watch is live keeps its bound version,
// which the next open takes without asking the service until the store shows a change;
// the plan table's weight bound.
#include "read/read_fixture.h"

namespace ksfs_mount::read {
namespace {

using testing::ReadPath;

// Tests the plan table by itself, then through a reader against the fake service. The table tests
// call keep, find and remove on a local Plans, whose next() numbers the plans in order of age. The
// reader tests make the watch live by calling received and applied on a feeding that they hold,
// then count the OpenRead requests: a reused plan adds none, while a fresh open or a renewal adds
// one.
Plan weighing(size_t chunks, uint64_t order) {
  Plan plan;
  plan.bound.chunks = std::make_shared<const std::vector<Chunk>>(chunks, Chunk{std::string(64, 'a'), 1});
  plan.order = order;
  return plan;
}

TEST(PlanTable, KeepsAtMost16384ChunksDroppingTheOldestButNeverTheLastPlan) {
  Plans plans;
  plans.keep(1, weighing(10000, plans.next()));
  plans.keep(2, weighing(0, plans.next()));  // weighs one
  EXPECT_EQ(plans.weight(), 10001u);
  // 10001 + 8000 = 18001 is over 16384; dropping inode 1, the oldest, leaves 8001, which fits.
  plans.keep(3, weighing(8000, plans.next()));
  EXPECT_FALSE(plans.find(1));
  EXPECT_TRUE(plans.find(2));
  EXPECT_EQ(plans.weight(), 8001u);
  // The old plan's weight of one goes and three come: 8001 - 1 + 3 = 8003.
  plans.keep(2, weighing(3, plans.next()));  // a new plan of an inode replaces its old one
  EXPECT_EQ(plans.weight(), 8003u);
  // Inode 2 now holds a later plan, so the number does not match and nothing is removed.
  plans.remove(2, true, 1);  // only the plan of that number
  EXPECT_TRUE(plans.find(2));
  // The total of 28003 drops inode 3, then inode 2, whose replacement made it the younger. The
  // 20000 left are still over the limit, but a single plan is never dropped.
  plans.keep(4, weighing(20000, plans.next()));
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans.find(4));
}

TEST(PlanTable, AKeptPlanComesBackWhole) {
  using namespace std::chrono_literals;
  // Differs from a default Instant, so a time lost on the way shows up.
  const Bound::Instant t0 = Bound::Instant() + 1000s;
  // The numbers from jump_start to sent all differ, so two of these fields swapped in packing or
  // unpacking would fail the comparison.
  auto full = [&](uint64_t order) {
    Plan plan;
    Bound& b = plan.bound;
    b.node_id = "node-0123456789-abcdef";
    b.repository = {"workspace-0123456789", "repository-0123456789"};
    b.lease_id = "lease-0123456789-abcdef";
    b.admission_id = "admission-0123456789-abcdef";
    b.revision_id = "revision-0123456789-abcdef";
    b.download_url = "http://127.0.0.1:1/bytes/0123456789abcdef?sig=0123456789";
    b.validator = "\"etag-0123456789\"";
    b.chunks = std::make_shared<const std::vector<Chunk>>(2, Chunk{std::string(64, 'b'), 7});
    // Running ends of the two chunks of 7 bytes: 7, then 14.
    b.ends = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{7, 14});
    b.chunk_urls = std::make_shared<const std::vector<std::string>>(2, "http://127.0.0.1:1/chunk");
    b.has_chunk_urls = true;
    // Not the key 7 the plan is kept under, so the restored inode must come from the plan itself.
    b.ino = 42;
    b.opened = t0;
    b.expires = t0 + 600s;
    b.ticket = 3;
    b.last_end = 14;
    b.last_chunk = 1;
    b.jump_start = 5;
    b.jumps = 6;
    b.ahead = 2;
    b.ahead_to = 9;
    b.ahead_epoch = 10;
    b.link_epoch = 11;
    plan.repository = {"workspace-0123456789", "repository-0123456789", "branch-0123456789"};
    plan.revision = "revision-0123456789-abcdef";
    plan.heard = 12;
    plan.sent = 13;
    plan.acked = 14;
    plan.order = order;
    return plan;
  };
  struct Case {
    const char* name;
    // Edits the full plan before it is kept, so each case states just its difference.
    std::function<void(Plan&)> change;
  };
  const Case cases[] = {
      {"every field", [](Plan&) {}},
      {"no lease, revision or expiry", [](Plan& p) {
         // Absent values must come back absent, not as empty texts or zeros.
         p.bound.lease_id.reset();
         p.revision.reset();
         p.bound.expires.reset();
         p.bound.last_end.reset();
         p.bound.last_chunk.reset();
       }},
      {"empty texts", [](Plan& p) {
         // These take no bytes in the packed texts, just as absent ones do, yet must come back
         // present. The node id is the first packed text and the revision the last, so both ends
         // of the packing are covered.
         p.bound.lease_id = "";
         p.revision = "";
         p.bound.node_id.clear();
         p.bound.validator.clear();
         p.repository.branch_id.clear();
       }},
      {"no chunk URLs", [](Plan& p) {
         p.bound.chunk_urls = std::make_shared<const std::vector<std::string>>();
         p.bound.has_chunk_urls = false;
       }},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that the weight below is that of one plan.
    Plans plans;
    Plan want = full(plans.next());
    c.change(want);
    // Passed as a copy, because want is compared with the result afterwards.
    plans.keep(7, want);
    auto got = plans.find(7);
    ASSERT_TRUE(got) << c.name;
    const Bound& w = want.bound;
    const Bound& g = got->bound;
    EXPECT_EQ(g.node_id, w.node_id) << c.name;
    EXPECT_EQ(g.repository, w.repository) << c.name;
    EXPECT_EQ(g.lease_id, w.lease_id) << c.name;
    EXPECT_EQ(g.admission_id, w.admission_id) << c.name;
    EXPECT_EQ(g.revision_id, w.revision_id) << c.name;
    EXPECT_EQ(g.download_url, w.download_url) << c.name;
    EXPECT_EQ(g.validator, w.validator) << c.name;
    // Compares shared pointers, not contents: the restored plan must share the very same list. The
    // same holds for ends and chunk_urls.
    EXPECT_EQ(g.chunks, w.chunks) << c.name;
    EXPECT_EQ(g.ends, w.ends) << c.name;
    EXPECT_EQ(g.chunk_urls, w.chunk_urls) << c.name;
    EXPECT_EQ(g.has_chunk_urls, w.has_chunk_urls) << c.name;
    EXPECT_EQ(g.ino, w.ino) << c.name;
    EXPECT_EQ(g.opened, w.opened) << c.name;
    EXPECT_EQ(g.expires, w.expires) << c.name;
    EXPECT_EQ(g.ticket, w.ticket) << c.name;
    EXPECT_EQ(g.last_end, w.last_end) << c.name;
    EXPECT_EQ(g.last_chunk, w.last_chunk) << c.name;
    EXPECT_EQ(std::tie(g.jump_start, g.jumps, g.ahead, g.ahead_to, g.ahead_epoch, g.link_epoch),
              std::tie(w.jump_start, w.jumps, w.ahead, w.ahead_to, w.ahead_epoch, w.link_epoch))
        << c.name;
    EXPECT_EQ(got->repository, want.repository) << c.name;
    EXPECT_EQ(got->revision, want.revision) << c.name;
    EXPECT_EQ(std::tie(got->heard, got->sent, got->acked, got->order),
              std::tie(want.heard, want.sent, want.acked, want.order))
        << c.name;
    // One for each of the two chunks, whatever the case changed.
    EXPECT_EQ(plans.weight(), 2u) << c.name;
  }
}

TEST_F(ReadPath, AnOpenWhileTheWatchIsLiveIsReusedUntilTheWatchStops) {
  const store::Repository repository{"ws", "repo", "main"};
  // Optional so that the test can end the watch at a chosen point with reset().
  std::optional<store::Feeding> feeding = store->feed(repository);
  feeding->received();
  feeding->applied();
  ASSERT_TRUE(store->heard(repository));

  auto first = open("small.txt");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(reader->plan_count(), 1u);
  auto second = open("small.txt");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->admission_id, (*first)->admission_id);
  // Still the first open's request: the second open was served from the plan.
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 1u);

  // Another pin, or no live watch, makes the plan invalid: it goes, and the service is asked.
  auto pinned = open("small.txt", (*first)->revision_id);
  // The pin names the revision the plan had bound, but the plan was made without a pin, and the
  // pins themselves must match.
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 2u);
  feeding.reset();
  auto third = open("small.txt", (*first)->revision_id);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 3u);
  // The third open ran without a live watch, so it left no plan behind.
  EXPECT_EQ(reader->plan_count(), 0u);
}

// A kept answer's links serve while storage takes them: one that storage refuses is
// renewed with a fresh OpenRead of the same revision, and the read goes on.
TEST_F(ReadPath, AKeptAnswerWhoseLinkStorageRefusesIsOpenedAfresh) {
  const store::Repository repository{"ws", "repo", "main"};
  std::optional<store::Feeding> feeding = store->feed(repository);
  feeding->received();
  feeding->applied();
  auto first = open("small.txt");
  ASSERT_TRUE(first && *first);
  ASSERT_EQ(reader->plan_count(), 1u);
  std::string path = (*first)->source(0).url;
  if (auto scheme = path.find("://"); scheme != std::string::npos) path = path.substr(path.find('/', scheme + 3));
  path = path.substr(0, path.find('?'));
  // Refused once, so the transfer after the renewal gets through.
  fake->storage()->fault(path, fake_file_service::Fault::Refused, 1);

  auto handle = std::make_shared<Handle>(ino_of("small.txt"), std::nullopt);
  auto bytes = read(handle, 0, 100);
  ASSERT_TRUE(bytes) << bytes.error().name();
  // The read asked for 100 bytes and gets the ten the file has.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "ten bytes\n");
  auto opens = calls<v1::OpenReadRequest>("OpenRead");
  // The read takes the plan without a request; the refused transfer then makes attempt() call
  // renew(), which sends the second one.
  ASSERT_EQ(opens.size(), 2u);  // the kept answer's, then the renewal after the refusal
  EXPECT_EQ(opens[1].selector().revision_id(), (*first)->revision_id);
  // The refused transfer and the one with the renewed link.
  EXPECT_EQ(gets(), 2u);
}

}  // namespace
}  // namespace ksfs_mount::read
