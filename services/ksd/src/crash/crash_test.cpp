/*
 * Checks two parts of crash reporting at run time: taking an exception's stack and sending events
 * from a thread. The first test throws, rethrows and then resolves the captured frames. The second
 * fills the queue against a collector that never answers and times the shutdown.
 */
#include "crash/crash.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/files/temporary_directory.h"
#include "crash/symbols.h"
#include "fake_collector/fake_collector.h"

namespace ksd::crash {
namespace {

using namespace std::chrono_literals;

// Kept out of line so that it has a frame of its own to be found as frames[0].
[[gnu::noinline]] void throw_from_here() { throw std::runtime_error("x"); }

[[gnu::noinline]] void rethrow_elsewhere(std::exception_ptr e) { std::rethrow_exception(e); }

TEST(CrashCapture, TheStackIsTheThrowsNotTheCatchers) {
  record_throws();
  std::exception_ptr caught;
  try {
    throw_from_here();
  } catch (...) {
    caught = std::current_exception();
  }
  // Rethrown and caught again somewhere else: still the first throw's stack.
  try {
    rethrow_elsewhere(caught);
  } catch (...) {
    caught = std::current_exception();
  }
  const Capture capture = capture_of(caught);
  EXPECT_EQ(capture.thread, "main");
  const auto frames = symbolise(capture.frames);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].function.find("throw_from_here"), std::string::npos) << frames[0].function;
  EXPECT_TRUE(frames[0].file.ends_with("services/ksd/src/crash/crash_test.cpp")) << frames[0].file;
  // A stack taken at the rethrow would contain this function, so its absence from the frames shows
  // that the first throw's stack was kept.
  for (const auto& f : frames) EXPECT_EQ(f.function.find("rethrow_elsewhere"), std::string::npos);
  EXPECT_TRUE(is_cancellation(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled)))));
  EXPECT_FALSE(is_cancellation(caught));
}

TEST(CrashTransport, AFullQueueDropsAndASilentCollectorDoesNotHoldTheEnd) {
  auto dir = kest::files::TemporaryDirectory::create("kest-crash-queue-");
  auto collector = kest::testing::FakeCollector::start(dir->path(), /*silent=*/true);
  ASSERT_TRUE(collector);
  auto transport = std::make_unique<Bounded>(*parse_address((*collector)->address()), "development");
  const std::string body = event_body(capture_here(), "development");
  size_t queued = 0;
  for (int i = 0; i < 40; ++i) queued += transport->enqueue(body) ? 1 : 0;
  // 30 wait; the sender may already have taken one.
  EXPECT_GE(queued, kQueueLimit);
  EXPECT_LE(queued, kQueueLimit + 1);
  EXPECT_FALSE(transport->flush(100ms));
  const auto start = std::chrono::steady_clock::now();
  transport.reset();  // 2 s of flushing, then the unanswered request is abandoned
  // The bound lies between the 2 s flush limit and the 10 s request limit, so it fails if the
  // destructor waits for the request to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace ksd::crash
