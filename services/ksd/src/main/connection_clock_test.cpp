// The connection's time limits and the reconnect loop's waits on the fake clock,
// against the fake gateway.
#include <gtest/gtest.h>

#include <mutex>

#include "base/async/test_support.h"
#include "fake_gateway.h"
#include "main/connection.h"
#include "main/reconnect.h"

namespace ksd {
namespace {

using fake_gateway::Step;
using kest::async::testing::eventually;
using kest::async::testing::FakeRuntime;
using std::chrono::seconds;

struct Case {
  const char* what;
  fake_gateway::Script script;
  seconds advance;  // how far the clock jumps once the node has called
  grpc::StatusCode code;
  std::string message;
};

v1::ConnectResponse welcome() {
  v1::ConnectResponse r;
  auto* w = r.mutable_welcome();
  w->set_connection_generation(2);
  w->set_heartbeat_interval_seconds(30);
  w->set_recovery_poll_interval_seconds(300);
  w->set_compatibility(1);
  w->set_selected_protocol(2);
  return r;
}

TEST(ConnectionLimits, EachWaitEndsWithItsStatus) {
  const Case cases[] = {
      {"no headers", {Step::silence()}, seconds(15), grpc::StatusCode::DEADLINE_EXCEEDED, "registration timed out"},
      {"headers, no welcome", {Step::headers(), Step::silence()}, seconds(60), grpc::StatusCode::DEADLINE_EXCEEDED,
       "gateway response timed out"},
      {"silent after the welcome", {Step::await_messages(1), Step::send(welcome()), Step::silence()}, seconds(60),
       grpc::StatusCode::DEADLINE_EXCEEDED, "gateway response timed out"},
  };
  for (const auto& c : cases) {
    auto gateway = std::move(*fake_gateway::FakeGateway::start());
    gateway->script("Connect", {c.script});
    identity::Configuration configuration;
    configuration.node_id = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
    configuration.gateway_url = gateway->url();
    identity::Identity identity{configuration.node_id, configuration.gateway_url,
                                "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"};
    Subsystems subsystems;
    std::atomic<bool> welcomed{false};
    Link link;
    link.configuration = &configuration;
    link.identity = &identity;
    link.filesystem_dir = "/nonexistent/filesystem";
    link.subsystems = &subsystems;
    link.welcomed = &welcomed;
    FakeRuntime fake;
    std::atomic<bool> done{false};
    GatewayStatus ended;
    auto run = [&]() -> kest::async::Task<void> {
      ended = co_await connection(link);
      done = true;
    };
    auto& clock = *fake.clock;
    const auto start = clock.now();
    // Whether the node sleeps on the clock until a time in (after, until].
    auto sleeps_until = [&clock](kest::async::Clock::steady_time after, kest::async::Clock::steady_time until) {
      for (auto deadline : clock.deadlines())
        if (deadline > after && deadline <= until) return true;
      return false;
    };
    fake.rt().spawn(run());
    ASSERT_TRUE(gateway->wait_for([](const auto& calls) { return !calls.empty(); })) << c.what;
    // The clock moves once the node waits for what the gateway leaves out: the headers'
    // or the welcome's limit, or, once welcomed, its connected loop's next pass.
    if (std::string(c.what) == "silent after the welcome") {
      ASSERT_TRUE(eventually([&] { return welcomed.load(); })) << c.what;
      ASSERT_TRUE(eventually([&] { return sleeps_until(start, start + seconds(1)); })) << c.what;
    } else {
      const auto limit = start + c.advance;
      ASSERT_TRUE(eventually([&] { return sleeps_until(limit - seconds(1), limit); })) << c.what;
    }
    // Just short of the limit nothing ends: the node is back asleep on the clock, still
    // connected. At the limit the connection ends.
    clock.advance(c.advance - seconds(1));
    ASSERT_TRUE(eventually([&] { return done || sleeps_until(clock.now(), clock.now() + c.advance); })) << c.what;
    EXPECT_FALSE(done) << c.what;
    clock.advance(seconds(1));
    ASSERT_TRUE(eventually([&] { return done.load(); })) << c.what;
    EXPECT_EQ(ended.code, c.code) << c.what;
    EXPECT_EQ(ended.message, c.message) << c.what;
  }
}

// A fake clock that keeps how long each sleep on it was asked to last.
class RecordingClock final : public kest::async::Clock {
 public:
  steady_time now() const override { return fake_.now(); }
  system_time system_now() const override { return fake_.system_now(); }
  kest::async::Task<kest::Result<>> sleep_until(steady_time deadline) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(deadline - fake_.now());
    }
    return fake_.sleep_until(deadline);
  }
  void advance(std::chrono::nanoseconds d) { fake_.advance(d); }
  // The sleeps of at least 100 ms (the loop's waits; a full send queue's 10 ms polls and
  // a call's own limits, for its headers and its welcome, left out).
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : asked_)
      if (d >= std::chrono::milliseconds(100) && d != kHeadersLimit && d != kSilenceLimit) out.push_back(d);
    return out;
  }

 private:
  kest::async::FakeClock fake_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> asked_;
};

// The waits the loop chose between connections: a Retry-After hint exactly, otherwise
// V/2 × (1 + f) with V doubling from 1; an UNAUTHENTICATED refusal is called again at
// once before the first wait.
TEST(ReconnectWaits, RetryAfterIsObeyedAndOtherwiseTheBackOffGrows) {
  using std::chrono::milliseconds;
  struct Wait {
    milliseconds low, high;  // the chosen wait lies in [low, high]
    size_t calls;            // the Connect calls made before it
  };
  struct Row {
    const char* what;
    fake_gateway::Script script;
    std::vector<Wait> waits;
  };
  const Row rows[] = {
      {"retry-after 1 s",
       {Step::await_messages(1), Step::retry_after(seconds(1))},
       {{seconds(1), seconds(1), 1}, {seconds(1), seconds(1), 2}, {seconds(1), seconds(1), 3}}},
      {"unavailable",
       {Step::await_messages(1), Step::finish(grpc::StatusCode::UNAVAILABLE, "busy")},
       {{milliseconds(500), seconds(1), 1}, {seconds(1), seconds(2), 2}, {seconds(2), seconds(4), 3}}},
      {"refused",
       {Step::await_messages(1), Step::refuse(grpc::StatusCode::UNAUTHENTICATED, "BAD_NODE")},
       {{milliseconds(500), seconds(1), 2}, {seconds(1), seconds(2), 4}}},
  };
  for (const auto& row : rows) {
    auto gateway = std::move(*fake_gateway::FakeGateway::start());
    gateway->script("Connect", {row.script});
    identity::Configuration configuration;
    configuration.node_id = "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f";
    configuration.gateway_url = gateway->url();
    identity::Identity identity{configuration.node_id, configuration.gateway_url,
                                "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"};
    Subsystems subsystems;
    Link link;
    link.configuration = &configuration;
    link.identity = &identity;
    link.filesystem_dir = "/nonexistent/filesystem";
    link.subsystems = &subsystems;
    auto clock = std::make_shared<RecordingClock>();
    auto runtime = kest::async::Runtime::create({.workers = 3, .blocking_threads = 2, .clock = clock});
    ASSERT_TRUE(runtime) << row.what;
    (*runtime)->spawn(connection_loop(link));
    for (size_t i = 0; i < row.waits.size(); ++i) {
      const Wait& expected = row.waits[i];
      ASSERT_TRUE(kest::async::testing::eventually([&] { return clock->waits().size() > i; })) << row.what << " " << i;
      const auto wait = clock->waits()[i];
      EXPECT_GE(wait, expected.low) << row.what << " " << i;
      EXPECT_LE(wait, expected.high) << row.what << " " << i;
      EXPECT_EQ(gateway->calls("Connect").size(), expected.calls) << row.what << " " << i;
      // Asleep until the wait has passed: a millisecond short of it, no call.
      clock->advance(wait - milliseconds(1));
      EXPECT_EQ(gateway->calls("Connect").size(), expected.calls) << row.what << " " << i;
      clock->advance(milliseconds(1));
      ASSERT_TRUE(gateway->wait_for([&](const auto& calls) { return calls.size() > expected.calls; }))
          << row.what << " " << i;
    }
    (*runtime)->shutdown();
  }
}

}  // namespace
}  // namespace ksd
