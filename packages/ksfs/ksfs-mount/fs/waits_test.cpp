// The sync, capture and publish waits over a real store on a fake clock: the test stands
// in for the write-back, settling or refusing the pending work and raising the progress
// counter.
#include <gtest/gtest.h>

#include <future>

#include "base/async/test_support.h"
#include "fs/mount_test_support.h"

namespace ksfs_mount::fs {
namespace {

using testing::Mount;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

Options durable() {
  Options o;
  o.durable_sync = true;
  return o;
}

// A mount (durable sync on or off) with one closed file captured by its close.
struct Synced : Mount {
  uint64_t ino = 0;
  // With durable sync, changes wait for the service: the file is made before it is on.
  explicit Synced(bool strict) : Mount(false) {
    auto [i, handle] = written("a.txt", "abc");
    ino = i;
    EXPECT_TRUE(fs->close(handle));
    EXPECT_EQ(generations(ino), 1);
    if (strict) serve(durable());
  }
  uint64_t generation() const {
    return std::stoull(d.state("SELECT generation FROM generations WHERE ino = " + std::to_string(ino) + ";"));
  }
  uint64_t capture_seq() {
    auto all = fs->pending();
    EXPECT_TRUE(all);
    for (const auto& p : *all)
      if (!p.intent && p.inode == ino) return p.seq;
    ADD_FAILURE() << "no pending capture";
    return 0;
  }
  // The service accepted every namespace change.
  void settle_changes() {
    auto intents = d.store->intents();
    ASSERT_TRUE(intents);
    for (const auto& intent : *intents) ASSERT_TRUE(d.store->settle_intent(intent, "n-" + std::to_string(intent.ino), false, 7));
  }
  void progressed() { fs->progress().set(fs->progress().get() + 1); }
  // Runs `call` on its own thread and waits until it sleeps on the clock.
  std::future<Answer<>> waiting(std::function<Answer<>()> call) {
    auto f = std::async(std::launch::async, std::move(call));
    EXPECT_TRUE(d.clock.wait_for_sleepers(sleepers + 1, 5s));
    return f;
  }
};

TEST(Waits, PendingHoldsTheCreateAndTheCaptureButNoRefusedCapture) {
  Synced s(false);
  auto all = s.fs->pending();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].intent);
  EXPECT_FALSE((*all)[1].intent);
  EXPECT_EQ((*all)[1].inode, std::optional<uint64_t>(s.ino));
  EXPECT_EQ(*s.fs->newest_seq(std::nullopt), std::max((*all)[0].seq, (*all)[1].seq));
  EXPECT_EQ(*s.fs->oldest_pending({Fs::Picks::Changes}), std::optional<uint64_t>((*all)[0].seq));
  ASSERT_TRUE(s.d.store->refuse(s.ino, s.generation(), "refused"));
  all = s.fs->pending();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST(Waits, AVolumeSyncFailsOnceAfterARefusedSave) {
  Synced s(false);
  EXPECT_TRUE(s.fs->syncfs(5s));
  ASSERT_TRUE(s.d.store->refuse(s.ino, s.generation(), "refused"));
  EXPECT_EQ(s.fs->syncfs(5s).error(), Errno::Io);
  EXPECT_TRUE(s.fs->syncfs(5s));
}

TEST(Waits, AFileSyncCapturesAndFailsOnceAfterItsRefusal) {
  Synced s(false);
  auto handle = s.fs->open(s.ino);
  ASSERT_TRUE(handle);
  const std::vector<uint8_t> more{'d'};
  ASSERT_EQ(s.fs->write(more, *handle, 3), 1u);
  EXPECT_TRUE(s.fs->fsync(*handle, 5s));
  EXPECT_EQ(s.generations(s.ino), 2);
  EXPECT_FALSE(*s.d.store->is_dirty(s.ino));
  ASSERT_TRUE(s.d.store->refuse(s.ino, 2, "refused"));
  EXPECT_EQ(s.fs->fsync(*handle, 5s).error(), Errno::Io);
  EXPECT_TRUE(s.fs->fsync(*handle, 5s));
  EXPECT_TRUE(s.fs->close(*handle));
}

TEST(Waits, TheProbeReportsUncapturedWritesAndCapturesNothing) {
  Synced s(false);
  auto handle = s.fs->open(s.ino);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(s.fs->captured_at(s.ino, ChangeMode::Now));
  const std::vector<uint8_t> more{'d'};
  ASSERT_EQ(s.fs->write(more, *handle, 3), 1u);
  EXPECT_TRUE(s.fs->writing(s.ino));
  EXPECT_EQ(s.fs->captured_at(s.ino, ChangeMode::Now).error(), Errno::InProgress);
  EXPECT_EQ(s.generations(s.ino), 1);
  EXPECT_TRUE(s.fs->captured_at(s.ino, ChangeMode::Wait));
  EXPECT_EQ(s.generations(s.ino), 2);
  EXPECT_TRUE(s.fs->close(*handle));
}

TEST(Waits, WithoutDurableSyncAcknowledgingOnlyWakesTheWriteBack) {
  Synced s(false);
  EXPECT_TRUE(s.fs->acknowledge(true));
}

TEST(Waits, AcknowledgingWaitsForTheNamespaceChangesOrSixtySeconds) {
  {
    Synced s(true);
    auto ack = s.waiting([&] { return s.fs->acknowledge(true); });
    s.settle_changes();
    s.progressed();
    // The capture is still pending: acknowledgment waits only for namespace changes.
    EXPECT_TRUE(ack.get());
  }
  {
    Synced s(true);
    auto ack = s.waiting([&] { return s.fs->acknowledge(true); });
    s.d.clock.advance(59s);
    EXPECT_EQ(ack.wait_for(50ms), std::future_status::timeout);
    s.d.clock.advance(1s);
    EXPECT_EQ(ack.get().error(), Errno::Io);
  }
}

TEST(Waits, ADurableVolumeSyncReportsARefusalThatEndsItsWaitOnce) {
  Synced s(true);
  s.settle_changes();
  auto sync = s.waiting([&] { return s.fs->syncfs(5s); });
  ASSERT_TRUE(s.d.store->refuse(s.ino, s.generation(), "refused"));
  s.progressed();
  EXPECT_EQ(sync.get().error(), Errno::Io);
  EXPECT_TRUE(s.fs->syncfs(5s));
}

TEST(Waits, ADurableVolumeSyncRunsOutOfTimeAfterFiveSeconds) {
  Synced s(true);
  auto sync = s.waiting([&] { return s.fs->syncfs(5s); });
  s.d.clock.advance(5s);
  EXPECT_EQ(sync.get().error(), Errno::TimedOut);
}

TEST(Waits, OnlyAQuotaHoldMadeDuringTheWaitFailsIt) {
  {
    Synced s(true);
    s.settle_changes();
    auto sync = s.waiting([&] { return s.fs->syncfs(5s); });
    ASSERT_TRUE(s.d.store->hold_for_quota("QUOTA_EXHAUSTED: full", s.capture_seq()));
    s.progressed();
    EXPECT_EQ(sync.get().error(), Errno::Quota);
  }
  {
    Synced s(true);
    s.settle_changes();
    ASSERT_TRUE(s.d.store->hold_for_quota("QUOTA_EXHAUSTED: full", s.capture_seq()));
    auto sync = s.waiting([&] { return s.fs->syncfs(5s); });
    s.progressed();
    ASSERT_TRUE(s.d.clock.wait_for_sleepers(s.sleepers + 1, 5s));
    s.d.clock.advance(5s);
    EXPECT_EQ(sync.get().error(), Errno::TimedOut);
  }
}

TEST(Waits, ARemoteSyncLeavesWhatPublicationLeftToTheRestoreWait) {
  {
    // Published after 25 s: the rest of the 30 s suffices; the refusal is reported once.
    Synced s(false);
    s.settle_changes();
    auto sync = s.waiting([&] { return s.fs->sync_remote(30s); });
    s.d.clock.advance(25s);
    ASSERT_TRUE(s.d.store->refuse(s.ino, s.generation(), "refused"));
    s.progressed();
    EXPECT_EQ(sync.get().error(), Errno::Io);
    EXPECT_TRUE(s.fs->sync_remote(30s));
  }
  {
    // Still unpublished at 30 s: out of time before the restore wait.
    Synced s(false);
    s.settle_changes();
    auto sync = s.waiting([&] { return s.fs->sync_remote(30s); });
    s.d.clock.advance(30s);
    EXPECT_EQ(sync.get().error(), Errno::TimedOut);
  }
}

}  // namespace
}  // namespace ksfs_mount::fs
