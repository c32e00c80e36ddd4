// The rules task on a fake clock over a real store: the first turn reads every rule
// file, listing a binding root nobody listed yet, on a thread of the task's own (no
// thread of the blocking pool need be free); a failed read or listing is retried 10 s
// later, kept-set changes are saved together a second after the first, and a changed
// rule file is read again.
#include "fs/rules_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/async/task_set.h"
#include "base/async/test_support.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

namespace v1 = kest::ksfs::v1;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

const std::string kSpace = "%2Fwork@r@branch-b";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The runtime reads the drive's clock, so the task's timers and the store's instants agree.
struct SharedClockRuntime {
  std::unique_ptr<kest::async::Runtime> runtime;
  kest::async::FakeClock* clock = nullptr;
  SharedClockRuntime(kest::async::FakeClock& c, size_t pool) : clock(&c) {
    auto created = kest::async::Runtime::create(
        {.workers = 3, .blocking_threads = pool, .clock = std::shared_ptr<kest::async::Clock>(std::shared_ptr<void>(), &c)});
    EXPECT_TRUE(created);
    runtime = std::move(*created);
  }
  kest::async::Runtime& rt() { return *runtime; }
};

kest::async::Task<> pool_job(kest::async::Runtime& runtime, std::shared_ptr<std::promise<void>> done) {
  auto job = runtime.blocking([] {});
  (void)co_await std::move(job);
  done->set_value();
}

// Waits, as the service's listings and the reader's reads do, for a job of the blocking
// pool (5 s at most); false when it did not run.
bool through_pool(kest::async::Runtime& runtime) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  runtime.spawn(pool_job(runtime, done));
  return ran.wait_for(5s) == std::future_status::ready;
}

// How a test's task starts: its rule reads fail (`failing`); the binding's root is
// listed before the task starts (`listed`); its listings fail until the test says
// otherwise (`unlistable`); the blocking pool's threads (`pool`); listings and reads wait
// for a job of that pool (`pooled`).
struct Setup {
  bool failing = false;
  bool listed = true;
  bool unlistable = false;
  size_t pool = 2;
  bool pooled = false;
};

struct Task {
  store::testing::Drive d;
  SharedClockRuntime rt;
  std::shared_ptr<Fs> fs;
  std::string admission = "adm-1";
  uint64_t seq = 6;
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fails = std::make_shared<std::atomic<bool>>(false);
  // Listings of the service asked for, and whether they fail.
  std::atomic<int> listings{0};
  std::atomic<bool> listing_fails{false};
  std::optional<kest::async::TaskSet> tasks;

  bool pooled = false;

  explicit Task(Setup setup = {}) : rt(d.clock, setup.pool), pooled(setup.pooled) {
    *fails = setup.failing;
    listing_fails = setup.unlistable;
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
    auto made = Fs::serving(d.store, Options{}, [this](uint64_t dir) { return list(dir); }, std::move(*plan));
    EXPECT_TRUE(made);
    fs = *made;
    fs->set_rule_reader([this, reads = reads, fails = fails](uint64_t, uint64_t) -> Answer<std::string> {
      ++*reads;
      if (*fails || (pooled && !through_pool(rt.rt()))) return refuse(Errno::Io);
      return std::string("build/\n");
    });
    if (setup.listed) EXPECT_TRUE(fs->listing(root(), false));
    tasks.emplace(rt.rt().make_strand());
    tasks->spawn(rules_task(fs));
  }
  // The task ends before the store's clock goes with the drive.
  ~Task() {
    auto stopping = tasks->stop_and_wait();
    (void)rt.rt().block_on(std::move(stopping));
  }

  // Lets the task's timers run out until it waits for nothing but changes.
  void quiet() {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(10ms);
      const Spaces s = fs->spaces();
      if (rt.clock->sleepers() == 0 && s.stale.empty() && !s.unsaved_since && s.seen.contains(kSpace)) return;
      if (rt.clock->sleepers() > 0) rt.clock->advance(1s);
    }
    FAIL() << "the rules task did not settle";
  }

  uint64_t root() const { return *fs->mounted()->roots[0]; }
  Answer<> list(uint64_t dir) {
    ++listings;
    if (listing_fails || (pooled && !through_pool(rt.rt()))) return refuse(Errno::Io);
    v1::Entry e;
    e.set_node_id("n-rules");
    e.set_parent_node_id("root");
    e.set_name(".kestignore");
    e.set_kind(v1::NODE_KIND_FILE);
    e.set_mode(0644);
    e.mutable_selection()->set_admission_id(admission);
    e.mutable_selection()->set_content_id("c-" + admission);
    const std::vector<v1::Entry> entries{e};
    auto filled = d.store->fill(dir, "rev1", seq, entries, true);
    if (!filled) return refuse(Errno::from(filled.error()));
    return {};
  }
  void advance(std::chrono::nanoseconds by) {
    ASSERT_TRUE(rt.clock->wait_for_sleepers(1, 5s));
    rt.clock->advance(by);
  }
  // Lets shorter waits run out until the task sleeps for its failed-turn retry.
  void until_retry() {
    for (int i = 0; i < 500; ++i) {
      const auto due = rt.clock->deadlines();
      const auto retry = rt.clock->now() + kRulesRetry;
      if (std::find(due.begin(), due.end(), retry) != due.end()) return;
      if (!due.empty() && due.front() < retry) rt.clock->advance(due.front() - rt.clock->now());
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the rules task never waited for its retry";
  }
};

TEST(RulesTask, TheFirstTurnReadsEveryRuleFile) {
  Task t;
  t.quiet();
  EXPECT_EQ(t.fs->rule_reads(), 1u);
  EXPECT_EQ(t.fs->spaces().applied.at(kSpace).rules, std::vector<std::string>{"build/"});
}

TEST(RulesTask, AFailedReadIsTriedAgainTenSecondsLater) {
  Task t({.failing = true});
  ASSERT_NO_FATAL_FAILURE(t.until_retry());
  EXPECT_TRUE(t.fs->spaces().stale.contains(kSpace));
  const int before = *t.reads;
  EXPECT_GE(before, 1);
  t.advance(9s);
  EXPECT_EQ(*t.reads, before);
  *t.fails = false;
  t.advance(1s);
  ASSERT_TRUE(eventually([&] { return t.fs->rule_reads() == 1; }));
  EXPECT_FALSE(t.fs->spaces().stale.contains(kSpace));
}

TEST(RulesTask, ARootNotListedYetIsListedByTheTaskAndAFailedListingTenSecondsLater) {
  Task t({.listed = false});
  t.quiet();
  EXPECT_EQ(t.listings, 1);
  EXPECT_EQ(t.fs->rule_reads(), 1u);
  EXPECT_EQ(t.fs->spaces().applied.at(kSpace).rules, std::vector<std::string>{"build/"});
  EXPECT_TRUE(t.fs->spaces().waiting.empty());

  // The service does not answer at first: the space stays stale and its listing is asked
  // for again with the next failed-turn retry.
  Task u({.listed = false, .unlistable = true});
  ASSERT_NO_FATAL_FAILURE(u.until_retry());
  EXPECT_TRUE(u.fs->spaces().stale.contains(kSpace));
  const int before = u.listings;
  EXPECT_GE(before, 1);
  u.advance(9s);
  EXPECT_EQ(u.listings, before);
  u.listing_fails = false;
  u.advance(1s);
  ASSERT_TRUE(eventually([&] { return u.fs->rule_reads() == 1; }));
  u.quiet();
  EXPECT_EQ(u.fs->spaces().applied.at(kSpace).rules, std::vector<std::string>{"build/"});
  EXPECT_EQ(u.listings, before + 1);
}

TEST(RulesTask, ATurnNeedsNoFreeThreadOfTheBlockingPool) {
  // One thread in the pool: a turn that held it would wait in vain for its listing's and
  // its read's jobs there.
  Task t({.listed = false, .pool = 1, .pooled = true});
  t.quiet();
  EXPECT_EQ(t.fs->rule_reads(), 1u);
  EXPECT_EQ(t.fs->spaces().applied.at(kSpace).rules, std::vector<std::string>{"build/"});
}

TEST(RulesTask, KeptSetChangesAreSavedTogetherASecondAfterTheFirst) {
  Task t;
  t.quiet();
  const auto saved = t.d.folders.state / "kestignore.json";
  ASSERT_EQ(slurp(saved), R"({"%2Fwork@r@branch-b":{"kept":[],"rules":["build/"]}})");
  t.fs->change_kept(kSpace, {}, layout::Path{"a"});
  t.fs->change_kept(kSpace, {}, layout::Path{"b"});
  EXPECT_EQ(slurp(saved).find("[\"a\"]"), std::string::npos);
  t.advance(1s);
  ASSERT_TRUE(eventually([&] { return !t.fs->spaces().unsaved_since; }));
  EXPECT_EQ(slurp(saved), R"({"%2Fwork@r@branch-b":{"kept":[["a"],["b"]],"rules":["build/"]}})");
  // Turns without a changed rule file read nothing.
  EXPECT_EQ(t.fs->rule_reads(), 1u);
}

TEST(RulesTask, AChangedRuleFileIsReadAgain) {
  Task t;
  t.quiet();
  EXPECT_EQ(t.fs->rule_reads(), 1u);
  EXPECT_EQ(t.fs->spaces().seen.at(kSpace)->content, std::optional<std::string>("adm-1"));
  t.admission = "adm-2";
  t.seq = 7;
  ASSERT_TRUE(t.list(t.root()));
  // The engine reports the rule file changed at the binding's root.
  t.d.store->invalidate({store::Invalidation::entry(t.root(), ".kestignore")});
  // Read, then applied: the version seen is the new one.
  ASSERT_TRUE(eventually([&] {
    const Spaces s = t.fs->spaces();
    return s.seen.contains(kSpace) && s.seen.at(kSpace)->content == std::optional<std::string>("adm-2");
  }));
  t.quiet();
  EXPECT_EQ(t.fs->rule_reads(), 2u);

  // Another client's edit reaches the store as a change of the file's inode only.
  const Spaces known = t.fs->spaces();
  ASSERT_EQ(known.files.size(), 1u);
  t.admission = "adm-3";
  t.seq = 8;
  ASSERT_TRUE(t.list(t.root()));
  t.d.store->invalidate({store::Invalidation::inode(known.files.begin()->first, true)});
  ASSERT_TRUE(eventually([&] {
    const Spaces s = t.fs->spaces();
    return s.seen.contains(kSpace) && s.seen.at(kSpace)->content == std::optional<std::string>("adm-3");
  }));
  t.quiet();
  EXPECT_EQ(t.fs->rule_reads(), 3u);
}

}  // namespace
}  // namespace ksfs_mount::fs
