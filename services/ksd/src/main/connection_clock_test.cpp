// The connection's time limits on the fake clock, against the fake gateway.
#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "fake_gateway.h"
#include "main/connection.h"

namespace ksd {
namespace {

using fake_gateway::Step;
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
    fake.rt().spawn(run());
    ASSERT_TRUE(gateway->wait_for([](const auto& calls) { return !calls.empty(); })) << c.what;
    if (std::string(c.what) == "silent after the welcome") {
      ASSERT_TRUE(kest::async::testing::eventually([&] { return welcomed.load(); })) << c.what;
    }
    // Lets the node see what the gateway sent before the clock moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Just short of the limit nothing ends; at the limit the connection does.
    fake.clock->advance(c.advance - seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << c.what;
    fake.clock->advance(seconds(1));
    ASSERT_TRUE(kest::async::testing::eventually([&] { return done.load(); })) << c.what;
    EXPECT_EQ(ended.code, c.code) << c.what;
    EXPECT_EQ(ended.message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace ksd
