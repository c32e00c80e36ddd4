// Idle capture, group sync and the engine's drop, on a fake clock shared by the runtime
// and a real store: generations are read back from state.db, working copies from disk.
#include "fs/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/async/test_support.h"
#include "fs/mount_test_support.h"

namespace ksfs_mount::fs {
namespace {

using testing::Mount;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

// Steps of 500 ms are a quarter of the two seconds, the period of the capture passes. Three steps
// make 1.5 s, too early; the fourth reaches 2 s and the file is due.
TEST(IdleCapture, AFileLeftOpenIsCapturedTwoSecondsAfterItsLastWrite) {
  Mount m(false);
  auto [ino, handle] = m.written("a.txt", "hello");
  for (int i = 0; i < 3; ++i) m.advance(500ms);
  EXPECT_EQ(m.generations(ino), 0);
  m.advance(500ms);
  EXPECT_TRUE(eventually([&] { return m.generations(ino) == 1; }));
  EXPECT_FALSE(*m.d.store->is_dirty(ino));
  EXPECT_EQ(m.d.state("SELECT length FROM generations WHERE ino = " + std::to_string(ino) + ";"), "5\n");
  EXPECT_TRUE(m.fs->close(handle));
}

// Five seconds pass in the loop, but the newest write is never more than 1 s old when the next one
// replaces its time. The four steps after the loop then add up to the full 2 s.
TEST(IdleCapture, AFileWrittenEverySecondWaitsUntilTheWritesStop) {
  Mount m(false);
  auto [ino, handle] = m.written("a.txt", "1");
  const std::vector<uint8_t> more{'2'};
  for (int i = 0; i < 5; ++i) {
    m.advance(500ms);
    m.advance(500ms);
    ASSERT_EQ(m.fs->write(more, handle, 0), 1u);
  }
  EXPECT_EQ(m.generations(ino), 0);
  for (int i = 0; i < 4; ++i) m.advance(500ms);
  EXPECT_TRUE(eventually([&] { return m.generations(ino) == 1; }));
  EXPECT_TRUE(m.fs->close(handle));
}

// The limit is inclusive: 67108864 bytes are captured while open, one byte more is not.
TEST(IdleCapture, AnOpenFileOverSixtyFourMebibytesIsLeftToItsClose) {
  struct Case {
    uint64_t size;
    int captured;
  };
  for (const Case c : {Case{kIdleCaptureMaxOpenBytes, 1}, Case{kIdleCaptureMaxOpenBytes + 1, 0}}) {
    Mount m(false);
    auto [ino, handle] = m.written("big", "x");
    ASSERT_TRUE(m.fs->truncate(ino, c.size));
    for (int i = 0; i < 4; ++i) m.advance(500ms);
    // When 0 is expected this holds at once and proves little, so the real sleep and second check
    // below give an unwanted capture time to show up.
    EXPECT_TRUE(eventually([&] { return m.generations(ino) == c.captured; })) << c.size;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m.generations(ino), c.captured) << c.size;
    EXPECT_TRUE(m.fs->close(handle));
    // Both cases end at one generation: closing the larger file makes its first, closing the other
    // adds none because nothing changed since its capture.
    EXPECT_EQ(m.generations(ino), 1) << c.size;
  }
}

// Six steps make 3 s, well past the idle time, so only the rule for empty open files can be
// holding the capture back.
TEST(IdleCapture, AnEmptyOpenFileWaitsAndIsCapturedOnceClosed) {
  Mount m(true);
  auto [ino, handle] = m.written("e.txt", "x");
  ASSERT_TRUE(m.fs->truncate(ino, 0));
  for (int i = 0; i < 6; ++i) m.advance(500ms);
  EXPECT_EQ(m.generations(ino), 0);
  EXPECT_TRUE(*m.d.store->is_dirty(ino));
  // A deferring store leaves the closed file to the next pass.
  ASSERT_TRUE(m.fs->close(handle));
  EXPECT_EQ(m.generations(ino), 0);
  // One step is enough, as the last change is already more than 2 s old and only the open handle
  // stood in the way.
  m.advance(500ms);
  EXPECT_TRUE(eventually([&] { return m.generations(ino) == 1; }));
  EXPECT_EQ(m.d.state("SELECT length FROM generations WHERE ino = " + std::to_string(ino) + ";"), "0\n");
}

// Both files are captured first, because a group sync drops only copies that nothing changed
// since. What then tells them apart is the open handle.
TEST(GroupSync, DropsTheWorkingCopiesOfClosedFilesAndKeepsOpenOnes) {
  Mount m(true);
  auto [closed, closed_handle] = m.written("closed.txt", "c");
  auto [open, open_handle] = m.written("open.txt", "o");
  ASSERT_TRUE(m.fs->close(closed_handle));
  for (int i = 0; i < 5; ++i) m.advance(500ms);
  ASSERT_TRUE(eventually([&] { return m.generations(closed) == 1 && m.generations(open) == 1; }));
  ASSERT_TRUE(m.d.store->acknowledge());
  // The window starts only once the task has taken the request, so a second step covers a wait
  // that began after the first.
  for (int i = 0; i < 2; ++i) m.advance(kGroupWindow);
  // Waiting for this drop first ensures the sync has run before the open file's copy is looked
  // for.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(m.d.store->work(closed)); }));
  EXPECT_TRUE(std::filesystem::exists(m.d.store->work(open)));
  EXPECT_TRUE(m.fs->close(open_handle));
}

TEST(IdleCapture, ADirtyCopyLeftByAKillIsCapturedWhenTheStoreOpensAgain) {
  Mount m(true);
  auto& d = m.d;
  // An engine without tasks, so that nothing but the test holds the store.
  m.serve(Options{}, {}, false);
  const uint64_t ino = m.written("k.txt", "kept").first;
  // The engine shares the store, so it must let go first; at a use count of 1 the reset below
  // really destroys the store.
  m.fs.reset();
  // Killed: the store goes without its clean close, the working copy stays dirty.
  ASSERT_TRUE(eventually([&] { return d.store.use_count() == 1; }));
  d.store.reset();
  d.open();
  const std::string row = "SELECT length FROM generations WHERE ino = " + std::to_string(ino) + ";";
  // No engine runs yet, so the capture was made by opening the store; 4 is the length of "kept".
  EXPECT_EQ(d.state(row), "4\n");
  auto fs = Fs::begin(d.store, Options{}, {}, false);
  auto pending = fs->pending();
  ASSERT_TRUE(pending);
  // The captured file must also show up as pending work: an entry with its inode and no intent.
  EXPECT_TRUE(std::any_of(pending->begin(), pending->end(),
                          [&](const Fs::Pending& p) { return !p.intent && p.inode == ino; }));
}

// The unreachable co_return makes this a coroutine, so the exception surfaces when the task is
// awaited and not at the call that creates it.
kest::async::Task<> failing(std::shared_ptr<kest::async::Notify>) {
  throw std::runtime_error("boom");
  co_return;
}

// Stderr is captured just before the engine is dropped, so the report has to come during the drop,
// and reaching the check shows that the exception did not escape it.
TEST(FsShutdown, AnIdleCaptureThatFailedIsReportedAndTheDropGoesOn) {
  Fs::Background background;
  background.idle_capture = failing;
  Mount m(false, background, 1);
  ::testing::internal::CaptureStderr();
  m.fs.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("idle capture panicked: boom"), std::string::npos) << err;
}

}  // namespace
}  // namespace ksfs_mount::fs
