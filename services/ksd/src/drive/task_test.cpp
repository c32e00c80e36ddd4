// The drive task's pass against the fake gateway in this process, on the fake clock: the
// first call at once with the link's node, generation and credential, then every 300 s
// while nothing is due and at once for a new connection or a raised ASK; a failed call's
// retry-after or back-off; refusals kept for the drive's state; and the pass's states
// without a link or record and with a ~/Kest that is not the drive's.
#include "drive/task.h"

#include <gtest/gtest.h>

#include <fstream>

#include "drive/signin.h"
#include "drive/volume_testing.h"
#include "fake_gateway.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::drive {
namespace {

namespace v1 = kest::compute::v1;
using namespace std::chrono_literals;
using fake_gateway::Step;

// In milliseconds, as the drive keeps its times; the answer's expiry is in seconds, hence the
// divisions by 1000.
constexpr int64_t kNow = 1'700'000'000'000;

// Gives each test a drive, a scripted gateway and a link of generation 7 already registered. Tests
// that must not reach the gateway drop the registration first.
struct DriveTask : testing::DriveFixture {
  void SetUp() override {
    DriveFixture::SetUp();
    auto started = fake_gateway::FakeGateway::start();
    ASSERT_TRUE(started) << started.error().chain();
    gateway = std::move(*started);
    // The gateway's answer: the drive as the record has it, with a sign-in for 2 hours.
    answer.set_workspace_id("ws");
    answer.set_api_origin("http://127.0.0.1:1");
    answer.set_token("tok-drive-2");
    answer.mutable_expires_at()->set_seconds(kNow / 1000 + 7200);
    answer.set_space_level_mounts(true);
    for (auto [id, name] : {std::pair{"R1", "Design"}, std::pair{"R2", "Notes"}}) {
      auto* s = answer.add_spaces();
      s->set_repository_id(id);
      s->set_name(name);
    }
    // The fake reads the request before it answers, so that its record holds the request
    // once the answer has come.
    gateway->script("Drive", {{Step::await_messages(1), Step::send(answer), Step::finish()}});
    link(7);
  }
  void TearDown() override {
    registered.reset();
    // ASK is shared by the whole process, so a test that leaves it raised would make the next one
    // call early.
    ASK.store(false);
    DriveFixture::TearDown();
  }
  void link(uint64_t generation, std::string credential = "cred-1") {
    auto client = compute::NodeGatewayServiceClient::create({.gateway_url = gateway->url()});
    ASSERT_TRUE(client) << client.error().chain();
    // The new link is registered before the assignment destroys the old registration, so dropping
    // the old one must leave the new link in place; the step to generation 8 below relies on it.
    registered = connected(Link{*client, "node-1", std::move(credential), generation});
  }
  // The runner takes a task with a result, so the plain ask() is wrapped in one that succeeds.
  void ask() {
    (void)run([&]() -> kest::async::Task<kest::Result<>> {
      co_await drive->ask();
      co_return kest::Result<>{};
    }());
  }
  size_t calls() { return gateway->calls("Drive").size(); }
  // Reads the back-off's end without a check, so it may be used just after a failed call has set
  // it.
  std::chrono::nanoseconds waits() { return *drive->call_backoff.until - fake.clock->now(); }

  std::unique_ptr<fake_gateway::FakeGateway> gateway;
  std::unique_ptr<Connected> registered;
  v1::DriveResponse answer;
};

TEST_F(DriveTask, TheFirstPassCallsAtOnceThenEvery300sAndANewConnectionAtOnce) {
  ask();
  ASSERT_EQ(calls(), 1u);
  const auto call = gateway->calls("Drive").front();
  v1::DriveRequest request;
  ASSERT_TRUE(request.ParseFromString(call.messages.at(0)));
  EXPECT_EQ(request.node_id(), "node-1");
  EXPECT_EQ(request.connection_generation(), 7);
  // The record's volumes do need a sign-in, but the token held is still before its renewal time,
  // so the call does not ask for another.
  EXPECT_FALSE(request.renew_token()) << "the sign-in's renewal time has not come";
  auto auth = call.metadata.find("authorization");
  ASSERT_NE(auth, call.metadata.end());
  EXPECT_EQ(auth->second, "Bearer cred-1");
  ASSERT_TRUE(call.deadline);
  // The limit is 30 s when the call is made. The lower bound leaves 10 s for the time that passes
  // before the fake gateway reads it.
  EXPECT_LE(*call.deadline, 30s);
  EXPECT_GT(*call.deadline, 20s);
  EXPECT_EQ(drive->token, "tok-drive-2");
  // A sign-in that lasts 7200 s is renewed 3600 s from now, halfway through.
  EXPECT_EQ(drive->token_renew, kNow + 3'600'000);
  EXPECT_FALSE(drive->pending) << "the answer is the drive the record holds";

  // 299 s and then 1 s more test both sides of the limit: at exactly 300 s the interval has
  // passed.
  fake.clock->advance(299s);
  ask();
  EXPECT_EQ(calls(), 1u);
  fake.clock->advance(1s);
  ask();
  EXPECT_EQ(calls(), 2u);
  ASK.store(true);
  ask();
  EXPECT_EQ(calls(), 3u) << "a raised ASK calls at the next pass";
  EXPECT_FALSE(ASK.load());
  // No time passes before the next call: the changed generation alone lets it through, and the ask
  // after it, on the same generation, is held back.
  link(8);
  ask();
  EXPECT_EQ(calls(), 4u);
  ask();
  EXPECT_EQ(calls(), 4u);
}

TEST_F(DriveTask, WhileASignInIsDueTheCallsComeEvery30sAndAskToRenew) {
  // Both conditions are needed for a renewal: a volume that wants a sign-in, and a held token
  // whose renewal time has passed.
  drive->token_renew = kNow - 1;  // the record's volumes renew at 0: due
  gateway->script("Drive", {{Step::await_messages(1), Step::finish(grpc::StatusCode::UNAVAILABLE, "down")}});
  ask();
  ASSERT_EQ(calls(), 1u);
  v1::DriveRequest request;
  ASSERT_TRUE(request.ParseFromString(gateway->calls("Drive").front().messages.at(0)));
  EXPECT_TRUE(request.renew_token());
  gateway->script("Drive", {{Step::send(answer), Step::finish()}});
  // The due interval and the first back-off are both 30 s, so at 29 s neither lets the call
  // through and at 30 s both do.
  fake.clock->advance(29s);
  ask();
  EXPECT_EQ(calls(), 1u);
  fake.clock->advance(1s);
  ask();
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(drive->call_backoff.delay, 0s) << "a taken answer resets the back-off";
}

TEST_F(DriveTask, AFailedCallWaitsForTheRetryAfterOrBacksOffAndKeepsTheAsk) {
  struct Row {
    grpc::StatusCode code;
    std::optional<std::string> retry_after;
    std::chrono::seconds wait;
  };
  // A retry-after is held between 1 s and 600 s, so 0 becomes 1 and 9999 becomes 600. One that is
  // not a number, and one on INTERNAL, are passed over for the first back-off of 30 s.
  const Row rows[] = {
      {grpc::StatusCode::UNAVAILABLE, "0", 1s},
      {grpc::StatusCode::UNAVAILABLE, "9999", 600s},
      {grpc::StatusCode::UNAVAILABLE, "soon", 30s},
      {grpc::StatusCode::INTERNAL, "5", 30s},
      {grpc::StatusCode::DEADLINE_EXCEEDED, std::nullopt, 30s},
  };
  for (const Row& row : rows) {
    fake_gateway::Metadata trailers;
    if (row.retry_after) trailers.emplace("retry-after", *row.retry_after);
    gateway->script("Drive", {{Step::finish(row.code, "no", trailers)}});
    drive->call_backoff.reset();
    // Without a last call the next one is not held to any interval, so every row starts afresh
    // without moving the clock.
    drive->last_call.reset();
    ASK.store(true);
    const size_t before = calls();
    ask();
    ASSERT_EQ(calls(), before + 1);
    EXPECT_EQ(waits(), row.wait) << row.retry_after.value_or("-");
    EXPECT_TRUE(ASK.load()) << "a failed call keeps the request to fetch";
    EXPECT_FALSE(drive->refusal);
    // The raised ASK cannot call before the wait.
    ask();
    EXPECT_EQ(calls(), before + 1);
  }
  // A retry-after leaves the delay as it was: the next back-off doubles from there.
  drive->call_backoff.reset();
  drive->last_call.reset();
  gateway->script("Drive", {{Step::finish(grpc::StatusCode::INTERNAL, "no")}});
  ask();
  gateway->script("Drive", {{Step::retry_after(5s)}});
  // ASK is still raised from the rows above, so the interval is zero and the back-off of 30 s is
  // all that must pass.
  fake.clock->advance(30s);
  ask();
  EXPECT_EQ(waits(), 5s);
  // The retry-after moved the wait to 5 s but not the delay, which stays at the 30 s of the
  // failure before it.
  EXPECT_EQ(drive->call_backoff.delay, 30s);
}

TEST_F(DriveTask, ARefusalOrARejectedAnswerIsKeptAndBacksOff) {
  gateway->script("Drive", {{Step::finish(grpc::StatusCode::PERMISSION_DENIED, "this node has no drive")}});
  ASK.store(true);
  ::testing::internal::CaptureStderr();
  ask();
  EXPECT_EQ(drive->refusal, "this node has no drive");
  EXPECT_EQ(waits(), 30s);
  EXPECT_TRUE(ASK.load());
  // The script's one entry answers this second call as well, so the same refusal comes twice and
  // the wait doubles from 30 s to 60 s.
  fake.clock->advance(30s);
  ask();
  EXPECT_EQ(calls(), 2u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "Kest drive turned away: this node has no drive\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "the same refusal is logged once:\n" << log;
  EXPECT_EQ(waits(), 60s);
  // This answer arrives but its sign-in ends too soon to be taken. It counts as a further refusal,
  // so the wait doubles again to 120 s.
  answer.mutable_expires_at()->set_seconds(kNow / 1000 + 599);
  gateway->script("Drive", {{Step::send(answer), Step::finish()}});
  fake.clock->advance(60s);
  ask();
  EXPECT_EQ(drive->refusal, std::string(kSignInTooShort));
  EXPECT_EQ(waits(), 120s);
  // The rejected answer must not replace the token already held.
  EXPECT_EQ(drive->token, "tok-drive-1");
  answer.mutable_expires_at()->set_seconds(kNow / 1000 + 7200);
  gateway->script("Drive", {{Step::send(answer), Step::finish()}});
  fake.clock->advance(120s);
  ask();
  EXPECT_FALSE(drive->refusal);
}

TEST_F(DriveTask, ACredentialThatCannotTravelFailsTheCallUnsent) {
  // A line break cannot stand in a metadata value, so the call fails before anything is sent. It
  // still backs off like a failed call, which keeps the passes from trying each second.
  link(9, "bad\ncredential");
  ask();
  EXPECT_EQ(calls(), 0u);
  EXPECT_EQ(waits(), 30s);
}

TEST_F(DriveTask, WithoutARecordThePassSaysWhyTheDriveWaits) {
  registered.reset();
  // The stored file goes as well as the loaded record, so that a pass has neither to work from.
  ASSERT_TRUE(std::filesystem::remove(drive->folder / "drive.json"));
  drive->record.reset();
  struct Row {
    std::optional<std::string> refusal, undelivered;
    std::string_view state;
    std::string message;
  };
  // The rows follow the order of the choice in step(): no reason at all, then a refusal that hides
  // a failed delivery, then the failed delivery alone.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "starting", std::string(kNotConnected)},
      {"turned away", "not delivered", "unavailable", "turned away"},
      {std::nullopt, "not delivered", "unavailable", "not delivered"},
  };
  for (const Row& row : rows) {
    drive->refusal = row.refusal;
    drive->undelivered = row.undelivered;
    auto stepped = run(drive->step());
    ASSERT_TRUE(stepped) << stepped.error().chain();
    EXPECT_EQ(drive->state, row.state);
    EXPECT_EQ(drive->message, row.message);
  }
  EXPECT_EQ(calls(), 0u) << "no link, no call";
}

TEST_F(DriveTask, AKestFolderWithForeignFilesBlocksEveryVolume) {
  // Without a link there is no call, but the fixture's token remains, so the pass still delivers
  // it through the host tool.
  registered.reset();
  script("refresh", "cat > /dev/null\n");
  std::ofstream(base / "mine.txt") << "not the drive's";
  auto stepped = run(drive->step());
  ASSERT_TRUE(stepped) << stepped.error().chain();
  ASSERT_EQ(drive->volumes.size(), 2u);
  for (const Volume& v : drive->volumes) {
    EXPECT_EQ(v.state, "blocked");
    EXPECT_EQ(v.message,
              "~/Kest already has files in it, so Kest can\u2019t mount the Spaces there. Move them elsewhere, and "
              "Kest mounts the Spaces within a few seconds.");
  }
  // step() leaves this provisional state, and decide(), which follows it in passes(), is not
  // called here.
  EXPECT_EQ(drive->state, "starting");
  EXPECT_TRUE(std::filesystem::exists(base / "mine.txt"));
  // The sign-in reached both volumes before the folders were looked at.
  EXPECT_EQ(host_calls().size(), 2u);
}

TEST_F(DriveTask, AVolumeWhoseStepFailsIsUnavailableAndTheNextIsStillStepped) {
  registered.reset();
  script("refresh", "cat > /dev/null\n");
  const std::string second = record.volumes[1].resource();
  // The first volume's mount lookup fails, while the second's finds it mounted at Notes.
  drive->tools.mounted_at = [&](std::string_view resource) -> kest::Result<std::optional<std::string>> {
    if (resource == second) return std::optional<std::string>((base / "Notes").string());
    return kest::fail("read mountinfo: EIO");
  };
  // The lookup from path to resource has to agree with the one above, or the second volume would
  // not be found at its own folder.
  drive->tools.mounted_on = [&](const std::filesystem::path& path) -> kest::Result<std::optional<std::string>> {
    if (path == base / "Notes") return std::optional<std::string>(second);
    return std::optional<std::string>();
  };
  auto stepped = run(drive->step());
  ASSERT_TRUE(stepped) << stepped.error().chain();
  EXPECT_EQ(drive->volumes[0].state, "unavailable");
  EXPECT_EQ(drive->volumes[0].message, "read mountinfo: EIO");
  // The first volume's error did not end the loop: the second was stepped in the same pass and is
  // live.
  EXPECT_TRUE(drive->volumes[1].live()) << drive->volumes[1].state << ": " << drive->volumes[1].message;
}

}  // namespace
}  // namespace ksd::drive
