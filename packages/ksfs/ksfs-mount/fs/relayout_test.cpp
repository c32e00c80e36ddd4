// The relayout loop on a fake clock: what starts a resolution and when, what a changed
// or an unchanged answer does to the served plan and the recorded layout.
#include "fs/relayout.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/task_set.h"
#include "base/async/test_support.h"
#include "fs/service.h"
#include "store/namespace/drive_test_support.h"

namespace ksfs_mount::fs {
namespace {

namespace v1 = kest::ksfs::v1;
using namespace std::chrono_literals;
using kest::async::testing::eventually;

v1::ResolvedLayout answered(v1::RepositoryRole role) {
  v1::Repository repository;
  repository.mutable_ref()->set_workspace_id("w");
  repository.mutable_ref()->set_repo_id("r");
  repository.set_state(v1::REPOSITORY_STATE_ACTIVE);
  repository.set_role(role);
  repository.set_default_branch_id("b");
  repository.set_root_node_id("root");
  v1::ResolvedLayout layout;
  *layout.add_bindings() = resolved_binding(layout::Chosen{"/Work", "w", "r", "", {}, true}, repository);
  return layout;
}

// The file service as the loop sees it: the answer it gives and when it was asked.
struct Service {
  std::mutex mutex;
  remote::Outcome<v1::ResolvedLayout> answer;
  std::vector<kest::async::Clock::steady_time> asked;
  kest::async::Clock* clock = nullptr;

  size_t calls() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  void set(remote::Outcome<v1::ResolvedLayout> next) {
    std::lock_guard lock(mutex);
    answer = std::move(next);
  }
};

kest::async::Task<remote::Outcome<v1::ResolvedLayout>> ask(std::shared_ptr<Service> service) {
  std::lock_guard lock(service->mutex);
  service->asked.push_back(service->clock->now());
  co_return service->answer;
}

struct Loop {
  kest::async::testing::FakeRuntime rt;
  store::testing::Drive d;
  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::shared_ptr<kest::async::Notify> refused = std::make_shared<kest::async::Notify>();
  std::shared_ptr<Fs> engine;
  std::optional<kest::async::TaskSet> tasks;

  Loop() {
    service->clock = rt.clock.get();
    service->answer = answered(v1::REPOSITORY_ROLE_WRITER);
    auto plan = layout::Plan::make(*service->answer, {});
    EXPECT_TRUE(plan);
    auto served = Fs::serving(d.store, Options{}, nullptr, std::move(*plan));
    EXPECT_TRUE(served);
    engine = *served;
    Relayout r;
    r.engine = engine;
    r.resolve = [s = service] { return ask(s); };
    r.refused = refused;
    tasks.emplace(rt.rt().make_strand());
    tasks->spawn(relayout_loop(std::move(r)));
  }
  // The loop ends before the store's clock goes with the drive.
  ~Loop() {
    auto stopping = tasks->stop_and_wait();
    (void)rt.rt().block_on(std::move(stopping));
  }

  kest::async::Clock::steady_time start = rt.clock->now();
  std::chrono::nanoseconds at(size_t call) {
    std::lock_guard lock(service->mutex);
    return service->asked.at(call) - start;
  }
  bool calls(size_t n) {
    return eventually([&] { return service->calls() >= n; }) && service->calls() == n;
  }
  // Lets time pass once the loop sleeps.
  void advance(std::chrono::nanoseconds d) {
    ASSERT_TRUE(rt.clock->wait_for_sleepers(1, 5s));
    rt.clock->advance(d);
  }
};

TEST(Relayout, RefusalsResolveAtOnceAndAccessChangesAtMostOnceAnInterval) {
  Loop l;
  const auto served = l.engine->mounted();
  l.engine->access_changed().notify_one();
  ASSERT_TRUE(l.calls(1));
  EXPECT_EQ(l.at(0), 0ns);

  l.rt.clock->advance(5s);
  l.engine->access_changed().notify_one();
  l.advance(20s);
  EXPECT_TRUE(l.calls(1));
  l.advance(5s);
  ASSERT_TRUE(l.calls(2));
  EXPECT_EQ(l.at(1), 30s);

  // A refusal cuts short the wait an access change began.
  l.rt.clock->advance(1s);
  l.engine->access_changed().notify_one();
  ASSERT_TRUE(l.rt.clock->wait_for_sleepers(1, 5s));
  l.refused->notify_one();
  ASSERT_TRUE(l.calls(3));
  EXPECT_EQ(l.at(2), 31s);

  // The same answer every time: nothing served again, nothing recorded.
  EXPECT_EQ(l.engine->mounted(), served);
  EXPECT_EQ(*l.d.store->layout(), std::nullopt);
}

TEST(Relayout, AChangedAnswerIsServedAndRecorded) {
  Loop l;
  const auto served = l.engine->mounted();
  EXPECT_EQ(l.engine->getattr(*served->roots[0])->mode & 0200, 0200u);
  l.service->set(answered(v1::REPOSITORY_ROLE_READER));
  l.refused->notify_one();
  ASSERT_TRUE(eventually([&] { return l.engine->mounted() != served; }));
  const auto now = l.engine->mounted();
  EXPECT_FALSE(now->plan.bounds()[0].writable());
  EXPECT_EQ(now->plan.bounds()[0].resolved.effective_access(), v1::BINDING_ACCESS_READ_ONLY);
  ASSERT_TRUE(eventually([&] { return l.d.store->layout()->has_value(); }));
  EXPECT_EQ(**l.d.store->layout(), std::make_pair(std::string("chosen"), int64_t{0}));
  EXPECT_EQ(l.d.state("SELECT layout_id, version FROM layout;"), "chosen|0\n");
  // The root now shows as read-only.
  EXPECT_EQ(l.engine->getattr(*now->roots[0])->mode & 0222, 0u);
}

TEST(Relayout, AFailedResolutionIsTriedAgainEveryInterval) {
  Loop l;
  l.service->set(kest::unexpected(remote::make_status(::grpc::StatusCode::UNAVAILABLE, "down")));
  l.refused->notify_one();
  ASSERT_TRUE(l.calls(1));
  l.advance(29s);
  EXPECT_TRUE(l.calls(1));
  l.advance(1s);
  ASSERT_TRUE(l.calls(2));
  EXPECT_EQ(l.at(1), 30s);
  l.service->set(answered(v1::REPOSITORY_ROLE_WRITER));
  l.advance(30s);
  ASSERT_TRUE(l.calls(3));
  EXPECT_EQ(l.at(2), 60s);
  // A completed resolution disarms the timer.
  l.rt.clock->advance(120s);
  EXPECT_TRUE(l.calls(3));
}

}  // namespace
}  // namespace ksfs_mount::fs
