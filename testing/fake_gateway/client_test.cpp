// The gateway client against the fake gateway over real gRPC on loopback: all four
// methods, metadata, limits, statuses with their metadata, decode failures, and calls and
// clients dropped in either order.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/fd.h"
#include "base/process/child.h"
#include "compute/client.h"
#include "compute/codec.h"
#include "fake_gateway.h"

namespace {

using namespace std::chrono_literals;
using fake_gateway::FakeGateway;
using fake_gateway::Step;
using kest::files::Fd;
using ksd::compute::ConnectEvent;
using ksd::compute::make_queue;
using ksd::compute::NodeGatewayServiceClient;
using ksd::compute::RequestMetadata;
namespace v1 = kest::compute::v1;

constexpr std::string_view kCredential = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Gives each test its own gateway, client and credential, so scripts and recorded calls do not
// leak between tests. A failed assertion in SetUp() keeps the test body from running, so the
// bodies use the optionals unchecked.
struct GatewayClient : testing::Test {
  void SetUp() override {
    auto started = FakeGateway::start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    gateway = std::move(*started);
    auto made = NodeGatewayServiceClient::create({.gateway_url = gateway->url()});
    ASSERT_TRUE(made.has_value()) << made.error().message();
    client.emplace(std::move(*made));
    metadata.emplace(*RequestMetadata::bearer(kCredential));
  }

  // Declared first and so destroyed last: the client is gone before the server it talks to.
  std::unique_ptr<FakeGateway> gateway;
  std::optional<NodeGatewayServiceClient> client;
  std::optional<RequestMetadata> metadata;
};

v1::ConnectResponse welcome(int64_t generation) {
  v1::ConnectResponse response;
  response.mutable_welcome()->set_connection_generation(generation);
  response.mutable_welcome()->set_heartbeat_interval_seconds(10);
  return response;
}

v1::ConnectRequest hello() {
  v1::ConnectRequest request;
  request.mutable_hello()->set_node_id("node");
  // Touching the submessage marks it present, so the hello carries empty capabilities instead of
  // none.
  request.mutable_hello()->mutable_capabilities();
  return request;
}

std::string first(const fake_gateway::Metadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  // The marker tells an absent key from one with an empty value, and reads well in a failed
  // comparison.
  return it == metadata.end() ? std::string("<none>") : it->second;
}

TEST_F(GatewayClient, ConnectSendsTheQueuedHelloFirstAndReadsInOrder) {
  v1::ConnectResponse work;
  work.mutable_work_available()->set_connection_generation(7);
  work.mutable_work_available()->add_lanes("foreground");
  // Each inner list is the script of one call. This one welcomes, holds the work back until two
  // messages have come, then ends the call with a retry hint.
  gateway->script("Connect", {{Step::send(welcome(7)), Step::await_messages(2), Step::send(work),
                               Step::retry_after(30s)}});
  auto [sender, receiver] = make_queue<v1::ConnectRequest>(ksd::compute::kConnectQueueCapacity);
  // Queued before the call exists, so the hello is already waiting when the stream opens.
  ASSERT_TRUE(sender.try_send(hello()).has_value());
  auto call = client->connect(*metadata, std::move(receiver));
  auto headers = call->wait_for_headers(5s);
  // Two layers: the outer value is missing when nothing came in time, the inner one holds an error
  // when the gateway refused instead of sending headers.
  ASSERT_TRUE(headers.has_value() && headers->has_value());

  ConnectEvent event = call->read(5s);
  ASSERT_EQ(event.kind, ConnectEvent::Kind::Message);
  EXPECT_EQ(event.message.welcome().connection_generation(), 7);

  v1::ConnectRequest keepalive;
  keepalive.mutable_keepalive()->set_connection_generation(7);
  keepalive.mutable_keepalive()->set_draining(false);
  ASSERT_TRUE(sender.send(v1::ConnectRequest(), 1s).has_value());  // no member: never sent
  // With the hello this makes the two messages the script waits for, which releases the work
  // below.
  ASSERT_TRUE(sender.send(keepalive, 1s).has_value());

  event = call->read(5s);
  ASSERT_EQ(event.kind, ConnectEvent::Kind::Message);
  EXPECT_THAT(event.message.work_available().lanes(), testing::ElementsAre("foreground"));
  event = call->read(5s);
  ASSERT_EQ(event.kind, ConnectEvent::Kind::Status);
  // The 30 s of the script arrive as UNAVAILABLE with the plain number of seconds in the
  // "retry-after" metadata.
  EXPECT_EQ(event.status.code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(event.status.metadata_value("retry-after"), "30");

  auto calls = gateway->calls("Connect");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(first(calls[0].metadata, "authorization"), "Bearer " + std::string(kCredential));
  EXPECT_EQ(first(calls[0].metadata, "x-client-version"), "ksd:0.1.0+401");
  EXPECT_THAT(first(calls[0].metadata, "user-agent"), testing::StartsWith("ksd/0.1.0"));
  // The stream is meant to stay open, so no deadline is sent with it.
  EXPECT_FALSE(calls[0].deadline.has_value());
  // Two and not three: the empty request was accepted by the queue but dropped before the wire.
  ASSERT_EQ(calls[0].messages.size(), 2u);
  // The gateway keeps the raw bytes of each message, so the comparison is with the encoding and
  // not field by field.
  EXPECT_EQ(calls[0].messages[0], ksd::compute::encode_to_string(hello()));
  EXPECT_EQ(calls[0].messages[1], ksd::compute::encode_to_string(keepalive));
}

TEST_F(GatewayClient, ConnectEndsCleanlyOrWithTheGatewaysRefusal) {
  // The first call takes the first script and the second call the second: one clean finish, one
  // refusal.
  gateway->script("Connect", {{Step::send(welcome(1)), Step::finish()},
                              {Step::refuse(grpc::StatusCode::UNAUTHENTICATED, "NODE_RETIRED", "node retired")}});
  {
    auto [sender, receiver] = make_queue<v1::ConnectRequest>(8);
    ASSERT_TRUE(sender.try_send(hello()).has_value());
    auto call = client->connect(*metadata, std::move(receiver));
    EXPECT_EQ(call->read(5s).kind, ConnectEvent::Kind::Message);
    // A finish with an OK status is reported as End; only failures come as Status.
    EXPECT_EQ(call->read(5s).kind, ConnectEvent::Kind::End);
  }
  auto [sender, receiver] = make_queue<v1::ConnectRequest>(8);
  // Nothing is queued this time: the refusal comes without the client having sent a message.
  auto call = client->connect(*metadata, std::move(receiver));
  auto headers = call->wait_for_headers(5s);
  ASSERT_TRUE(headers.has_value());
  ASSERT_FALSE(headers->has_value());
  EXPECT_EQ(headers->error().code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(headers->error().message, "node retired");
  // The second argument of refuse() travels as metadata beside the status code and its text.
  EXPECT_EQ(headers->error().metadata_value("x-kest-error-code"), "NODE_RETIRED");
}

TEST_F(GatewayClient, SilenceIsSeenAsTimeoutsAndCancelEndsTheCall) {
  gateway->script("Connect", {{Step::silence()}});
  auto [sender, receiver] = make_queue<v1::ConnectRequest>(8);
  auto call = client->connect(*metadata, std::move(receiver));
  EXPECT_FALSE(call->wait_for_headers(100ms).has_value());
  // A timeout only says that nothing came yet. The call stays open, and a later read can still
  // bring its status.
  EXPECT_EQ(call->read(100ms).kind, ConnectEvent::Kind::TimedOut);
  call->cancel();
  const ConnectEvent event = call->read(5s);
  ASSERT_EQ(event.kind, ConnectEvent::Kind::Status);
  EXPECT_EQ(event.status.code, grpc::StatusCode::CANCELLED);
  // The gateway may notice the cancellation later than the client does, so the test waits for the
  // record to show it instead of checking once.
  EXPECT_TRUE(gateway->wait_for([](const auto& calls) { return calls.size() == 1 && calls[0].cancelled; }));
}

TEST_F(GatewayClient, ConnectRefusesUndecodableMessagesWithTheirPath) {
  gateway->script("Connect", {{Step::send_bytes(std::string("\x0a\x05\x4a\x03\x0a\x01\xff", 7)), Step::silence()}});
  auto [sender, receiver] = make_queue<v1::ConnectRequest>(8);
  auto call = client->connect(*metadata, std::move(receiver));
  const ConnectEvent event = call->read(5s);
  // The script sends no status, only the bytes and then silence, so this INTERNAL is made by the
  // client when decoding fails.
  ASSERT_EQ(event.kind, ConnectEvent::Kind::Status);
  EXPECT_EQ(event.status.code, grpc::StatusCode::INTERNAL);
  // The path reads from the inside out: the failing field first, then each message around it.
  EXPECT_EQ(event.status.message,
            "failed to decode Protobuf message: NodeLease.lease_id: NodeWelcome.leases: ConnectResponse.message: "
            "invalid string value: data is not UTF-8 encoded");
}

// A ConnectRequest whose encoding is exactly `bytes` long.
v1::ConnectRequest request_of_size(size_t bytes) {
  v1::ConnectRequest request;
  // Starts with a payload as long as the whole target, which is too long by the size of the fields
  // around it. `bytes` must be larger than those fields take.
  size_t payload = bytes;
  for (;;) {
    request.mutable_receipt()->set_payload(std::string(payload, 'x'));
    const size_t size = ksd::compute::encoded_len(request);
    if (size == bytes) return request;
    // Takes off the excess and tries again. For a target of 1000 with 10 bytes around the payload:
    // 1000 encodes to 1010, then 990 encodes to 1000 and is returned. If a shorter length prefix
    // makes the result too small, the unsigned difference wraps and the subtraction adds what is
    // lacking.
    payload -= size - bytes;
  }
}

TEST_F(GatewayClient, ConnectSendsFourMebibytesAndRefusesOneByteMore) {
  gateway->script("Connect", {{Step::headers(), Step::await_messages(1), Step::send(welcome(1)), Step::silence()}});
  {
    // The block drops the first call and its queue before the second call starts.
    auto [sender, receiver] = make_queue<v1::ConnectRequest>(8);
    ASSERT_TRUE(sender.try_send(request_of_size(ksd::compute::kMaxMessageBytes)).has_value());
    auto call = client->connect(*metadata, std::move(receiver));
    EXPECT_EQ(call->read(10s).kind, ConnectEvent::Kind::Message);
    auto calls = gateway->calls("Connect");
    ASSERT_EQ(calls[0].messages.size(), 1u);
    // Checked on the gateway's side, so the largest allowed message is known to have arrived
    // whole.
    EXPECT_EQ(calls[0].messages[0].size(), ksd::compute::kMaxMessageBytes);
  }
  auto [sender, receiver] = make_queue<v1::ConnectRequest>(8);
  ASSERT_TRUE(sender.try_send(request_of_size(ksd::compute::kMaxMessageBytes + 1)).has_value());
  auto call = client->connect(*metadata, std::move(receiver));
  const ConnectEvent event = call->read(10s);
  ASSERT_EQ(event.kind, ConnectEvent::Kind::Status);
  // The same code as for an oversized answer in the Drive test, here for a message going out.
  EXPECT_EQ(event.status.code, grpc::StatusCode::OUT_OF_RANGE);
  // The call itself reached the gateway and is recorded at index 1, but no message did: the limit
  // is applied before sending.
  EXPECT_EQ(gateway->calls("Connect")[1].messages.size(), 0u);
}

TEST_F(GatewayClient, DriveCarriesItsDeadlineAndRefusesOversizedAnswers) {
  v1::DriveResponse drive;
  drive.set_workspace_id("w");
  drive.mutable_library();
  v1::DriveResponse huge;
  // The 5 bytes are the field's tag (1) and its length (4). With a limit of 4194304 the token has
  // 4194300 characters and the message 4194305 bytes, one too many; the assertion below proves the
  // sum.
  huge.set_token(std::string(ksd::compute::kMaxMessageBytes + 1 - 5, 't'));
  ASSERT_EQ(huge.ByteSizeLong(), ksd::compute::kMaxMessageBytes + 1);
  // Four calls follow, and each takes the next of these scripts, so their order here is the order
  // of the checks.
  gateway->script("Drive", {{Step::send(drive)},
                            {Step::send(huge)},
                            {Step::finish()},
                            {Step::refuse(grpc::StatusCode::UNAVAILABLE, "DRIVE_OFFLINE", "later")}});
  v1::DriveRequest request;
  request.set_node_id("node");
  request.set_connection_generation(3);

  auto answer = client->drive(*metadata, 30s, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  EXPECT_EQ(answer->workspace_id(), "w");
  EXPECT_TRUE(answer->has_library());

  auto too_big = client->drive(*metadata, 30s, request);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().code, grpc::StatusCode::OUT_OF_RANGE);

  // The gateway finishes with OK but sends no message. A unary call has nothing to return then, so
  // the client turns it into an error.
  auto missing = client->drive(*metadata, 30s, request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.error().message, "Missing response message.");

  auto refused = client->drive(*metadata, 30s, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error().metadata_value("x-kest-error-code"), "DRIVE_OFFLINE");

  auto calls = gateway->calls("Drive");
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_TRUE(calls[0].deadline.has_value());
  // The gateway sees what is left of the 30 s on arrival: never more than 30, and the 5 s below
  // that allow for a slow machine.
  EXPECT_GT(*calls[0].deadline, 25s);
  EXPECT_LE(*calls[0].deadline, 30s);
  EXPECT_EQ(calls[0].messages.at(0), ksd::compute::encode_to_string(request));
  // Unlike Connect, this call does not carry the client's version.
  EXPECT_EQ(first(calls[0].metadata, "x-client-version"), "<none>");
  EXPECT_EQ(first(calls[0].metadata, "authorization"), "Bearer " + std::string(kCredential));
}

TEST_F(GatewayClient, TransferIsBoundedByItsLimitWithoutADeadlineHeader) {
  v1::TransferResponse stored;
  stored.mutable_result_page_stored();
  // The second script never answers, so only the client's own limit can end that call.
  gateway->script("Transfer", {{Step::send(stored)}, {Step::silence()}});
  v1::TransferRequest request;
  request.set_command_id("c");
  request.mutable_put_result_page()->mutable_page()->set_data("d");
  auto answer = client->transfer(*metadata, request, 10s);
  ASSERT_TRUE(answer.has_value()) << answer.error().describe();
  EXPECT_TRUE(answer->has_result_page_stored());

  const auto started = std::chrono::steady_clock::now();
  auto silent = client->transfer(*metadata, request, 200ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().code, grpc::StatusCode::DEADLINE_EXCEEDED);
  // Far above the 200 ms limit, so a loaded machine does not fail the test, yet low enough to show
  // that the call did not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto calls = gateway->calls("Transfer");
  ASSERT_EQ(calls.size(), 2u);
  // The limit is kept by the client alone; the gateway is not told of it, though the client
  // reports DEADLINE_EXCEEDED when it runs out.
  EXPECT_FALSE(calls[0].deadline.has_value());
}

TEST_F(GatewayClient, OutputCarriesPiecesOfSeveralOperationsUntilTheQueueCloses) {
  // The gateway answers only after the client has closed its sending side, which ties the response
  // to the closing of the queue.
  gateway->script("Output", {{Step::await_half_close(), Step::send(v1::OutputResponse())}});
  auto [sender, receiver] = make_queue<v1::OutputRequest>(ksd::compute::kOutputQueueCapacity);
  auto call = client->output(*metadata, std::move(receiver));
  v1::OutputRequest a, b;
  a.set_operation_id("a");
  a.set_data("hello");
  b.set_operation_id("b");
  b.set_offset(5);
  b.set_data("world");
  ASSERT_TRUE(sender.send(a, 1s).has_value());
  ASSERT_TRUE(sender.send(b, 1s).has_value());
  // Both pieces are queued but the queue is still open, so the call cannot finish yet. This
  // timeout leaves it usable for the second finish().
  EXPECT_FALSE(call->finish(100ms).has_value());
  // The last sender goes, the client ends its side once the queue is drained, and the gateway's
  // answer follows.
  sender.close();
  auto done = call->finish(5s);
  // The outer value says the call ended in time, the inner one that it ended well.
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().describe();
  auto calls = gateway->calls("Output");
  ASSERT_EQ(calls.size(), 1u);
  // Pieces of both operations share one stream and keep the order in which they were queued.
  EXPECT_THAT(calls[0].messages,
              testing::ElementsAre(ksd::compute::encode_to_string(a), ksd::compute::encode_to_string(b)));
  EXPECT_EQ(first(calls[0].metadata, "x-client-version"), "<none>");
}

TEST_F(GatewayClient, ResponderAnswersEachMessageAsItArrives) {
  gateway->script("Connect", {{Step::send(welcome(2)), Step::silence()}});
  // The responder gets the raw bytes of a message and returns the encoded replies to it, none for
  // anything but a pull. The script is silent after its welcome, so the second message can only
  // come from here.
  gateway->respond("Connect", [](std::string_view bytes) {
    auto request = ksd::compute::decode<v1::ConnectRequest>(bytes);
    std::vector<std::string> replies;
    if (request && request->has_pull()) {
      v1::ConnectResponse accepted;
      accepted.mutable_pull_accepted()->set_connection_generation(2);
      accepted.mutable_pull_accepted()->set_pull_id(request->pull().pull_id());
      replies.push_back(accepted.SerializeAsString());
    }
    return replies;
  });
  auto [sender, receiver] = make_queue<v1::ConnectRequest>(8);
  auto call = client->connect(*metadata, std::move(receiver));
  // The welcome is taken off first, so the next read is the reply to the pull.
  ASSERT_EQ(call->read(5s).kind, ConnectEvent::Kind::Message);
  v1::ConnectRequest pull;
  pull.mutable_pull()->set_pull_id("p-1");
  ASSERT_TRUE(sender.send(pull, 1s).has_value());
  const ConnectEvent event = call->read(5s);
  ASSERT_EQ(event.kind, ConnectEvent::Kind::Message);
  EXPECT_EQ(event.message.pull_accepted().pull_id(), "p-1");
}

// The fake-gateway program in a child process, so that no server of this process keeps
// the library's callback machinery alive: the channels of the test are all there is.
class GatewayProgram {
 public:
  // A failure leaves url_ empty or incomplete instead of being reported; the test checks the URL's
  // start before using it.
  explicit GatewayProgram(const std::string& script_text) {
    // The process id keeps parallel test processes apart, the counter the two programs within one
    // test.
    dir_ = std::filesystem::temp_directory_path() /
           ("fake-gateway-drop-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before the child reads it.
    std::ofstream(dir_ / "script.json") << script_text;
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children. If a second program inherited the
    // first one's input pipe, closing it here would no longer end that input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    Fd in_read(in[0]), out_write(out[1]);
    in_write_ = Fd(in[1]);
    out_read_ = Fd(out[0]);
    auto child = kest::process::spawn({
        .program = std::string(std::getenv("KEST_BINARY_DIR")) + "/bin/fake-gateway",
        .args = {"--script", (dir_ / "script.json").string()},
        .fds = {{0, in_read.get()}, {1, out_write.get()}, {2, 2}},
    });
    if (!child) return;
    child_.emplace(std::move(*child));
    // The child has its own copies now. While this process held the write end of the output, a
    // child that died early would never show as end of file.
    in_read = Fd();
    out_write = Fd();
    // Its URL, one line.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_read_.get(), POLLIN, 0};
      // Short waits let the loop check its 10 s limit even when the child prints nothing.
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      // Reads byte by byte up to the newline; the end of the output stops it as well.
      if (read(out_read_.get(), &c, 1) != 1 || c == '\n') break;
      url_.push_back(c);
    }
  }
  ~GatewayProgram() {
    in_write_ = Fd();  // the end of its standard input stops it
    // Must come after the close above, or the child would still have an open input and the wait
    // would run its full 10 s.
    if (child_) (void)child_->wait_for(10s);
    std::filesystem::remove_all(dir_);
  }
  const std::string& url() const { return url_; }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  // The input pipe stays open as long as the object lives, which keeps the program running.
  Fd in_write_, out_read_;
  std::optional<kest::process::Child> child_;
  std::string url_;
};

// A call's last callback may come after both the call and its client were dropped; it
// must never be where the last channel goes. Both orders, silent and ended calls, with
// no other channel alive.
TEST(GatewayCallDrop, DroppingCallsAndTheClientInEitherOrderIsSafe) {
  GatewayProgram silent(R"({"Connect": [[{"silence": true}]], "Output": [[{"silence": true}]]})");
  // Codes 0 and 14 are gRPC's OK and UNAVAILABLE, so one call ends well and the other with an
  // error.
  GatewayProgram ending(R"({"Connect": [[{"send": "welcome { connection_generation: 1 }"}, {"finish": {"code": 0}}]],
                            "Output": [[{"finish": {"code": 14, "message": "going away"}}]]})");
  ASSERT_THAT(silent.url(), testing::StartsWith("http://127.0.0.1:"));
  ASSERT_THAT(ending.url(), testing::StartsWith("http://127.0.0.1:"));
  const auto metadata = *RequestMetadata::bearer(kCredential);
  // Round r: the gateway stays silent when r % 4 < 2, else it ends the calls; the
  // client goes first when r is odd.
  for (int round = 0; round < 96; ++round) {
    SCOPED_TRACE(round);
    // The 96 rounds give 24 of each combination: round 5 is silent with the client dropped first,
    // round 6 has ending calls dropped before the client. Among the ending rounds, 2 and 3 of
    // every eight wait for the welcome, while 6 and 7 wait just 1 ms, to catch the calls as they
    // end.
    const bool quiet = round % 4 < 2;
    const bool client_first = round % 2 == 1;
    // A new client each round, so that dropping it can release the last channel.
    auto made = NodeGatewayServiceClient::create({.gateway_url = quiet ? silent.url() : ending.url()});
    ASSERT_TRUE(made.has_value());
    std::optional<NodeGatewayServiceClient> client(std::move(*made));
    auto [connect_sender, connect_receiver] = make_queue<v1::ConnectRequest>(8);
    ASSERT_TRUE(connect_sender.try_send(hello()).has_value());
    auto connect = client->connect(metadata, std::move(connect_receiver));
    auto [output_sender, output_receiver] = make_queue<v1::OutputRequest>(8);
    auto output = client->output(metadata, std::move(output_receiver));
    if (quiet) {
      // The timeouts show that both calls are still running when they are dropped.
      EXPECT_EQ(connect->read(20ms).kind, ConnectEvent::Kind::TimedOut);
      EXPECT_FALSE(output->finish(1ms).has_value());
    } else {
      // Dropped once the welcome came, or at once while the gateway ends the calls.
      (void)connect->read(round % 8 < 4 ? 5s : 1ms);
    }
    // Nothing is checked after the drops: the round passes if none of them crashes or hangs. The
    // senders live until the end of the round, so the queues are still open when the calls go.
    if (client_first) {
      client.reset();
      connect.reset();
      output.reset();
    } else {
      output.reset();
      connect.reset();
      client.reset();
    }
  }
}

TEST(GatewayMetadata, CredentialsThatCannotTravelAreRefused) {
  EXPECT_TRUE(RequestMetadata::bearer("abc\tdef").has_value());
  // A tab is allowed above, while a newline, DEL and NUL are refused. The last string needs its
  // explicit length, since it would otherwise stop at the NUL and be a plain "a".
  for (std::string bad : {std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto made = RequestMetadata::bearer(bad);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(made.error().message, "invalid credential");
  }
}

TEST(GatewayChannel, PlainHttpOnlyOnLoopback) {
  struct Row {
    std::string url;
    bool allow_plain_http;
    bool ok;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080", false, true},  {"http://localhost", false, true},
      {"http://[::1]:9", false, true},         {"http://127.0.0.2/", false, true},
      {"http://10.0.0.1:8081", false, false},  {"http://10.0.0.1:8081", true, true},
      {"http://127.0.0.1.example.com", false, false},
      {"https://gateway.example.com", false, true}, {"https://gateway.example.com/path", false, false},
      {"ftp://gateway.example.com", false, false}, {"https://user@gateway.example.com", false, false},
      {"https://gateway.example.com:x", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // Only the acceptance of the URL is tested; no call is made to these hosts.
    EXPECT_EQ(NodeGatewayServiceClient::create({.gateway_url = row.url, .allow_plain_http = row.allow_plain_http})
                  .has_value(),
              row.ok);
  }
}

TEST(RequestQueue, BoundedSendsAndCloseWithTheLastSender) {
  auto [sender, receiver] = make_queue<int>(1);
  ASSERT_TRUE(sender.try_send(1).has_value());
  // The single slot is taken, so the send waits its 20 ms and gives up. The 2 is not queued, as
  // the pops below show.
  auto full = sender.send(2, 20ms);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "queue full");
  // A copy counts as a sender of its own, so closing the original leaves the queue open.
  auto copy = sender;
  sender.close();
  std::optional<int> item;
  using Outcome = ksd::compute::QueueReceiver<int>::Outcome;
  // An item queued before its sender closed is still delivered.
  EXPECT_EQ(receiver.pop(10ms, item), Outcome::Item);
  EXPECT_EQ(item, 1);
  // Empty but not closed, because the copy could still send.
  EXPECT_EQ(receiver.pop(10ms, item), Outcome::TimedOut);
  copy.close();
  // With the last sender closed and nothing left to deliver, the receiver learns that no more will
  // come.
  EXPECT_EQ(receiver.pop(10ms, item), Outcome::Closed);
}

}  // namespace
