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

  // One more buffer of 8 MiB given back than the limit holds: the limit stays full.
  std::vector<std::vector<std::uint8_t>> held;
  for (std::size_t i = 0; i <= Buffers::kMostKept / (8 * kMiB); ++i) held.push_back(Buffers::take(8 * kMiB));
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

// A buffer given back when the limit is full makes room by freeing the one kept longest,
// and a buffer left idle for kIdle is freed at the next take or give, whatever its size.
TEST(Buffers, TheOldestMakesRoomAndAnIdleOneIsFreed) {
  empty_kept();
  const auto start = Buffers::Clock::now();
  const std::size_t fit = Buffers::kMostKept / (8 * kMiB);
  std::vector<std::vector<std::uint8_t>> held;
  for (std::size_t i = 0; i <= fit; ++i) held.push_back(Buffers::take(8 * kMiB, start));
  std::vector<const std::uint8_t*> pages;
  for (auto& buffer : held) pages.push_back(buffer.data());
  for (std::size_t i = 0; i < held.size(); ++i)
    Buffers::give(std::move(held[i]), start + std::chrono::milliseconds(i));
  EXPECT_EQ(Buffers::kept(), Buffers::kMostKept);
  // The newest comes out first; the first given is gone.
  const auto soon = start + Buffers::kIdle / 2;
  for (std::size_t i = held.size(); i-- > 1;) EXPECT_EQ(Buffers::take(8 * kMiB, soon).data(), pages[i]) << i;
  EXPECT_EQ(Buffers::kept(), 0u);

  struct Case {
    const char* what;
    std::chrono::milliseconds later;
    std::size_t kept_after_take;  // of the 2 MiB buffer given back, once a 4 MiB need came
  };
  const Case cases[] = {
      {"taken again within the idle time: kept", std::chrono::milliseconds(10), 2 * kMiB},
      {"idle for the whole time: freed",
       std::chrono::duration_cast<std::chrono::milliseconds>(Buffers::kIdle), 0},
  };
  for (const Case& c : cases) {
    empty_kept();
    auto two = Buffers::take(2 * kMiB, start);
    Buffers::give(std::move(two), start);
    // A need the kept buffer does not fit still lets an idle one go.
    auto four = Buffers::take(4 * kMiB, start + c.later);
    EXPECT_EQ(Buffers::kept(), c.kept_after_take) << c.what;
    Buffers::give(std::move(four), start + c.later);
  }
  empty_kept();
}

}  // namespace
}  // namespace ksfs_mount::remote
