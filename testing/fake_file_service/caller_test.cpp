// The call helper against the fake file service over real gRPC on loopback: paths
// under "/api", request bytes and metadata as recorded, scripted replies and statuses,
// deadlines, reply limits and watch streams.
#include <gtest/gtest.h>

#include <thread>

#include <grpcpp/security/credentials.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "fake_file_service.h"
#include "ksfs_proto/caller.h"
#include "ksfs_proto/clients.h"
#include "ksfs_proto/frozen.h"
#include "ksfs_proto/v1.h"

namespace fake_file_service {
namespace {

using namespace std::chrono_literals;
using ksfs_proto::CallOptions;
using ksfs_proto::Caller;
using ksfs_proto::Stream;
namespace v1 = ksfs_proto::v1;

// Returns the row of the method table for a path without the "/api" prefix. It throws on an
// unknown path, so a misspelt one fails the test at once instead of calling something else.
const ksfs_proto::Method& method(std::string_view path) {
  for (const auto& row : ksfs_proto::methods)
    if (row.path == path) return row;
  throw std::runtime_error("no method");
}

// Each test has its own fake service on loopback and a Caller that puts "/api" in front of method
// paths. Scripts are therefore keyed with the prefix, while method() is given the path without it.
class FileCallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeFileService::start();
    ASSERT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    caller.emplace(ksfs_proto::make_channel(fake->target(), grpc::InsecureChannelCredentials()), "/api");
  }

  std::unique_ptr<FakeFileService> fake;
  // Declared after `fake` and so destroyed before it: the client side goes away while the service
  // still exists.
  std::optional<Caller> caller;
};

TEST_F(FileCallerTest, UnaryCallReachesItsApiPathWithMetadata) {
  v1::StatResponse answer;
  answer.mutable_entry()->set_node_id("n1");
  answer.set_observed_repo_seq(42);
  // The script sits on the prefixed path, so an answer can arrive only if the Caller adds "/api"
  // to the path from the table.
  fake->script("/api/kest.ksfs.v1.FileService/Stat", reply(answer));

  v1::StatRequest request;
  request.mutable_repository()->set_workspace_id("w");
  request.mutable_repository()->set_repo_id("r");
  request.mutable_selector()->set_branch_id("");
  request.set_node_id("n1");
  CallOptions options;
  options.metadata = {{"authorization", "Bearer t0ken"}, {"x-kest-client", "native"}};
  options.timeout = 5s;
  v1::StatResponse got;
  auto status = caller->unary(method("/kest.ksfs.v1.FileService/Stat"), request, got, options);
  ASSERT_TRUE(status.ok()) << status.status.error_message();
  EXPECT_EQ(got.entry().node_id(), "n1");
  EXPECT_EQ(got.observed_repo_seq(), 42u);

  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/kest.ksfs.v1.FileService/Stat");
  // Compares the raw bytes the service received with a separate encoding of the same message, so a
  // field lost on the way would show.
  EXPECT_EQ(requests[0].body, ksfs_proto::encode(request));
  // The token is kept only as its digest.
  EXPECT_FALSE(requests[0].header("authorization"));
  // The digest covers the whole header value, including the "Bearer " in front of the token.
  EXPECT_EQ(requests[0].authorization_sha256, kest::encoding::hex(kest::crypto::sha256("Bearer t0ken")));
  EXPECT_EQ(requests[0].header("x-kest-client"), "native");
  ASSERT_TRUE(requests[0].deadline);
  // The deadline was fixed as the call began, 5 s ahead, so measured from the later now it is at
  // most 5 s away. The lower bound of 1 s leaves about 4 s of slack for a slow machine.
  EXPECT_LE(*requests[0].deadline, std::chrono::system_clock::now() + 5s);
  EXPECT_GT(*requests[0].deadline, std::chrono::system_clock::now() + 1s);
}

TEST_F(FileCallerTest, ServiceStatusesArriveWithTheirTrailers) {
  // An empty optional is an expectation too: the trailer must then be absent, since the result of
  // metadata() is compared with it directly.
  struct Row {
    grpc::StatusCode code;
    const char* message;
    std::optional<std::string> retry_after;
    std::optional<std::string> error_code;
  };
  const Row rows[] = {
      {grpc::StatusCode::UNAVAILABLE, "busy", "7", std::nullopt},
      {grpc::StatusCode::FAILED_PRECONDITION, "moved on", std::nullopt, "BRANCH_MOVED"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", "1", "RATE_LIMITED"},
      {grpc::StatusCode::NOT_FOUND, "no such repository", std::nullopt, std::nullopt},
  };
  const auto& get = method("/kest.ksfs.v1.RepositoryService/GetRepository");
  // All four failures are queued before the first call. Each call uses up one script in order, so
  // call i must meet row i.
  for (const Row& row : rows)
    fake->script("/api/kest.ksfs.v1.RepositoryService/GetRepository",
                 failure(row.code, row.message, row.retry_after, row.error_code));
  for (const Row& row : rows) {
    v1::GetRepositoryResponse got;
    auto status = caller->unary(get, v1::GetRepositoryRequest(), got, CallOptions{{}, 5s});
    EXPECT_EQ(status.status.error_code(), row.code);
    EXPECT_EQ(status.status.error_message(), row.message);
    EXPECT_EQ(status.metadata("retry-after"), row.retry_after);
    EXPECT_EQ(status.metadata("x-kest-error-code"), row.error_code);
  }
}

TEST_F(FileCallerTest, DeadlineEndsASlowCallAsTimeoutExpired) {
  v1::StatResponse answer;
  // The reply is held for 5 s against a deadline of 200 ms, which leaves a wide margin between the
  // two outcomes.
  fake->script("/api/kest.ksfs.v1.FileService/Stat", reply(answer, 5s));
  v1::StatResponse got;
  // The answer would come after 5 s with OK: the status shows the deadline ended the call.
  auto status = caller->unary(method("/kest.ksfs.v1.FileService/Stat"), v1::StatRequest(), got, CallOptions{{}, 200ms});
  EXPECT_EQ(status.status.error_code(), grpc::StatusCode::CANCELLED);
  // The code is the same as for a call the client cancels, so the message is what identifies the
  // deadline; the stream test at the end relies on the same difference.
  EXPECT_EQ(status.status.error_message(), "Timeout expired");
}

TEST_F(FileCallerTest, RepliesOverTheServiceLimitAreRefused) {
  // 5 MiB: over the 4 MiB limit of RepositoryService, within FileService's 16 MiB.
  v1::GetRepositoryResponse big_repository;
  big_repository.mutable_repository()->set_name(std::string(5 * 1024 * 1024, 'x'));
  fake->script("/api/kest.ksfs.v1.RepositoryService/GetRepository", reply(big_repository));
  v1::GetRepositoryResponse got_repository;
  auto refused = caller->unary(method("/kest.ksfs.v1.RepositoryService/GetRepository"), v1::GetRepositoryRequest(),
                               got_repository, CallOptions{{}, 10s});
  // The size is judged on receipt, and the output message must stay untouched: no half-filled
  // repository may reach the code that made the call.
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_FALSE(got_repository.has_repository());

  v1::StatResponse big_stat;
  big_stat.mutable_entry()->set_metadata_json(std::string(5 * 1024 * 1024, 'x'));
  fake->script("/api/kest.ksfs.v1.FileService/Stat", reply(big_stat));
  v1::StatResponse got_stat;
  // The same 5 MiB payload passes here, which shows that the limit depends on the service and is
  // not one value for the whole channel.
  auto accepted = caller->unary(method("/kest.ksfs.v1.FileService/Stat"), v1::StatRequest(), got_stat, CallOptions{{}, 10s});
  ASSERT_TRUE(accepted.ok()) << accepted.status.error_message();
  EXPECT_EQ(got_stat.entry().metadata_json().size(), 5u * 1024 * 1024);

  // Past 16 MiB even FileService refuses.
  big_stat.mutable_entry()->set_metadata_json(std::string(17 * 1024 * 1024, 'x'));
  // 17 MiB is just over the 16 MiB limit, so FileService is shown to have a bound of its own and
  // not merely no limit.
  fake->script("/api/kest.ksfs.v1.FileService/Stat", reply(big_stat));
  auto too_big = caller->unary(method("/kest.ksfs.v1.FileService/Stat"), v1::StatRequest(), got_stat, CallOptions{{}, 10s});
  EXPECT_EQ(too_big.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
}

TEST_F(FileCallerTest, UndecodableReplyFailsTheCall) {
  // An Entry whose name is not UTF-8, inside a StatResponse.
  fake->script("/api/kest.ksfs.v1.FileService/Stat", {Step::raw({0x0a, 0x04, 0x1a, 0x02, 0xc3, 0x28}), Step::end()});
  v1::StatResponse got;
  auto status = caller->unary(method("/kest.ksfs.v1.FileService/Stat"), v1::StatRequest(), got, CallOptions{{}, 5s});
  EXPECT_EQ(status.status.error_code(), grpc::StatusCode::INTERNAL);
  // The error has to name the way down to the bad field, from the outer message to the inner one,
  // so that a broken reply can be traced.
  EXPECT_NE(status.status.error_message().find("StatResponse.entry > Entry.name"), std::string::npos)
      << status.status.error_message();
  // What was decoded before the bad field must not be left behind in the result.
  EXPECT_FALSE(got.has_entry());
}

TEST_F(FileCallerTest, UnscriptedPathIsUnimplemented) {
  v1::DiffResponse got;
  auto status = caller->unary(method("/kest.ksfs.v1.VersionService/Diff"), v1::DiffRequest(), got, CallOptions{{}, 5s});
  // The fake itself answers a path that has no script this way. The test of all client operations
  // further down builds on it to detect wrong paths.
  EXPECT_EQ(status.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Builds a batch with a single event and sets the caught-up position to that event's own sequence
// number, as if nothing more were waiting.
v1::WatchRepositoryResponse batch(std::uint64_t seq, const char* kind) {
  v1::WatchRepositoryResponse response;
  auto* event = response.add_events();
  event->set_repo_seq(seq);
  event->set_kind(kind);
  response.set_caught_up_seq(seq);
  return response;
}

TEST_F(FileCallerTest, WatchStreamPlaysHeadersBatchesSilenceAndError) {
  // The 400 ms of silence is longer than the 100 ms read below and far shorter than the 5 s one,
  // so the first must time out and the second must get the next batch.
  fake->script("/api/kest.ksfs.v1.EventService/WatchRepository",
               {Step::headers({{"x-watch", "1"}}), Step::reply(batch(5, "BranchChanged")), Step::silence(400ms),
                Step::reply(batch(6, "NodeRemoved")),
                Step::end(grpc::StatusCode::UNAVAILABLE, "going away", {{"retry-after", "2"}})});
  v1::WatchRepositoryRequest request;
  request.mutable_repository()->set_repo_id("r");
  request.set_after_seq(4);
  // No timeout is given, so the stream runs without a deadline, and the check on the recorded
  // request at the end expects none.
  auto stream = caller->stream(method("/kest.ksfs.v1.EventService/WatchRepository"), request,
                               CallOptions{{{"authorization", "Bearer x"}}, std::nullopt});
  ASSERT_TRUE(stream->await_headers(5s));
  auto found = stream->initial_metadata().find("x-watch");
  ASSERT_NE(found, stream->initial_metadata().end());
  EXPECT_EQ(found->second, "1");

  v1::WatchRepositoryResponse got;
  ASSERT_EQ(stream->read(got, 5s), Stream::Next::Message);
  EXPECT_EQ(got.events(0).kind(), "BranchChanged");
  // A read that times out must leave the stream usable: the batch with sequence 6 still arrives
  // through the next read.
  EXPECT_EQ(stream->read(got, 100ms), Stream::Next::Timeout);  // the service is silent
  ASSERT_EQ(stream->read(got, 5s), Stream::Next::Message);
  EXPECT_EQ(got.events(0).repo_seq(), 6u);
  // The status and its trailers are examined once a read has returned End, after both batches have
  // been delivered.
  ASSERT_EQ(stream->read(got, 5s), Stream::Next::End);
  EXPECT_EQ(stream->status().status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(stream->status().metadata("retry-after"), "2");

  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/kest.ksfs.v1.EventService/WatchRepository");
  EXPECT_EQ(requests[0].body, ksfs_proto::encode(request));
  EXPECT_EQ(requests[0].authorization_sha256, kest::encoding::hex(kest::crypto::sha256("Bearer x")));
  EXPECT_FALSE(requests[0].deadline);
}

TEST_F(FileCallerTest, DroppingASilentStreamCancelsIt) {
  // The silence is much longer than the 5 s wait below, so the script cannot finish by itself in
  // time to be mistaken for a cancel.
  fake->script("/api/kest.ksfs.v1.EventService/WatchRepository", {Step::headers(), Step::silence(30s)});
  {
    auto stream = caller->stream(method("/kest.ksfs.v1.EventService/WatchRepository"),
                                 v1::WatchRepositoryRequest(), CallOptions{});
    ASSERT_TRUE(stream->await_headers(5s));
    v1::WatchRepositoryResponse got;
    EXPECT_EQ(stream->read(got, 50ms), Stream::Next::Timeout);
  }
  // The stream was destroyed at the end of the block without a call to cancel(), so the cancel
  // seen by the service must come from its destruction.
  EXPECT_TRUE(fake->wait_for_cancels(1, 5s));
}

TEST_F(FileCallerTest, StreamThatEndsCleanlyReportsOk) {
  // The script has no closing step; running out of steps must end the stream with OK.
  fake->script("/api/kest.ksfs.v1.EventService/WatchRepository", {Step::reply(batch(1, "GrantAdopted"))});
  auto stream = caller->stream(method("/kest.ksfs.v1.EventService/WatchRepository"), v1::WatchRepositoryRequest(),
                               CallOptions{});
  v1::WatchRepositoryResponse got;
  ASSERT_EQ(stream->read(got, 5s), Stream::Next::Message);
  ASSERT_EQ(stream->read(got, 5s), Stream::Next::End);
  EXPECT_TRUE(stream->status().ok());
  // Reading past the end is allowed and reports End again instead of waiting for the 5 s.
  EXPECT_EQ(stream->read(got, 5s), Stream::Next::End);
}

TEST_F(FileCallerTest, StandingScriptAnswersEveryCall) {
  v1::IssueRetryScopeResponse answer;
  answer.set_retry_scope("s1");
  // Unlike script(), which serves one call per script, this answer stays in place, so a single
  // registration covers all three calls.
  fake->script_always("/api/kest.ksfs.v1.RepositoryService/IssueRetryScope", reply(answer));
  for (int i = 0; i < 3; ++i) {
    v1::IssueRetryScopeResponse got;
    auto status = caller->unary(method("/kest.ksfs.v1.RepositoryService/IssueRetryScope"),
                                v1::IssueRetryScopeRequest(), got, CallOptions{{}, 5s});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(got.retry_scope(), "s1");
  }
  EXPECT_EQ(fake->requests().size(), 3u);
}


TEST_F(FileCallerTest, EveryClientOperationUsesItsMethodPath) {
  // Each unary operation answers on its own path only; the service answers any other
  // path UNIMPLEMENTED, so a wrong path fails the call.
  for (const auto& row : ksfs_proto::methods) {
    // The streaming method is left out here and is scripted separately at the end of the test. An
    // empty body is a valid encoding of a message with no fields set, so it suits any reply type.
    if (row.kind == ksfs_proto::Kind::Unary)
      fake->script_always("/api" + std::string(row.path), {Step::raw({}), Step::end()});
  }
  const CallOptions options{{{"x-kest-client", "native"}}, 5s};
  ksfs_proto::FileServiceClient files(*caller);
  ksfs_proto::RepositoryServiceClient repositories(*caller);
  ksfs_proto::VersionServiceClient versions(*caller);
  // A braced list is evaluated from left to right, so the calls are sent in the order written. The
  // path check below depends on that: call i must match row i of the method table, so a new unary
  // method has to go into the same place in both and raise the count of 16.
  std::vector<bool> ok = {
      files.stat({}, options).ok(),
      files.list_directory({}, options).ok(),
      files.resolve_path({}, options).ok(),
      files.open_read({}, options).ok(),
      files.acquire_read_lease({}, options).ok(),
      files.begin_uploads({}, options).ok(),
      files.prepare_parts({}, options).ok(),
      files.cancel_upload({}, options).ok(),
      files.apply_edits({}, options).ok(),
      repositories.get_repository({}, options).ok(),
      repositories.issue_retry_scope({}, options).ok(),
      repositories.get_request_result({}, options).ok(),
      versions.list_history({}, options).ok(),
      versions.diff({}, options).ok(),
      versions.get_conflicts({}, options).ok(),
      versions.recover({}, options).ok(),
  };
  // Comparing whole vectors runs all the calls before judging, and the failure output shows which
  // positions went wrong.
  EXPECT_EQ(ok, std::vector<bool>(16, true));
  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 16u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/api" + std::string(ksfs_proto::methods[i].path));
    EXPECT_EQ(requests[i].header("x-kest-client"), "native");
  }

  fake->script("/api/kest.ksfs.v1.EventService/WatchRepository", {Step::reply(batch(3, "AdmissionReady"))});
  ksfs_proto::EventServiceClient events(*caller);
  auto stream = events.watch_repository({}, CallOptions{});
  v1::WatchRepositoryResponse got;
  ASSERT_EQ(stream->read(got, 5s), Stream::Next::Message);
  EXPECT_EQ(got.events(0).kind(), "AdmissionReady");
}


TEST_F(FileCallerTest, CancelAndDeadlineEndAWaitingStream) {
  const std::string path = "/api/kest.ksfs.v1.EventService/WatchRepository";
  // Scripted twice, because a script serves one call and both streams below use this path.
  fake->script(path, {Step::headers(), Step::silence(30s)});
  fake->script(path, {Step::headers(), Step::silence(30s)});
  const auto& watch = method("/kest.ksfs.v1.EventService/WatchRepository");
  v1::WatchRepositoryResponse got;

  auto cancelled = caller->stream(watch, v1::WatchRepositoryRequest(), CallOptions{});
  // The timeout shows that the stream is open and silent before cancel() is called, so the End
  // that follows is due to the cancel.
  EXPECT_EQ(cancelled->read(got, 50ms), Stream::Next::Timeout);
  cancelled->cancel();
  ASSERT_EQ(cancelled->read(got, 5s), Stream::Next::End);
  EXPECT_EQ(cancelled->status().status.error_code(), grpc::StatusCode::CANCELLED);

  // The stream stays silent for 30 s: its end within the read's wait is the deadline's.
  auto timed = caller->stream(watch, v1::WatchRepositoryRequest(), CallOptions{{}, 300ms});
  ASSERT_EQ(timed->read(got, 5s), Stream::Next::End);
  EXPECT_EQ(timed->status().status.error_code(), grpc::StatusCode::CANCELLED);
  // Both streams end as CANCELLED; the message tells this one, ended by its 300 ms deadline, from
  // the one cancelled by hand.
  EXPECT_EQ(timed->status().status.error_message(), "Timeout expired");
}

}  // namespace
}  // namespace fake_file_service
