#include "shell/stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ksd::shell {
namespace {

// A pipe whose write end the handle holds; returns the read end.
kest::files::Fd held_pipe(Stop& stop, bool* accepted = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  bool ok = stop.hold(kest::files::Fd(fds[1]));
  if (accepted) *accepted = ok;
  return kest::files::Fd(fds[0]);
}

// True when the pipe's writer is gone (read sees end of file).
bool writer_closed(const kest::files::Fd& read_end) {
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  char c;
  return ::read(read_end.get(), &c, 1) == 0;
}

TEST(StopTest, StopClosesTheHeldDescriptorAndLaterOnes) {
  Stop stop;
  auto first = held_pipe(stop);
  auto second = held_pipe(stop);
  EXPECT_TRUE(writer_closed(first));  // replaced
  EXPECT_FALSE(writer_closed(second));
  EXPECT_FALSE(stop.stop());
  EXPECT_TRUE(stop.stopped());
  EXPECT_TRUE(writer_closed(second));
  bool accepted = true;
  auto late = held_pipe(stop, &accepted);
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(writer_closed(late));
}

TEST(StopTest, BlockingIsReportedAndReleaseCloses) {
  Stop stop;
  auto held = held_pipe(stop);
  stop.release();
  EXPECT_TRUE(writer_closed(held));
  stop.blocking();
  EXPECT_TRUE(stop.stop());
}

}  // namespace
}  // namespace ksd::shell
