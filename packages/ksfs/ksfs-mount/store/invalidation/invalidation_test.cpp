// Numbering, history and broadcast of kernel invalidations; repository feeds on the
// fake clock; the deferral switch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/clock.h"
#include "store/feed/feed.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::store {
namespace {

using testing::Drive;

// Every batch waiting for the receiver, lags included as empty batches.
std::vector<std::vector<Invalidation>> drain(Store::Batches::Receiver& receiver) {
  std::vector<std::vector<Invalidation>> out;
  while (auto item = receiver.try_recv()) {
    if (auto* batch = std::get_if<0>(&*item))
      out.push_back(*batch);
    else
      out.emplace_back();
  }
  return out;
}

TEST(Invalidations, BatchesAreNumberedAndBroadcastInOrder) {
  Drive d;
  auto receiver = d.store->invalidations();
  const uint64_t start = d.store->invalidations_sent();
  d.store->invalidate({});
  EXPECT_EQ(d.store->invalidations_sent(), start);
  d.store->invalidate({Invalidation::entry(2, "a"), Invalidation::inode(3, false)});
  EXPECT_EQ(d.store->invalidations_sent(), start + 1);
  // Three batches queued while another thread holds the write lock go out together at
  // its release, after the change is published.
  {
    auto locked = d.store->lock();
    std::thread other([&] {
      d.store->invalidate({Invalidation::inode(4)});
      d.store->invalidate({Invalidation::inode(5)});
      d.store->invalidate({Invalidation::all()});
    });
    other.join();
    EXPECT_EQ(d.store->invalidations_sent(), start + 1);
    // The holder's own invalidations wait for its release too.
    d.store->invalidate({Invalidation::inode(6)});
    EXPECT_EQ(d.store->invalidations_sent(), start + 1);
  }
  EXPECT_EQ(d.store->invalidations_sent(), start + 2);
  auto batches = drain(receiver);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector{Invalidation::entry(2, "a"), Invalidation::inode(3, false)}));
  EXPECT_EQ(batches[1], (std::vector{Invalidation::inode(4), Invalidation::inode(5), Invalidation::all(),
                                     Invalidation::inode(6)}));
  EXPECT_EQ(batches[1][2].kind(), 3);
  // A handed-over file's number is invalidated with its store inode.
  d.store->alias(kKeptBit | 9, 4, 1);
  d.store->invalidate({Invalidation::inode(4, true), Invalidation::entry(4, "x")});
  batches = drain(receiver);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector{Invalidation::inode(4, true), Invalidation::entry(4, "x"),
                                     Invalidation::inode(kKeptBit | 9, true)}));
}

TEST(Invalidations, NoneStaysQueuedWhileWritersComeAndGo) {
  Drive d;
  auto receiver = d.store->invalidations();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) d.store->lock();  // taken and released at once
  });
  constexpr uint64_t kSent = 900;
  std::thread sender([&] {
    for (uint64_t i = 0; i < kSent; ++i) d.store->invalidate({Invalidation::inode(i)});
  });
  sender.join();
  stop.store(true);
  writer.join();
  // Every invalidation went out without a further release of the lock.
  uint64_t received = 0;
  while (auto item = receiver.try_recv()) received += std::get<0>(*item).size();
  EXPECT_EQ(received, kSent);
}

TEST(Invalidations, HistoryKeeps4096AndAnswersByFold) {
  Sent sent;
  const std::string name =
      "Stra\xc3\x9f"
      "e";
  sent.record({Invalidation::entry(7, "STRASSE")});
  EXPECT_TRUE(sent.invalidated_since(0, 7, name, 99));
  EXPECT_FALSE(sent.invalidated_since(0, 7, "strass", 99));
  EXPECT_FALSE(sent.invalidated_since(0, 8, name, 99));
  EXPECT_FALSE(sent.sent_since(0, 7));                   // entries are not inodes
  EXPECT_FALSE(sent.invalidated_since(1, 7, name, 99));  // the marker is the last batch
  sent.record({Invalidation::inode(5)});
  EXPECT_TRUE(sent.sent_since(1, 5));
  EXPECT_FALSE(sent.sent_since(1, 6));
  sent.record({Invalidation::all()});
  EXPECT_TRUE(sent.sent_since(2, 6));
  EXPECT_TRUE(sent.invalidated_since(2, 1, "x", 6));
  // 4097 batches of one: the first is forgotten.
  Sent many;
  for (uint64_t i = 1; i <= 4097; ++i) many.record({Invalidation::inode(1000 + i)});
  EXPECT_EQ(many.sequence(), 4097u);
  EXPECT_EQ(many.forgotten(), 1u);
  EXPECT_TRUE(many.sent_since(0, 424242));  // the history no longer reaches that far
  EXPECT_FALSE(many.sent_since(1, 1001));
  EXPECT_TRUE(many.sent_since(1, 1002));
  EXPECT_FALSE(many.sent_since(4097, 5097));
  for (uint64_t i = 1; i <= 1000; ++i) many.record({Invalidation::inode(1)});
  EXPECT_EQ(many.forgotten(), 1001u);
  EXPECT_FALSE(many.sent_since(many.sequence(), 1));
}

TEST(Invalidations, ReceiversThatFallBehindAreToldTheyLagged) {
  Drive d;
  auto receiver = d.store->invalidations();
  for (size_t i = 0; i < Store::kBatches + 5; ++i) d.store->invalidate({Invalidation::inode(i + 10)});
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->index(), 1u);
  EXPECT_EQ(std::get<1>(*first).missed, 5u);
  EXPECT_EQ(drain(receiver).size(), Store::kBatches);
}

TEST(Feeds, HeardOnlyWhileLiveAndCaughtUp) {
  kest::async::FakeClock clock;
  Feeds feeds(clock);
  const Repository repo{"w", "r", "b"};
  EXPECT_FALSE(feeds.heard(repo));
  {
    auto feeding = feeds.feed(repo);
    EXPECT_FALSE(feeds.heard(repo));  // nothing applied yet
    feeding.received();
    EXPECT_FALSE(feeds.heard(repo));  // in flight
    feeding.applied();
    auto epoch = feeds.heard(repo);
    ASSERT_TRUE(epoch);
    clock.advance(std::chrono::seconds(15));
    EXPECT_EQ(feeds.heard(repo), epoch);  // 15 s still counts
    clock.advance(std::chrono::nanoseconds(1));
    EXPECT_FALSE(feeds.heard(repo));
    // An event after the silence moves the epoch.
    feeding.received();
    feeding.applied();
    auto later = feeds.heard(repo);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, *epoch + 1);
    {
      auto resync = feeds.resyncing(repo);
      EXPECT_FALSE(feeds.heard(repo));
    }
    EXPECT_EQ(feeds.heard(repo), *later + 1);
    // A stream dropped with an event in flight leaves no event in flight behind.
    {
      auto second = feeds.feed(repo);
      second.received();
    }
    feeding.received();
    feeding.applied();
    EXPECT_TRUE(feeds.heard(repo));
  }
  EXPECT_FALSE(feeds.heard(repo));
  EXPECT_FALSE(feeds.heard(Repository{"w", "other", "b"}));
}

TEST(Deferral, DeferAcknowledgmentsIsStoredAndKept) {
  Drive d;
  EXPECT_FALSE(d.store->defers_acknowledgments());
  ASSERT_TRUE(d.store->defer_acknowledgments());
  EXPECT_TRUE(d.store->defers_acknowledgments());
  EXPECT_EQ(d.state("SELECT deferred FROM mount;"), "1\n");
  d.reopen();
  EXPECT_TRUE(d.store->defers_acknowledgments());
  // The store's feeds read its clock.
  const Repository repo{"w", "r", "b"};
  auto feeding = d.store->feed(repo);
  feeding.received();
  feeding.applied();
  EXPECT_TRUE(d.store->heard(repo));
  d.clock.advance(std::chrono::seconds(16));
  EXPECT_FALSE(d.store->heard(repo));
  // Changes still record and publish.
  auto made = d.store->create(d.root, "f", Kind::file(), 0644);
  ASSERT_TRUE(made);
  EXPECT_EQ(d.find(d.root, "f"), *made);
}

}  // namespace
}  // namespace ksfs_mount::store
