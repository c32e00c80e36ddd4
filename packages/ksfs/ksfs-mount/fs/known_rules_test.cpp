// The wait for a binding's rules on the drive's fake clock: changes that wait for rules
// the service cannot give end together 30 s after the first began, the space is then
// unknown, and rules read later keep its items made meanwhile synced.
#include "fs/known_rules.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/task_set.h"
#include "base/async/test_support.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

namespace v1 = kest::ksfs::v1;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

// The key the engine gives the binding set up in Wait, with the mount path "/Work" escaped and in
// lower case; the spaces are looked up by it.
const std::string kSpace = "%2Fwork@r@branch-b";

// An engine over a test drive, with a runtime on the drive's fake clock, so that time moves only
// when a test advances it. Members go in reverse order, so the drive, whose clock the runtime
// uses, goes last.
struct Wait {
  store::testing::Drive d;
  std::unique_ptr<kest::async::Runtime> runtime;
  std::shared_ptr<Fs> fs;
  // False makes each listing fail, so the rules can't be read until a test sets it.
  std::shared_ptr<std::atomic<bool>> answers = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::vector<kest::async::Clock::steady_time> ended;
  std::optional<kest::async::TaskSet> tasks;

  Wait() {
    // The shared pointer owns nothing: it points at the clock inside d, which must outlive the
    // runtime.
    auto created = kest::async::Runtime::create(
        {.workers = 2, .blocking_threads = 2, .clock = std::shared_ptr<kest::async::Clock>(std::shared_ptr<void>(), &d.clock)});
    EXPECT_TRUE(created);
    runtime = std::move(*created);
    EXPECT_TRUE(d.store->resync(store::Repository{"w", "r", "b"}, "rev1", 5, false));
    v1::ResolvedLayout layout;
    auto* b = layout.add_bindings();
    b->mutable_binding()->set_mount_path("/Work");
    b->mutable_binding()->set_repo_id("r");
    b->mutable_binding()->set_branch_id("b");
    b->mutable_repository()->mutable_ref()->set_workspace_id("w");
    b->mutable_repository()->mutable_ref()->set_repo_id("r");
    b->set_root_node_id("root");
    b->set_effective_access(v1::BINDING_ACCESS_READ_WRITE);
    auto plan = Plan::make(layout, {});
    EXPECT_TRUE(plan);
    // The lister keeps this, so the fixture must stay where it was built.
    auto made = Fs::serving(d.store, Options{}, [this](uint64_t dir) { return list(dir); }, std::move(*plan));
    EXPECT_TRUE(made);
    fs = *made;
    tasks.emplace(runtime->make_strand());
  }
  ~Wait() {
    // The tasks use the engine, the mutex and ended, so they have to finish before the members are
    // destroyed.
    auto stopping = tasks->stop_and_wait();
    (void)runtime->block_on(std::move(stopping));
  }

  uint64_t root() const { return *fs->mounted()->roots[0]; }
  // The service lists the root with two folders, or fails.
  Answer<> list(uint64_t dir) {
    if (!*answers) return refuse(Errno::Io);
    auto folder = [](const std::string& node, const std::string& name) {
      v1::Entry e;
      e.set_node_id(node);
      e.set_parent_node_id("root");
      e.set_name(name);
      e.set_kind(v1::NODE_KIND_DIRECTORY);
      e.set_mode(0755);
      return e;
    };
    const std::vector<v1::Entry> entries{folder("n-nm", "node_modules"), folder("n-src", "src")};
    auto filled = d.store->fill(dir, "rev1", 6, entries, true);
    if (!filled) return refuse(Errno::from(filled.error()));
    return {};
  }
  // Stands for one change: a wait that runs out must succeed too, and its end is noted in fake
  // time.
  kest::async::Task<> change(uint64_t ino) {
    auto waiting = known_rules(fs, ino);
    auto waited = co_await std::move(waiting);
    EXPECT_TRUE(waited);
    std::lock_guard lock(mutex);
    ended.push_back(d.clock.now());
  }
  size_t done() {
    std::lock_guard lock(mutex);
    return ended.size();
  }
};

TEST(KnownRules, ChangesWaitingForUnreadableRulesEndTogetherAtOneDeadline) {
  Wait w;
  const auto start = w.d.clock.now();
  w.tasks->spawn(w.change(w.root()));
  // The clock may move only once the change sleeps; advanced earlier, the change could set its
  // deadline from the later time.
  ASSERT_TRUE(w.d.clock.wait_for_sleepers(1, 5s));
  w.d.clock.advance(10s);
  w.tasks->spawn(w.change(w.root()));
  ASSERT_TRUE(w.d.clock.wait_for_sleepers(2, 5s));
  // This makes 29 s since the first change, one short of the deadline.
  w.d.clock.advance(19s);
  EXPECT_EQ(w.done(), 0u);
  w.d.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return w.done() == 2; }));
  EXPECT_EQ(w.ended[0] - start, 30s);
  // The second change began at 10 s and so waited only 20 s: it shares the first one's deadline.
  EXPECT_EQ(w.ended[1] - start, 30s);

  Spaces s = w.fs->spaces();
  EXPECT_TRUE(s.unknown.contains(kSpace));
  EXPECT_FALSE(s.pending.contains(kSpace));
  EXPECT_TRUE(s.stale.contains(kSpace));
  EXPECT_EQ(s.notes.at(kSpace), std::vector<std::string>{std::string(kUnknownRulesNote)});
  // Known or unknown, later changes do not wait.
  w.tasks->spawn(w.change(w.root()));
  // The clock stands still here, so a change that slept would never end.
  ASSERT_TRUE(eventually([&] { return w.done() == 3; }));
  EXPECT_EQ(w.ended[2] - start, 30s);

  // Made meanwhile: both folders sync. Once the rules are read, the one they would have
  // kept is listed; the other is dropped.
  *w.answers = true;
  ASSERT_TRUE(w.fs->listing(w.root(), false));
  w.fs->made_meanwhile(w.root(), "node_modules");
  w.fs->made_meanwhile(w.root(), "src");
  EXPECT_EQ(w.fs->spaces().made.at(kSpace).size(), 2u);
  ASSERT_TRUE(w.fs->rules_for(kSpace));
  s = w.fs->spaces();
  EXPECT_FALSE(s.unknown.contains(kSpace));
  EXPECT_EQ(s.made.at(kSpace), std::vector<layout::Path>{{"node_modules"}});
  EXPECT_TRUE(s.notes.at(kSpace).empty());
}

// With the answer there from the start, the first seek settles the space; as nothing advances the
// clock, a sleep until the deadline would fail the test.
TEST(KnownRules, RulesTheServiceGivesEndTheWaitAtOnce) {
  Wait w;
  *w.answers = true;
  w.tasks->spawn(w.change(w.root()));
  ASSERT_TRUE(eventually([&] { return w.done() == 1; }));
  EXPECT_EQ(w.ended[0], w.d.clock.now());
  EXPECT_FALSE(w.fs->spaces().pending.contains(kSpace));
  EXPECT_FALSE(w.fs->spaces().unknown.contains(kSpace));
}

}  // namespace
}  // namespace ksfs_mount::fs
