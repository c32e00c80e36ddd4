#include "remote/buffers.h"

#include <gtest/gtest.h>

namespace ksfs_mount::remote {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Takes back every kept buffer, so that each test starts with none.
void empty_kept() {
  std::vector<std::vector<std::uint8_t>> taken;
  for (std::size_t room = Buffers::kMostKept; Buffers::kept() > 0 && room >= Buffers::kLeast; room /= 2)
    while (Buffers::kept() > 0) {
      const std::size_t before = Buffers::kept();
      taken.push_back(Buffers::take(room));
      if (Buffers::kept() == before) break;
    }
  ASSERT_EQ(Buffers::kept(), 0u);
}

TEST(Buffers, ABufferGivenBackIsTakenAgainEmptyWithItsPages) {
  empty_kept();
  auto first = Buffers::take(8 * kMiB);
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), 8 * kMiB);
  first.assign(8 * kMiB, 0x5a);
  const auto* pages = first.data();
  Buffers::give(std::move(first));
  EXPECT_GE(Buffers::kept(), 8 * kMiB);

  auto again = Buffers::take(7 * kMiB);
  EXPECT_EQ(again.data(), pages);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(Buffers::kept(), 0u);
}

TEST(Buffers, KeepsOnlyLargeBuffersWithinTheLimitAndHandsOutOnlyFittingOnes) {
  empty_kept();
  std::vector<std::uint8_t> small;
  small.reserve(Buffers::kLeast - 1);
  Buffers::give(std::move(small));
  EXPECT_EQ(Buffers::kept(), 0u) << "a small buffer is freed";

  // Nine buffers of 8 MiB given back: eight fill the limit, the ninth is freed.
  std::vector<std::vector<std::uint8_t>> held;
  for (int i = 0; i < 9; ++i) held.push_back(Buffers::take(8 * kMiB));
  for (auto& buffer : held) Buffers::give(std::move(buffer));
  EXPECT_EQ(Buffers::kept(), Buffers::kMostKept);

  // A need of less than half a kept buffer's room, or more than it, gets a new buffer.
  empty_kept();
  auto eight = Buffers::take(8 * kMiB);
  const auto* pages = eight.data();
  Buffers::give(std::move(eight));
  auto two = Buffers::take(2 * kMiB);
  EXPECT_NE(two.data(), pages);
  auto nine = Buffers::take(9 * kMiB);
  EXPECT_NE(nine.data(), pages);
  EXPECT_GE(nine.capacity(), 9 * kMiB);
  auto under = Buffers::take(Buffers::kLeast - 1);
  EXPECT_NE(under.data(), pages);
  EXPECT_EQ(Buffers::kept(), 8 * kMiB) << "the kept one is still there";
  auto four = Buffers::take(4 * kMiB);
  EXPECT_EQ(four.data(), pages);
}

}  // namespace
}  // namespace ksfs_mount::remote
