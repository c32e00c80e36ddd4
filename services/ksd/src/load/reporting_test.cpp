#include "load/reporting.h"

#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/async/task_set.h"
#include "base/async/test_support.h"

namespace ksd::load {
namespace {

using kest::async::testing::FakeRuntime;
using std::chrono::seconds;

std::string lease(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

struct Report {
  Instant at;
  kest::compute::v1::NodeLoad load;
};

class ReportingTest : public ::testing::Test {
 protected:
  void start() {
    auto send = [this](kest::compute::v1::ConnectRequest request) -> kest::async::Task<bool> {
      std::lock_guard lock(mutex_);
      reports_.push_back(Report{fake_.clock->now(), request.load()});
      co_return true;
    };
    auto measure = [this](const std::filesystem::path&) -> kest::async::Task<std::optional<Measurement>> {
      ++measurements_;
      Measurement m;
      m.memory_total_bytes = 64 * kGiB;
      m.memory_available_bytes = 32 * kGiB;
      m.disk_total_bytes = m.disk_free_bytes = 1000 * kGiB;
      m.cpu_busy_percent = 5;
      co_return m;
    };
    tasks_.emplace(fake_.rt().io_context().get_executor());
    tasks_->spawn(reporting("/", send, 7, leases_, measure));
  }
  // The reporter sleeps until cancelled: stop it before the runtime goes.
  void TearDown() override {
    if (tasks_) (void)fake_.rt().block_on(tasks_->stop_and_wait());
  }
  // Lets the reporter take `n` ticks of one second.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(fake_.clock->wait_for_sleepers(1, std::chrono::seconds(5)));
      fake_.clock->advance(seconds(1));
    }
    ASSERT_TRUE(fake_.clock->wait_for_sleepers(1, std::chrono::seconds(5)));
  }
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  static std::vector<std::string> ids(const Report& r) { return {r.load.lease_ids().begin(), r.load.lease_ids().end()}; }

  Leases leases_;
  std::mutex mutex_;
  std::vector<Report> reports_;
  std::atomic<int> measurements_{0};
  FakeRuntime fake_;  // last, so that the reporter stops before what it uses goes
  std::optional<kest::async::TaskSet> tasks_;
};

TEST_F(ReportingTest, ReportsChangesFiveSecondsApartAndOneEmptyListAtTheEnd) {
  start();
  ticks(3);
  EXPECT_TRUE(reports().empty()) << "no leases, no reports";
  EXPECT_EQ(measurements_, 0);

  leases_.hold(lease(1), "T", fake_.clock->now());
  ticks(1);
  ASSERT_EQ(reports().size(), 1u);
  const auto first = reports()[0];
  EXPECT_EQ(ids(first), std::vector<std::string>{lease(1)});
  EXPECT_EQ(first.load.connection_generation(), 7);
  EXPECT_FALSE(first.load.full());
  EXPECT_EQ(first.load.measurements().recent_leases(), 1u);
  EXPECT_EQ(first.load.measurements().memory_total_bytes(), 64 * kGiB);

  leases_.hold(lease(2), "U", fake_.clock->now());
  ticks(1);
  leases_.hold(lease(3), "V", fake_.clock->now());
  ticks(6);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(ids(reports()[1]), (std::vector<std::string>{lease(3), lease(2), lease(1)}));
  EXPECT_GE(reports()[1].at - first.at, seconds(5));

  for (int i = 1; i <= 3; ++i) leases_.forget(lease(i));
  ticks(20);
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_TRUE(ids(reports()[2]).empty());
  const int measured = measurements_;
  ticks(10);
  EXPECT_EQ(reports().size(), 3u) << "silent once the last lease is gone";
  EXPECT_EQ(measurements_, measured);
}

TEST_F(ReportingTest, RepeatsAnUnchangedReportOnceAMinute) {
  leases_.hold(lease(1), "T", fake_.clock->now());
  start();
  ticks(1);
  ASSERT_EQ(reports().size(), 1u);
  ticks(58);
  EXPECT_EQ(reports().size(), 1u);
  ticks(6);
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_GE(reports()[1].at - reports()[0].at, seconds(60));
  EXPECT_LE(measurements_, 15) << "measures at most every 5 seconds";
}

}  // namespace
}  // namespace ksd::load
