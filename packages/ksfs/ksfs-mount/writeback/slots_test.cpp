// The upload slots: how many parts may send at once, big parts leaving two slots to
// small ones, halving once per epoch when parts are slow, and growing as parts arrive.
#include <gtest/gtest.h>

#include <vector>

#include "writeback/slots.h"

namespace ksfs_mount::writeback {
namespace {

// Slots whose limit was halved down to `limit` (16, 8, 4, 2 or 1) or grown back.
std::shared_ptr<Slots> with_limit(uint64_t limit) {
  auto slots = Slots::make();
  while (slots->pace().limit > limit) {
    auto slot = slots->try_take(false);
    EXPECT_TRUE(slots->slow(*slot));
  }
  while (slots->pace().limit < limit) slots->arrived();
  return slots;
}

TEST(Slots, BigPartsLeaveTwoSlotsToSmallOnes) {
  struct Row {
    uint64_t limit;
    size_t big_at_once;
  };
  for (const Row row : {Row{16, 14}, Row{3, 1}, Row{2, 1}, Row{1, 1}}) {
    SCOPED_TRACE(row.limit);
    auto slots = with_limit(row.limit);
    std::vector<Slots::Slot> held;
    for (size_t i = 0; i < row.big_at_once; ++i) {
      auto slot = slots->try_take(true);
      ASSERT_TRUE(slot);
      held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(slots->try_take(true));
    // Small parts fill the rest, and no more.
    for (uint64_t i = row.big_at_once; i < row.limit; ++i) {
      auto slot = slots->try_take(false);
      ASSERT_TRUE(slot);
      held.push_back(std::move(*slot));
    }
    EXPECT_FALSE(slots->try_take(false));
    EXPECT_TRUE(slots->busy());
    held.clear();
    EXPECT_FALSE(slots->busy());
    EXPECT_EQ(slots->pace().in_use, 0u);
    EXPECT_EQ(slots->pace().big, 0u);
  }
}

TEST(Slots, SlowPartsHalveTheLimitOncePerEpoch) {
  auto slots = Slots::make();
  auto first = slots->try_take(false), second = slots->try_take(false);
  EXPECT_TRUE(slots->slow(*first));
  EXPECT_EQ(slots->pace(), (Slots::Pace{8, 2, 0, 1}));
  EXPECT_TRUE(slots->slow(*second));  // the same epoch: already halved
  EXPECT_EQ(slots->pace().limit, 8u);

  auto one = with_limit(1);
  auto slot = one->try_take(false);
  EXPECT_FALSE(one->slow(*slot));
  EXPECT_EQ(one->pace().limit, 1u);
}

TEST(Slots, ArrivalsGrowTheLimitUpTo16) {
  auto full = Slots::make();
  full->arrived();
  EXPECT_EQ(full->pace().limit, 16u);
  auto eight = with_limit(8);
  eight->arrived();
  EXPECT_EQ(eight->pace().limit, 9u);
}

}  // namespace
}  // namespace ksfs_mount::writeback
