/*
 * Checks that callers share a flush, that a failure lasts, and where a checkpoint falls due. The
 * sharing test holds the first flush open with promises and polls the waiting count, so that both
 * later callers are queued before it goes on.
 */
#include "store/syncs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace ksfs_mount::store {
namespace {

using namespace std::chrono_literals;

TEST(StoreSyncs, CallersDuringAFlushShareTheNextOne) {
  Syncs syncs;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> flushes{0};
  auto slow = [&]() -> IoResult<void> {
    if (flushes++ == 0) {
      entered.set_value();
      released.wait();
    }
    return {};
  };
  std::thread first([&] { EXPECT_TRUE(syncs.durable(slow)); });
  entered.get_future().wait();
  // Two callers arrive while the first flush runs: one more flush serves both.
  auto second = std::async(std::launch::async, [&] { return syncs.durable(slow).has_value(); });
  auto third = std::async(std::launch::async, [&] { return syncs.durable(slow).has_value(); });
  // If the first flush were released sooner, a late caller could arrive during the second flush
  // and need a third. The deadline keeps a broken wait from hanging here.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       syncs.waiting() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(syncs.waiting(), 2u);
  release.set_value();
  first.join();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  EXPECT_EQ(flushes.load(), 2);
  EXPECT_EQ(syncs.completed(), 2u);
}

TEST(StoreSyncs, AFailedFlushIsRemembered) {
  Syncs syncs;
  auto broken = []() -> IoResult<void> { return kest::unexpected(IoError::os(EIO, "fsync state.db-wal")); };
  auto fine = []() -> IoResult<void> { return {}; };
  auto first = syncs.durable(broken);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().io()->os_error(), EIO);
  for (int i = 0; i < 2; ++i) {
    // This flush would succeed, so the error can only come from the remembered failure.
    auto later = syncs.durable(fine);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(),
              "local store: an earlier sync, or the removal of a partial copy, failed");
  }
  EXPECT_FALSE(syncs.unfailed());
}

TEST(StoreSyncs, CheckpointThresholds) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t length, last;
    bool due;
  };
  // After a checkpoint at 16 MiB, a log of exactly 16 MiB is neither over the fixed limit nor 4
  // MiB larger; at 17 MiB it is over the limit.
  const Case cases[] = {
      {3 * MiB, 0, false},
      {4 * MiB, 0, true},
      {17 * MiB, 16 * MiB, true},
      {16 * MiB, 16 * MiB, false},
      {20 * MiB - 1, 16 * MiB, true},
      {0, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkpoint_due(c.length, c.last), c.due) << c.length << " " << c.last;
}

}  // namespace
}  // namespace ksfs_mount::store
