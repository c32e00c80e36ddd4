/*
 * Drives NodeWork the way a connection does: heartbeat() yields a report, accepted() takes the
 * reply and may hand back a command, start() runs it, and finished() collects its result for a
 * later report. The order matters, since a reply that no heartbeat waits for is an error. Fixture
 * puts the table on a fake runtime with a clock the test can move. The routines either end at once
 * or wait for a gate, so a test chooses when a result can appear.
 */
#include "node_work/node_work.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "base/async/test_support.h"

namespace {

using namespace std::chrono_literals;
using kest::async::Notify;
using kest::async::testing::eventually;
using kest::async::testing::FakeRuntime;
using ksd::node_work::NodeWork;
namespace v1 = kest::compute::v1;

// The tree is named in the file operation and working_tree_id stays unset, so tree_key() takes its
// second choice: the slot is keyed by `tree`, not by `id`.
v1::WorkingTreeCommand command(const std::string& id, const std::string& tree) {
  v1::WorkingTreeCommand c;
  c.set_id(id);
  // An epoch other than the protobuf default 0 lets a test see that the report took it from the
  // command.
  c.set_attempt_epoch(2);
  c.mutable_file_operation()->set_working_tree_id(tree);
  c.mutable_file_operation()->set_read_file("a");
  return c;
}

// With `accepted` empty the reply settles the heartbeat but releases no slot. Generation 1 matches
// the one these tests pass to heartbeat().
v1::NodeHeartbeatAccepted reply(const std::string& accepted = "", std::optional<v1::WorkingTreeCommand> next = {}) {
  v1::NodeHeartbeatAccepted r;
  r.set_connection_generation(1);
  r.set_accepted_operation_id(accepted);
  if (next) *r.mutable_command() = *next;
  return r;
}

// A routine that ends with status "done" once released.
ksd::node_work::Routine gated(std::shared_ptr<Notify> gate, std::string id) {
  (void)co_await gate->notified();
  v1::WorkingTreeResult result;
  result.set_id(id);
  result.set_status("done");
  co_return result;
}

// Nothing is awaited here, yet the result still arrives through finished() and not from start().
ksd::node_work::Routine at_once(std::string id) {
  v1::WorkingTreeResult result;
  result.set_id(id);
  result.set_status("done");
  co_return result;
}

// Members are destroyed in reverse order, so `work` goes first, while the runtime and the counter
// that its callback uses still exist. The callback captures `this`, so a Fixture must stay where
// it was built.
struct Fixture {
  FakeRuntime fake;
  std::atomic<int> ended{0};
  std::unique_ptr<NodeWork> work;
  explicit Fixture(bool lanes) {
    work = std::make_unique<NodeWork>(lanes, fake.rt().make_strand(), [this] { ended.fetch_add(1); });
  }
  // Runs `fn` on the runtime (so the fake clock is the current one).
  template <class F>
  auto on(F fn) {
    // `fn` is a parameter and not a capture because a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object.
    auto task = [](F fn) -> kest::async::Task<kest::Result<decltype(fn())>> { co_return fn(); };
    // The `*` takes off the Result that the task adds, so an error that `fn` itself returns still
    // reaches the caller.
    return *fake.rt().block_on(task(std::move(fn)));
  }
  // Polls finished() until something completed.
  ksd::compute::CallResult<NodeWork::Poll> collect() {
    ksd::compute::CallResult<NodeWork::Poll> got = NodeWork::Poll::pending;
    eventually([&] {
      got = on([&] { return work->finished(); });
      // An error ends the wait too, so the caller sees it instead of polling on.
      return !got || *got == NodeWork::Poll::completed;
    }, 5s);
    return got;
  }
};

TEST(NodeWork, AnEmptyReportIsSentOnceUntilItsReplyAndCarriesIdleAfterATick) {
  Fixture f(true);
  auto first = f.work->heartbeat(1, false);
  // report_due_ starts out true, so the first heartbeat needs no tick.
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->idle());
  EXPECT_TRUE(first->command_id().empty());
  EXPECT_FALSE(f.work->heartbeat(1, false).has_value());
  ASSERT_TRUE(f.work->accepted(reply()).has_value());
  EXPECT_FALSE(f.work->heartbeat(1, false).has_value());  // nothing due
  // With no slot held, a tick makes an empty report due and marks it idle.
  f.work->tick();
  auto idle = f.work->heartbeat(1, false);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->idle());
  ASSERT_TRUE(f.work->accepted(reply()).has_value());
  // A reply nobody waits for ends the connection.
  auto unexpected = f.work->accepted(reply());
  ASSERT_FALSE(unexpected.has_value());
  EXPECT_EQ(unexpected.error().code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(unexpected.error().message, "unexpected work response");
  // While draining no empty report goes out.
  f.work->tick();
  EXPECT_FALSE(f.work->heartbeat(1, true).has_value());
}

TEST(NodeWork, FinishedSlotsAreReportedInKeyOrderUntilTheirReplies) {
  Fixture f(true);
  (void)f.work->heartbeat(1, false);
  auto got = f.work->accepted(reply("", command("id-b", "tree-b")));
  ASSERT_TRUE(got.has_value() && got->has_value());
  f.work->start(**got, at_once("id-b"), std::make_shared<ksd::shell::Stop>());
  EXPECT_EQ(f.collect().value(), NodeWork::Poll::completed);
  auto beat = f.work->heartbeat(1, false);
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->command_id(), "id-b");
  // This reply brings a command and names no finished one, so id-b keeps its slot while id-a is
  // added.
  got = f.work->accepted(reply("", command("id-a", "tree-a")));
  ASSERT_TRUE(got.has_value() && got->has_value());
  f.work->start(**got, at_once("id-a"), std::make_shared<ksd::shell::Stop>());
  EXPECT_EQ(f.collect().value(), NodeWork::Poll::completed);
  // Both finished: the lower key first, again until the gateway names it.
  beat = f.work->heartbeat(1, true);
  // The heartbeat above was asked for while draining: that holds back empty reports, but a
  // finished result still goes out.
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->command_id(), "id-a");
  EXPECT_EQ(beat->result().status(), "done");
  EXPECT_EQ(beat->attempt_epoch(), 2);
  ASSERT_TRUE(f.work->accepted(reply("id-a")).has_value());
  // The reply to id-b's first report did not name it, so it is reported a second time.
  beat = f.work->heartbeat(1, false);
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->command_id(), "id-b");
  ASSERT_TRUE(f.work->accepted(reply("id-b")).has_value());
  EXPECT_TRUE(f.work->empty());
  // The same command again while it is held is refused.
  (void)f.work->heartbeat(1, false);
  got = f.work->accepted(reply("", command("id-c", "tree-c")));
  f.work->start(**got, gated(std::make_shared<Notify>(), "id-c"), std::make_shared<ksd::shell::Stop>());
  f.work->wake();
  (void)f.work->heartbeat(1, false);
  auto again = f.work->accepted(reply("", command("id-c", "tree-c")));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "overlapping computer operations");
}

TEST(NodeWork, AStoppedRoutineInBlockingWorkHasThirtySeconds) {
  Fixture f(true);
  (void)f.work->heartbeat(1, false);
  auto got = f.work->accepted(reply("", command("id-a", "tree-a")));
  auto gate = std::make_shared<Notify>();
  auto stop = std::make_shared<ksd::shell::Stop>();
  // Marking the stop as blocking is what keeps the routine on the leaving list after it is
  // stopped.
  stop->blocking();
  f.work->start(**got, gated(gate, "id-a"), stop);
  f.work->wake();
  auto beat = f.work->heartbeat(1, false);
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->command_id(), "id-a");
  // A command that is still running is reported by its id alone.
  EXPECT_FALSE(beat->has_result());
  // The gateway ends it: it leaves, but stays for its limit.
  ASSERT_TRUE(f.on([&] { return f.work->accepted(reply("id-a")); }).has_value());
  // The accept above went through on() because it sets the leaving limit, which must come from the
  // same fake clock that is advanced below.
  EXPECT_TRUE(stop->stopped());
  EXPECT_FALSE(f.work->empty());
  EXPECT_EQ(f.work->keys(), std::vector<std::string>{"tree-a"});
  EXPECT_EQ(f.on([&] { return f.work->finished(); }).value(), NodeWork::Poll::pending);
  // The gate is never opened, and 31 s is just past kLeaveLimit of 30 s.
  f.fake.clock->advance(31s);
  auto overran = f.on([&] { return f.work->finished(); });
  ASSERT_FALSE(overran.has_value());
  EXPECT_EQ(overran.error().message, "a stopped computer operation did not end");

  // One that ends in time is dropped quietly, and a new command for its tree waits for it.
  Fixture g(true);
  (void)g.work->heartbeat(1, false);
  got = g.work->accepted(reply("", command("id-a", "tree-a")));
  auto gate2 = std::make_shared<Notify>();
  auto stop2 = std::make_shared<ksd::shell::Stop>();
  stop2->blocking();
  g.work->start(**got, gated(gate2, "id-a"), stop2);
  (void)g.work->heartbeat(1, false);
  // A different id on a held tree displaces the running command, whereas the same id again is
  // refused as overlapping.
  got = g.work->accepted(reply("", command("id-b", "tree-a")));
  ASSERT_TRUE(got.has_value() && got->has_value());
  g.on([&] {
    g.work->start(**got, at_once("id-b"), std::make_shared<ksd::shell::Stop>());
    return 0;
  });
  EXPECT_EQ(g.on([&] { return g.work->finished(); }).value(), NodeWork::Poll::pending);
  EXPECT_EQ(g.ended.load(), 0);  // the new routine has not run
  // id-a can now end. Its result is dropped, so collect() polls on until id-b, launched after it,
  // completes.
  gate2->notify_one();
  EXPECT_EQ(g.collect().value(), NodeWork::Poll::completed);
  auto beat2 = g.work->heartbeat(1, false);
  ASSERT_TRUE(beat2.has_value());
  EXPECT_EQ(beat2->command_id(), "id-b");
  EXPECT_EQ(beat2->result().status(), "done");
}

TEST(NodeWork, WithoutLeaseLanesOneCommandAtATime) {
  Fixture f(false);
  (void)f.work->heartbeat(1, false);
  auto got = f.work->accepted(reply("", command("id-a", "tree-a")));
  ASSERT_TRUE(got.has_value() && got->has_value());
  f.work->start(**got, gated(std::make_shared<Notify>(), "id-a"), std::make_shared<ksd::shell::Stop>());
  EXPECT_FALSE(f.work->heartbeat(1, false).has_value());  // start made nothing due
  f.work->tick();
  EXPECT_FALSE(f.work->heartbeat(1, false).has_value());  // a tick with a slot neither
  f.work->touch();
  auto beat = f.work->heartbeat(1, false);
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->command_id(), "id-a");
  auto second = f.work->accepted(reply("", command("id-b", "tree-b")));
  // The two commands have different trees, so the refusal comes from the lack of lanes. With
  // lanes, id-a and id-b were held side by side on tree-a and tree-b.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "overlapping computer operations");
}

TEST(NodeWork, TreeKeys) {
  v1::WorkingTreeCommand c;
  c.set_id("cmd");
  EXPECT_EQ(ksd::node_work::tree_key(c), "cmd");
  c.set_release("released-tree");
  EXPECT_EQ(ksd::node_work::tree_key(c), "released-tree");
  // Setting prepare displaces the release action, and prepare names no tree, so the key falls back
  // to the id.
  c.mutable_prepare();
  EXPECT_EQ(ksd::node_work::tree_key(c), "cmd");
  // The id is set here too, but a drain command does not fall back to it.
  c.mutable_drain();
  EXPECT_EQ(ksd::node_work::tree_key(c), "");
  // working_tree_id is looked at first, so it wins whatever the action is.
  c.set_working_tree_id("lease-tree");
  EXPECT_EQ(ksd::node_work::tree_key(c), "lease-tree");
}

}  // namespace
