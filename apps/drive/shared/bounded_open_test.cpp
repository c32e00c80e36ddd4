#include "bounded_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

namespace {

using namespace std::chrono_literals;
using kest_drive::BoundedOpen;

TEST(BoundedOpen, OpensAndTellsTheOpensErrno) {
  auto dir = *kest::files::TemporaryDirectory::create("bounded-open-");
  BoundedOpen open;
  auto root = open(dir.path().string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 2s);
  ASSERT_TRUE(root) << root.error().chain();
  ASSERT_TRUE(*root);
  EXPECT_TRUE((*root)->valid());
  auto missing = open((dir.path() / "missing").string(), O_RDONLY | O_CLOEXEC, 2s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

// A FIFO's reading open waits for a writer: an open that the limit outlasts.
TEST(BoundedOpen, AnOpenOverTheLimitIsHeldAloneAndItsLateDescriptorClosed) {
  auto dir = *kest::files::TemporaryDirectory::create("bounded-open-");
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  BoundedOpen open;
  auto late = open(fifo, O_RDONLY | O_CLOEXEC, 100ms);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_TRUE(open.held(fifo));
  // A second caller is told at once, however long its limit.
  const auto before = std::chrono::steady_clock::now();
  auto again = open(fifo, O_RDONLY | O_CLOEXEC, 60s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);

  std::atomic<bool> woken{false};
  ASSERT_TRUE(open.on_return(fifo, [&] { woken = true; }));
  // A writer lets the open return; the abandoned descriptor is closed, so the writer
  // sees no reader left (EPIPE) once it has gone.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (int i = 0; i < 500 && !woken; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(woken);
  EXPECT_FALSE(open.held(fifo));
  EXPECT_FALSE(open.on_return(fifo, [] {}));
  ::signal(SIGPIPE, SIG_IGN);
  bool broken = false;
  for (int i = 0; i < 500 && !broken; ++i) {
    broken = ::write(writer, "x", 1) < 0 && errno == EPIPE;
    if (!broken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(broken);
  ::close(writer);
}

}  // namespace
