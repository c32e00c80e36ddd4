// The output streamer against the fake gateway: chunks by offset on one Output call,
// the idle close, the one-second spacing of new calls, finished and forgotten
// operations, and a credential that cannot be sent.
#include "operation_transport/output/streamer.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "compute/codec.h"
#include "operation_transport/controls/testing.h"
#include "fake_gateway.h"

#include <thread>

namespace ksd::operation_transport::output {
namespace {

using namespace std::chrono_literals;
using fake_gateway::Step;

constexpr const char* kCredential = "c3VwZXItc2VjcmV0LWNyZWRlbnRpYWwtZm9yLXRlc3Rz";

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gateway = fake_gateway::FakeGateway::start();
    ASSERT_TRUE(gateway) << gateway.error().chain();
    gateway_ = std::move(*gateway);
    gateway_->script("Output", {{Step::await_half_close(30s), Step::finish()},
                                {Step::finish()},
                                {Step::await_half_close(30s), Step::finish()}});
    auto command = custody.command("true");
    operation_id = command.operation_id;
    session_id = command.session_id;
    ASSERT_TRUE(custody.locked([&](Journals& j) { return j.manager.prepare(command, 60s); }));
    log_ = custody.locked([&](Journals& j) { return j.manager.log_path(operation_id); }).value();
    followed = std::make_shared<FollowedWatch>(Followed{{operation_id, 3}});
  }

  std::unique_ptr<Streamer> make(std::string credential = kCredential) {
    auto client = compute::NodeGatewayServiceClient::create({.gateway_url = gateway_->url()});
    EXPECT_TRUE(client) << client.error().chain();
    StreamerOptions options{*client, "node-1", std::move(credential), 42, followed, custody.link(), {}};
    return std::make_unique<Streamer>(std::move(options), custody.clock());
  }
  void append(const std::string& text) { std::ofstream(log_, std::ios::binary | std::ios::app) << text; }
  kest::Result<> pass(Streamer& s) { return custody.run(s.pass()); }

  std::vector<kest::compute::v1::OutputRequest> received(size_t call) {
    std::vector<kest::compute::v1::OutputRequest> out;
    auto calls = gateway_->calls("Output");
    if (call >= calls.size()) return out;
    for (const auto& bytes : calls[call].messages)
      out.push_back(compute::decode<kest::compute::v1::OutputRequest>(bytes).value());
    return out;
  }
  // Waits for the `call`th Output call to hold `count` messages (the predicate sees the
  // record under the gateway's lock, so it must not call back into it).
  bool wait_messages(size_t call, size_t count) {
    return gateway_->wait_for([&](const std::vector<fake_gateway::RecordedCall>& all) {
      size_t seen = 0;
      for (const auto& c : all) {
        if (c.method != "/kest.compute.v1.NodeGatewayService/Output") continue;
        if (seen++ == call) return c.messages.size() >= count;
      }
      return false;
    }, 10s);
  }

  testing::Custody custody{nullptr, KSD_WORKER_PROGRAM};
  std::unique_ptr<fake_gateway::FakeGateway> gateway_;
  std::string operation_id, session_id;
  std::filesystem::path log_;
  std::shared_ptr<FollowedWatch> followed;
};

TEST_F(StreamerTest, ChunksByOffsetOnOneCallAtATime) {
  auto streamer = make();
  // No log yet: nothing, and no error.
  ASSERT_TRUE(pass(*streamer));
  EXPECT_FALSE(streamer->streaming());
  append(std::string(100, 'a'));
  ASSERT_TRUE(pass(*streamer));
  append(std::string(100, 'b'));
  ASSERT_TRUE(pass(*streamer));
  ASSERT_TRUE(wait_messages(0, 2));
  auto first = received(0);
  EXPECT_EQ(first[0].node_id(), "node-1");
  EXPECT_EQ(first[0].connection_generation(), 42);
  EXPECT_EQ(first[0].operation_id(), operation_id);
  EXPECT_EQ(first[0].attempt_epoch(), 3);
  EXPECT_EQ(first[0].session_id(), session_id);
  EXPECT_EQ(first[0].offset(), 0u);
  EXPECT_EQ(first[0].data(), std::string(100, 'a'));
  EXPECT_EQ(first[1].offset(), 100u);
  EXPECT_EQ(first[1].data(), std::string(100, 'b'));
  auto calls = gateway_->calls("Output");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, std::string("Bearer ") + kCredential);

  // Five seconds without a chunk end the request stream; the call then finishes.
  custody.clock().advance(5001ms);
  ASSERT_TRUE(pass(*streamer));
  EXPECT_FALSE(streamer->streaming());
  EXPECT_TRUE(gateway_->wait_for([](const auto& all) { return all[0].half_closed; }));

  // The next chunk opens a second call, which the gateway ends at once; a chunk within
  // a second of that start is dropped, and the one after opens a third call.
  append("c");
  ASSERT_TRUE(pass(*streamer));
  EXPECT_TRUE(gateway_->wait_for([](const auto& all) { return all.size() == 2 && all[1].finished; }));
  EXPECT_TRUE(kest::async::testing::eventually([&] { return !streamer->streaming(); }));
  append("d");
  custody.clock().advance(500ms);
  ASSERT_TRUE(pass(*streamer));
  EXPECT_EQ(streamer->cursor(operation_id), 202u);
  EXPECT_EQ(gateway_->calls("Output").size(), 2u);
  custody.clock().advance(600ms);
  append("e");
  ASSERT_TRUE(pass(*streamer));
  ASSERT_TRUE(wait_messages(2, 1));
  EXPECT_EQ(received(2)[0].offset(), 202u);
  EXPECT_EQ(received(2)[0].data(), "e");

  // A finished operation is not tailed; one that leaves the list is forgotten.
  ASSERT_TRUE(custody.locked([&](Journals& j) { return j.manager.cancel(operation_id); }));
  append("f");
  ASSERT_TRUE(pass(*streamer));
  EXPECT_EQ(streamer->cursor(operation_id), 203u);
  followed->set({});
  ASSERT_TRUE(pass(*streamer));
  EXPECT_EQ(streamer->cursor(operation_id), std::nullopt);
  EXPECT_EQ(received(2).size(), 1u);
}

TEST_F(StreamerTest, ACredentialThatCannotBeSentEndsTheStreamer) {
  auto streamer = make("line\nfeed");
  ASSERT_TRUE(pass(*streamer));  // nothing to send yet
  append("x");
  auto failed = pass(*streamer);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("invalid credential"), std::string::npos) << failed.error().chain();
  EXPECT_TRUE(gateway_->calls("Output").empty());
  // The streamer's own loop ends with the same failure at the next chunk.
  append("y");
  std::thread tick([&] {
    if (custody.clock().wait_for_sleepers(1, 5000ms)) custody.clock().advance(1100ms);
  });
  auto ended = custody.run(streamer->run());
  tick.join();
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->message().find("invalid credential"), std::string::npos) << ended->chain();
}

}  // namespace
}  // namespace ksd::operation_transport::output
