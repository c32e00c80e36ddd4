// Prefetch plans: an open while the repository's watch is live keeps its bound version,
// which the next open takes without asking the service until the store shows a change;
// the plan table's weight bound.
#include "read/read_fixture.h"

namespace ksfs_mount::read {
namespace {

using testing::ReadPath;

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
  plans.keep(3, weighing(8000, plans.next()));
  EXPECT_FALSE(plans.find(1));
  EXPECT_TRUE(plans.find(2));
  EXPECT_EQ(plans.weight(), 8001u);
  plans.keep(2, weighing(3, plans.next()));  // a new plan of an inode replaces its old one
  EXPECT_EQ(plans.weight(), 8003u);
  plans.remove(2, true, 1);  // only the plan of that number
  EXPECT_TRUE(plans.find(2));
  plans.keep(4, weighing(20000, plans.next()));
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_TRUE(plans.find(4));
}

TEST_F(ReadPath, AnOpenWhileTheWatchIsLiveIsReusedUntilTheWatchStops) {
  const store::Repository repository{"ws", "repo", "main"};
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
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 1u);

  // Another pin, or no live watch, makes the plan invalid: it goes, and the service is asked.
  auto pinned = open("small.txt", (*first)->revision_id);
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 2u);
  feeding.reset();
  auto third = open("small.txt", (*first)->revision_id);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(calls<v1::OpenReadRequest>("OpenRead").size(), 3u);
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
  fake->storage()->fault(path, fake_file_service::Fault::Refused, 1);

  auto handle = std::make_shared<Handle>(ino_of("small.txt"), std::nullopt);
  auto bytes = read(handle, 0, 100);
  ASSERT_TRUE(bytes) << bytes.error().name();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "ten bytes\n");
  auto opens = calls<v1::OpenReadRequest>("OpenRead");
  ASSERT_EQ(opens.size(), 2u);  // the kept answer's, then the renewal after the refusal
  EXPECT_EQ(opens[1].selector().revision_id(), (*first)->revision_id);
  EXPECT_EQ(gets(), 2u);
}

}  // namespace
}  // namespace ksfs_mount::read
