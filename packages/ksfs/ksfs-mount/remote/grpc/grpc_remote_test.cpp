// GrpcRemote against the scripted fake file service and the byte server on loopback:
// metadata and paths, statuses, deadlines, reply limits, the hold gate end to end,
// byte reads with every storage fault, keep-alive HEADs, part uploads and the watch.
#include "remote/grpc/grpc_remote.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/async/race.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/async/test_support.h"
#include "byte_server.h"
#include "fake_file_service.h"
#include "ksfs_proto/async_call.h"
#include "ksfs_proto/frozen.h"

namespace ksfs_mount::remote::grpc {
namespace {

using namespace std::chrono_literals;
using fake_file_service::ByteServer;
using fake_file_service::FakeFileService;
using fake_file_service::Fault;
using fake_file_service::Step;
using ::grpc::StatusCode;

// A path is "/api/", the full proto service name and the method. It serves both as the key a
// script is filed under in the fake and as the value compared with the path a request came in on,
// so it must match what the client sends to the letter.
constexpr const char* stat_path = "/api/kest.ksfs.v1.FileService/Stat";
constexpr const char* diff_path = "/api/kest.ksfs.v1.VersionService/Diff";
constexpr const char* list_path = "/api/kest.ksfs.v1.FileService/ListDirectory";
constexpr const char* watch_path = "/api/kest.ksfs.v1.EventService/WatchRepository";
constexpr const char* apply_path = "/api/kest.ksfs.v1.FileService/ApplyEdits";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class GrpcRemoteTest : public ::testing::Test {
 protected:
  // Both servers listen before a test body runs, because a test builds its client from their
  // origins. A failed ASSERT in SetUp makes GoogleTest skip the body, so `fake` and `storage` are
  // set wherever they are used.
  void SetUp() override {
    auto started = FakeFileService::start();
    ASSERT_TRUE(started) << started.error().chain();
    fake = std::move(*started);
    auto bytes = ByteServer::start();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    storage = std::move(*bytes);
  }
  // The runtime outlives the calls it started: their completions end on it.
  void TearDown() override {
    // Waits up to 5000 × 2 ms = 10 s of real time for the count of calls to fall to zero.
    // GoogleTest runs this before it destroys the fixture's members, so the runtime and both
    // servers are still there for late completions.
    for (int i = 0; i < 5000 && ksfs_proto::calls_in_flight() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(ksfs_proto::calls_in_flight(), 0u);
  }

  Outcome<GrpcRemote> build(std::string origin, std::string token = "t0ken", ClientInfo info = {}) {
    // create() is a plain function that has to run inside a task of the runtime, hence the small
    // coroutine around it. block_on adds a result layer of its own: `made` says whether the task
    // ran through, and `*made` is the Outcome from create(), which may well be a refusal that the
    // caller inspects.
    auto made = runtime.rt().block_on([](std::string origin, std::string token, ClientInfo info,
                                         Timeouts timeouts) -> kest::async::Task<Outcome<GrpcRemote>> {
      co_return GrpcRemote::create(std::move(origin), std::move(token), std::move(info), timeouts);
    }(std::move(origin), std::move(token), std::move(info), timeouts));
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  GrpcRemote remote() {
    // The two extra slashes are deliberate. Tests that use this client still expect paths with a
    // single leading slash, such as stat_path, so they also depend on the origin's trailing
    // slashes being dropped.
    auto made = build(fake->origin() + "//");
    EXPECT_TRUE(made) << made.error().describe();
    return std::move(*made);
  }

  template <class T>
  Outcome<T> run(kest::async::Task<Outcome<T>> task) {
    // There are two layers here too: the outer result is that of the task, the inner one that of
    // the call. Only the outer one is checked, so a test can go on to examine a failed call. This
    // blocks the test thread, so a call that needs the fake clock moved must go through start()
    // instead.
    auto done = runtime.rt().block_on(std::move(task));
    EXPECT_TRUE(done) << done.error().chain();
    return std::move(*done);
  }
  // Starts `task` on the runtime; its outcome arrives in the future.
  template <class T>
  std::future<Outcome<T>> start(kest::async::Task<Outcome<T>> task) {
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes the task and the promise as parameters. Parameters are
    // moved into the coroutine's frame and live as long as it does, whereas captures would stay in
    // the closure object, which is gone at the end of this statement while the coroutine may still
    // be running.
    runtime.rt().spawn([](kest::async::Task<Outcome<T>> task, auto promise) -> kest::async::Task<> {
      promise->set_value(co_await std::move(task));
    }(std::move(task), promise));
    return future;
  }
  // Moves the fake clock on by `step` every 20 ms until `future` is ready, for at most
  // 20 s of real time (well short of the fake service's real 30 s silences), so that a
  // timer armed late on a loaded machine still comes due.
  template <class F>
  void advance_while_pending(F& future, std::chrono::nanoseconds step) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Each turn waits 20 ms of real time and then moves the clock, so 20 s allow about 1000 steps.
    // With a step of 1 s, a limit of 35 s on the fake clock is reached after roughly 0.7 s of real
    // time.
    while (future.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < end)
      runtime.clock->advance(step);
  }
  template <class T>
  Outcome<T> advance_until(std::future<Outcome<T>>& future, std::chrono::nanoseconds step) {
    // The clock stands still once this returns; the further 10 s are real time for a result
    // already on its way. get() empties the future, so the caller cannot read it a second time.
    advance_while_pending(future, step);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  // Declared first and therefore destroyed last: members go in reverse order, so both servers are
  // taken down while the runtime still exists.
  kest::async::testing::FakeRuntime runtime;
  // build() copies these values when it makes a client. A test that wants other limits must change
  // them before it calls build() or remote(); a later change reaches only clients built after it.
  Timeouts timeouts{.connect = 2s, .call = 2s, .silence = 35s};
  std::unique_ptr<FakeFileService> fake;
  std::unique_ptr<ByteServer> storage;
};

TEST_F(GrpcRemoteTest, ConstructionChecksOriginAndHeaderValues) {
  struct Case {
    std::string origin, token, key;
    std::optional<std::string> refusal;
  };
  // Plain http passes for localhost, for a 127.x address and for [::1], but not for a name that
  // merely ends in localhost, such as bucket.localhost. Header values fail on a line break, a tab,
  // DEL (0x7f) and non-ASCII bytes, even where those are well-formed UTF-8. No server is needed
  // for the accepted rows, since building a client connects nothing.
  const Case cases[] = {
      {"https://api.example", "t", "", std::nullopt},
      {"https://api.example///", "t", "k", std::nullopt},
      {"http://localhost:1", "t", "", std::nullopt},
      {"http://127.3.2.1:1", "t", "", std::nullopt},
      {"http://[::1]:1", "t", "", std::nullopt},
      {"http://api.example", "t", "", "the API origin is not an https origin"},
      {"http://bucket.localhost:1", "t", "", "the API origin is not an https origin"},
      {"ftp://api.example", "t", "", "the API origin is not an https origin"},
      {"not a url", "t", "", "the API origin is not a valid URL"},
      {"https://api.example", "line\nbreak", "", "the session token is not a valid header value"},
      {"https://api.example", "tab\there", "", "the session token is not a valid header value"},
      {"https://api.example", "caf\xc3\xa9", "", "the session token is not a valid header value"},
      {"https://api.example", "t", "key\x7f", "invalid metadata value"},
  };
  for (const auto& c : cases) {
    ClientInfo info;
    info.client_key = c.key;
    auto made = build(c.origin, c.token, info);
    if (!c.refusal) {
      EXPECT_TRUE(made) << c.origin << ": " << made.error().describe();
      continue;
    }
    ASSERT_FALSE(made) << c.origin;
    EXPECT_EQ(made.error().code, StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(made.error().message, *c.refusal);
    // An error must not quote the token it refuses. The ordinary token "t" is a letter that occurs
    // in the messages themselves, so for those rows the search is for a byte that no message
    // contains.
    EXPECT_EQ(made.error().message.find(c.token == "t" ? "\x01" : c.token), std::string::npos);
  }
}

TEST_F(GrpcRemoteTest, CallsCarryTheClientsMetadataOnApiPaths) {
  v1::StatResponse answer;
  answer.set_observed_repo_seq(9);
  // The answer is scripted for good rather than once, because stat is called three times below:
  // twice by the first client and once by the one with a key.
  fake->script_always(stat_path, fake_file_service::reply(answer));
  ClientInfo info;
  info.app_version = "2.3.1";
  auto made = build(fake->origin() + "/", "first", info);
  ASSERT_TRUE(made);
  GrpcRemote client = std::move(*made);

  v1::StatRequest request;
  request.set_node_id("n1");
  auto got = run(client.stat(request));
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_EQ(got->observed_repo_seq(), 9u);

  ASSERT_TRUE(client.set_token("second"));
  // The refused value must leave "second" in force. The stat that follows shows it: its request
  // carries the hash of "Bearer second".
  auto refused = client.set_token("bad\r\nheader");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the session token is not a valid header value");
  ASSERT_TRUE(run(client.stat(request)));
  // The watch stream carries the same headers.
  fake->script(watch_path, {Step::headers(), Step::end()});
  ASSERT_TRUE(run(client.watch({})));

  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, stat_path);
  EXPECT_EQ(requests[0].body, ksfs_proto::encode(request));
  EXPECT_EQ(requests[2].path, watch_path);
  // The fake keeps a hash of the authorization header, so the expected text is hashed too, with
  // the word Bearer and the space in front of the token.
  EXPECT_EQ(requests[0].authorization_sha256, kest::encoding::hex(kest::crypto::sha256("Bearer first")));
  EXPECT_EQ(requests[1].authorization_sha256, kest::encoding::hex(kest::crypto::sha256("Bearer second")));
  EXPECT_EQ(requests[2].authorization_sha256, kest::encoding::hex(kest::crypto::sha256("Bearer second")));
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-kest-client"), "native");
    // The application version "2.3.1" is digits and full stops, so it is joined to the library
    // version with a plus sign. This header puts a colon between name and version, the user agent
    // a slash. Of the user agent only the start is compared, since gRPC adds its own text after
    // it.
    EXPECT_EQ(r.header("x-client-version"), "ksfs-fskit:0.1.0+2.3.1");
    EXPECT_FALSE(r.header("x-kest-client-key"));
    EXPECT_TRUE(r.header("user-agent").value_or("").starts_with("ksfs-fskit/0.1.0+2.3.1")) << *r.header("user-agent");
    if (r.path == watch_path) continue;  // a stream has no deadline
    ASSERT_TRUE(r.deadline);
    // Deadlines run on the real clock, not the fake one. This reading of the clock comes after the
    // call was stamped, so now plus the 2 s limit stays an upper bound however slow the machine
    // is.
    EXPECT_LE(*r.deadline, std::chrono::system_clock::now() + timeouts.call + 100ms);
  }

  info.client_key = "key-1";
  auto keyed = build(fake->origin(), "t", info);
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(run(keyed->stat(request)));
  EXPECT_EQ(fake->requests().back().header("x-kest-client-key"), "key-1");
}

TEST_F(GrpcRemoteTest, StatusesPassThroughAndRepliesLoseTheirMetadata) {
  GrpcRemote client = remote();
  fake->script(stat_path, fake_file_service::failure(StatusCode::NOT_FOUND, "repo r: not found: node", std::nullopt,
                                                     "gone"));
  auto missing = run(client.stat({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error().message, "repo r: not found: node");
  EXPECT_EQ(missing.error().value("x-kest-error-code"), "gone");

  // ApplyEdits without a result, GetRepository without a repository, Recover without one.
  fake->script(apply_path, fake_file_service::reply(v1::ApplyEditsResponse()));
  // apply_edits hands out the CommitResult from inside the reply, so a reply without one has
  // nothing to return and becomes an INTERNAL error. get_repository below unwraps its reply in the
  // same way.
  auto applied = run(client.apply_edits({}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, StatusCode::INTERNAL);
  EXPECT_EQ(applied.error().message, "the reply has no commit result");
  fake->script("/api/kest.ksfs.v1.RepositoryService/GetRepository",
               fake_file_service::reply(v1::GetRepositoryResponse()));
  auto repository = run(client.get_repository({}));
  ASSERT_FALSE(repository);
  EXPECT_EQ(repository.error().message, "the reply has no repository");
  fake->script("/api/kest.ksfs.v1.VersionService/Recover", fake_file_service::reply(v1::RecoverResponse()));
  // recover and get_request_result return the whole reply, so a missing result is not an error
  // here. The caller has to ask has_result() before using it.
  auto recovered = run(client.recover({}));
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->has_result());
  fake->script("/api/kest.ksfs.v1.RepositoryService/GetRequestResult",
               fake_file_service::reply(v1::GetRequestResultResponse()));
  auto result = run(client.get_request_result({}));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_result());
}

TEST_F(GrpcRemoteTest, DeadlineAndUnreachableService) {
  // Must come before remote(), which passes the limits to the client. The fake answers after 5 s
  // of real time, so the 300 ms deadline ends the call first.
  timeouts.call = 300ms;
  GrpcRemote client = remote();
  fake->script(stat_path, fake_file_service::reply(v1::StatResponse(), 5s));
  auto late = run(client.stat({}));
  ASSERT_FALSE(late);
  // A call that runs out of time reports CANCELLED with this text, not DEADLINE_EXCEEDED. Code
  // that sorts failures by status code has to allow for that; a watch that does not open does
  // report DEADLINE_EXCEEDED.
  EXPECT_EQ(late.error().code, StatusCode::CANCELLED);
  EXPECT_EQ(late.error().message, "Timeout expired");

  // Nothing listens on the port: the channel cannot connect. The call's own deadline is
  // far off, so that on a loaded machine the refused connection still ends it first.
  timeouts.call = 20s;
  auto closed = build("http://127.0.0.1:1");
  ASSERT_TRUE(closed);
  auto unreachable = run(closed->stat({}));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, StatusCode::UNAVAILABLE);
  // build() used its default token, "t0ken", so this is the text that must not turn up in the
  // error.
  EXPECT_EQ(unreachable.error().message.find("t0ken"), std::string::npos);
}

TEST_F(GrpcRemoteTest, ReplyLimitsPerService) {
  GrpcRemote client = remote();
  // A string field of length L takes 1 + 4 + L bytes: exactly 4 MiB, then one byte more.
  for (std::size_t extra : {0u, 1u}) {
    v1::DiffResponse page;
    // 4194299 + 5 = 4194304, which is 4 MiB. The five bytes are one for the field key and four for
    // the length, as a varint takes four bytes for values from 2^21 up to 2^28 - 1. The limit is
    // inclusive: that size passes and one byte more gives RESOURCE_EXHAUSTED.
    page.set_next_page_token(std::string(4194299 + extra, 'p'));
    ASSERT_EQ(page.ByteSizeLong(), 4194304u + extra);
    fake->script(diff_path, fake_file_service::reply(page));
    auto got = run(client.diff({}));
    if (extra == 0) {
      ASSERT_TRUE(got) << got.error().describe();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, StatusCode::RESOURCE_EXHAUSTED);
    }
  }
  for (std::size_t extra : {0u, 1u}) {
    v1::ListDirectoryResponse page;
    // Directory listings have a limit of their own, four times as high: 16777211 + 5 = 16777216
    // bytes, or 16 MiB. The length still fits a four-byte varint, so the same overhead of five
    // applies.
    page.set_next_page_token(std::string(16777211 + extra, 'p'));
    ASSERT_EQ(page.ByteSizeLong(), 16777216u + extra);
    fake->script(list_path, fake_file_service::reply(page));
    auto got = run(client.list_directory({}));
    if (extra == 0) {
      ASSERT_TRUE(got) << got.error().describe();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, StatusCode::RESOURCE_EXHAUSTED);
    }
  }
}

// `message` with one more length-delimited field of raw bytes, as a broken service sends it.
std::string with_field(std::string message, int field, std::string_view bytes) {
  // The key byte is the field number shifted left by three, plus wire type 2 for length-delimited
  // data: field 3 gives 0x1a, field 5 gives 0x2a. One byte holds field numbers up to 15; a higher
  // one would need a key of several bytes.
  message.push_back(static_cast<char>(field << 3 | 2));
  std::size_t n = bytes.size();
  // Writes the length as a varint, lowest seven bits first, with the top bit set on each byte but
  // the last. 300 becomes 0xac 0x02; a length below 128 skips the loop and takes a single byte.
  for (; n >= 0x80; n >>= 7) message.push_back(static_cast<char>((n & 0x7f) | 0x80));
  message.push_back(static_cast<char>(n));
  message += bytes;
  return message;
}

TEST_F(GrpcRemoteTest, AListedEntryTheClientCannotReadIsLeftOutAlone) {
  GrpcRemote client = remote();
  auto good = [](const std::string& node, const std::string& name) {
    v1::Entry e;
    e.set_node_id(node);
    e.set_parent_node_id("n-dir");
    e.set_name(name);
    e.set_kind(v1::NODE_KIND_FILE);
    e.mutable_selection()->set_content_id("c-" + node);
    e.mutable_selection()->set_length(5);
    e.set_mtime_ns(7);
    return e;
  };
  // The name is left empty here and the bad one is appended as raw bytes further down. For a
  // string field that occurs more than once protobuf keeps the last value, so the appended name is
  // the one that counts.
  v1::Entry named = good("n-bad-name", "");
  v1::Entry selected = good("n-bad-content", "x.txt");
  // Protobuf merges repeated occurrences of an embedded message instead of replacing the first.
  // Clearing the selection makes the field 5 appended below the only one in this entry.
  selected.clear_selection();
  v1::Selection selection;
  // Entry 1: a name that is not UTF-8; entry 3: a content id inside its selection.
  const std::string bad_name = with_field(named.SerializeAsString(), 3, "caf\xc3");
  const std::string bad_selection =
      with_field(selected.SerializeAsString(), 5, with_field(selection.SerializeAsString(), 1, "\xff"));
  v1::ListDirectoryResponse head;
  head.set_next_page_token("next");
  head.set_selected_revision_id("rev-1");
  head.set_observed_repo_seq(42);
  const v1::Entry a = good("n-a", "a.txt"), b = good("n-b", "b.txt"), c = good("n-c", "c.txt");
  // The page is put together by hand: its own fields first, then five entries as field 1. Protobuf
  // parsers take fields in any order, and repeated entries keep the order in which they arrive, so
  // the three good ones must come out as a, b, c.
  std::string body = head.SerializeAsString();
  body = with_field(body, 1, a.SerializeAsString());
  body = with_field(body, 1, bad_name);
  body = with_field(body, 1, b.SerializeAsString());
  body = with_field(body, 1, bad_selection);
  body = with_field(body, 1, c.SerializeAsString());
  fake->script(list_path, {Step::raw(bytes_of(body)), Step::end()});

  ::testing::internal::CaptureStderr();
  auto got = run(client.list_directory({}));
  // Ends the capture before the first ASSERT. A failed ASSERT returns from the test at once, and
  // stderr would otherwise stay redirected.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().describe();
  ASSERT_EQ(got->entries_size(), 3);
  EXPECT_EQ(got->entries(0).SerializeAsString(), a.SerializeAsString());
  EXPECT_EQ(got->entries(1).SerializeAsString(), b.SerializeAsString());
  EXPECT_EQ(got->entries(2).SerializeAsString(), c.SerializeAsString());
  EXPECT_EQ(got->next_page_token(), "next");
  EXPECT_EQ(got->selected_revision_id(), "rev-1");
  EXPECT_EQ(got->observed_repo_seq(), 42u);
  // One line each, naming the node and not the bytes at fault.
  EXPECT_NE(logged.find("node n-bad-name "), std::string::npos) << logged;
  EXPECT_NE(logged.find("node n-bad-content "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("caf\xc3"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\xff"), std::string::npos) << logged;

  // The page's own fields stay strict: a page token that is not UTF-8 fails the page.
  fake->script(list_path, {Step::raw(bytes_of(with_field("", 2, "t\xff"))), Step::end()});
  // The raw reply is the four bytes 0x12 0x02 't' 0xff: field 2 with a length of 2. Leaving out
  // one bad entry costs that entry alone, but skipping a bad page token would make a partial
  // listing look complete, so the whole call fails.
  auto broken = run(client.list_directory({}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, StatusCode::INTERNAL);
}

TEST_F(GrpcRemoteTest, HoldStopsEveryCallUntilOneProbeAnswers) {
  GrpcRemote client = remote();
  // The third argument is the back-off in seconds and the fourth the error code that arrives as
  // x-kest-error-code. That code is what turns update_required() on.
  fake->script(stat_path, fake_file_service::failure(StatusCode::UNAVAILABLE, "come back later", "5",
                                                     "app_update_required"));
  ASSERT_FALSE(run(client.stat({})));
  EXPECT_TRUE(client.update_required());
  ASSERT_EQ(fake->requests().size(), 1u);

  // While held: every kind of call fails at once with the held status; nothing is sent.
  auto stat = run(client.stat({}));
  // No object is stored under this path and none is needed: the gate refuses the read before a
  // transfer begins, though storage is a different server from the one that asked for the pause.
  auto bytes = run(client.read(storage->url("/o"), "", 0, 4));
  v1::PartUpload part;
  part.set_upload_url(storage->url("/p"));
  auto put = run(client.put_part(part, std::make_shared<std::vector<std::uint8_t>>(bytes_of("abc"))));
  auto watch = run(client.watch({}));
  for (const Status* status : {&stat.error(), &bytes.error(), &put.error(), &watch.error()}) {
    EXPECT_EQ(status->code, StatusCode::UNAVAILABLE);
    EXPECT_EQ(status->message, "come back later");
    EXPECT_EQ(status->value("x-kest-error-code"), "app_update_required");
  }
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_TRUE(storage->requests().empty());

  // After the back-off one probe goes out; the others are stopped while it runs.
  runtime.clock->advance(5s);
  v1::StatResponse answer;
  // The 300 ms delay keeps the probe unanswered long enough for the second stat to run into the
  // gate.
  fake->script(stat_path, fake_file_service::failure(StatusCode::NOT_FOUND, "not found: node", std::nullopt,
                                                     std::nullopt, 300ms));
  auto probe = start(client.stat({}));
  // The count is a running total: the first stat and now the probe. Waiting for it makes sure that
  // the probe has passed the gate; without that, the next stat might become the probe itself.
  ASSERT_TRUE(fake->wait_for_requests(2, 5s));
  auto during = run(client.stat({}));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message, "come back later");
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  // Even a failure lifts the hold, as long as it is an ordinary answer from the service. NOT_FOUND
  // shows that the service is serving again.
  EXPECT_EQ(probe.get().error().code, StatusCode::NOT_FOUND);
  EXPECT_FALSE(client.update_required());
  fake->script(stat_path, fake_file_service::reply(answer));
  EXPECT_TRUE(run(client.stat({})));
  // The three are the stat that started the hold, the probe and this last call. The stat made
  // while the probe was running was never sent.
  EXPECT_EQ(fake->requests().size(), 3u);
}

TEST_F(GrpcRemoteTest, ProbeMarksMissingRepositoriesAndStopsAtOtherFailures) {
  GrpcRemote client = remote();
  const char* path = "/api/kest.ksfs.v1.RepositoryService/GetRepository";
  v1::GetRepositoryResponse found;
  found.mutable_repository()->set_name("one");
  fake->script(path, fake_file_service::reply(found));
  fake->script(path, fake_file_service::failure(StatusCode::NOT_FOUND, "no such repository"));
  fake->script(path, fake_file_service::reply(found));
  // The scripted answers are used up in order and decide the outcome, not the references. The
  // second is the missing one, and the third is still asked for after it.
  std::vector<v1::RepositoryRef> refs(3);
  refs[1].set_repo_id("gone");
  auto probed = run(client.probe(refs));
  ASSERT_TRUE(probed) << probed.error().describe();
  ASSERT_EQ(probed->size(), 3u);
  EXPECT_TRUE((*probed)[0]);
  EXPECT_FALSE((*probed)[1]);
  EXPECT_EQ((*probed)[2]->name(), "one");

  fake->script(path, fake_file_service::failure(StatusCode::PERMISSION_DENIED, "no"));
  auto denied = run(client.probe(refs));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, StatusCode::PERMISSION_DENIED);
  // Three requests from the first probe and one from the second, which ends at its first refusal
  // and does not ask for the other two.
  EXPECT_EQ(fake->requests().size(), 4u);
}

TEST_F(GrpcRemoteTest, ReadsExactlyTheSelectedBytes) {
  GrpcRemote client = remote();
  std::vector<std::uint8_t> object(10000);
  // Multiplying by 7 gives every byte value once in each run of 256, so a read shifted by a few
  // bytes cannot match by chance.
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(i * 7);
  storage->put("/o", object);
  const std::string etag = ByteServer::etag_of(object);

  // The end is exclusive here but inclusive in the Range header: 100 to 4196 is 4096 bytes and
  // goes out as bytes=100-4195. The query stays part of the request target, while the object is
  // stored under the bare path.
  auto got = run(client.read(storage->url("/o?sig=secret"), etag, 100, 4196));
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_EQ(*got, std::vector<std::uint8_t>(object.begin() + 100, object.begin() + 4196));
  auto requests = storage->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/o?sig=secret");
  EXPECT_EQ(requests[0].headers["range"], "bytes=100-4195");
  EXPECT_EQ(requests[0].headers["user-agent"], "ksfs-fskit/0.1.0");
  // The byte URL carries its own authority in its query. The session token belongs to the file
  // service and must not reach the storage host.
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_FALSE(requests[0].headers.contains("referer"));

  // An empty range is answered without any transfer, and a reversed range or an unsupported scheme
  // is refused just as early. The request count at the end is therefore still one.
  auto empty = run(client.read(storage->url("/o"), "", 5, 5));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto backwards = run(client.read(storage->url("/o"), "", 6, 5));
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().code, StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(backwards.error().message, "bytes 6..5");
  auto refused = run(client.read("ftp://x/o", "", 0, 1));
  EXPECT_EQ(refused.error().code, StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(storage->requests().size(), 1u);
}

TEST_F(GrpcRemoteTest, StorageFaultsBecomeTheirStatuses) {
  timeouts.call = 1s;  // the read client's longest wait for data
  GrpcRemote client = remote();
  std::vector<std::uint8_t> object(8192, 'x');
  storage->put("/o", object);
  const std::string etag = ByteServer::etag_of(object);
  struct Case {
    Fault fault;
    std::string validator;
    std::uint64_t end;
    StatusCode code;
    std::string message;  // empty: any
  };
  // An answer that is not the selected bytes of the selected version is FAILED_PRECONDITION, a
  // transfer that breaks off or stalls is UNAVAILABLE, and an HTTP error is UNKNOWN with the
  // status number as its text. In the last row the object simply ends early: 8192 bytes exist and
  // 20000 were asked for, hence OUT_OF_RANGE.
  const Case cases[] = {
      {Fault::WholeBody, "", 4096, StatusCode::FAILED_PRECONDITION, "the server did not serve the selected bytes"},
      {Fault::WrongEtag, etag, 4096, StatusCode::FAILED_PRECONDITION, "the server did not serve the selected bytes"},
      {Fault::None, "\"other\"", 4096, StatusCode::FAILED_PRECONDITION, "the server did not serve the selected bytes"},
      {Fault::ShortBody, "", 4096, StatusCode::UNAVAILABLE, ""},
      {Fault::Stall, "", 8192, StatusCode::UNAVAILABLE, ""},
      {Fault::Forbidden, "", 4096, StatusCode::UNKNOWN, "403"},
      {Fault::PreconditionFailed, "", 4096, StatusCode::UNKNOWN, "412"},
      {Fault::None, "", 20000, StatusCode::OUT_OF_RANGE, "read 8192 bytes of 20000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    storage->fault("/o", c.fault);
    auto got = run(client.read(storage->url("/o?sig=secret"), c.validator, 0, c.end));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code) << got.error().describe();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
    // Neither the query nor the path may appear in the description, since a byte URL can itself be
    // a secret.
    EXPECT_EQ(got.error().describe().find("secret"), std::string::npos);
    EXPECT_EQ(got.error().describe().find("/o"), std::string::npos);
  }
  storage->release_stalls();
  // A WrongEtag answer with no validator is read as usual.
  storage->fault("/o", Fault::WrongEtag);
  EXPECT_TRUE(run(client.read(storage->url("/o"), "", 0, 16)));
}

TEST_F(GrpcRemoteTest, ReadsKeepTheirOriginWarm) {
  GrpcRemote client = remote();
  storage->put("/o", bytes_of("0123456789"));
  ASSERT_TRUE(run(client.read(storage->url("/o?sig=1"), "", 0, 4)));
  // The keep-alive task must be asleep on the fake clock before the clock moves. Had it not armed
  // its timer yet, it would count its 50 s from the later time and the numbers below would be off.
  ASSERT_TRUE(runtime.clock->wait_for_sleepers(1, 5s));
  auto heads = [&] {
    std::size_t n = 0;
    for (const auto& r : storage->requests())
      if (r.method == "HEAD") {
        EXPECT_EQ(r.target, "/");
        ++n;
      }
    return n;
  };
  runtime.clock->advance(49s);
  EXPECT_EQ(heads(), 0u);
  runtime.clock->advance(1s);
  // One GET and two HEADs: each round sends a pair. The HEADs go to "/", so the signed query of
  // the read is not repeated.
  ASSERT_TRUE(storage->wait_for_requests(3, 5s));
  EXPECT_TRUE(kest::async::testing::eventually([&] { return heads() == 2; }));
  // Every 50 s of quiet, until 600 s after the read.
  for (std::size_t round = 2; round <= 11; ++round) {
    ASSERT_TRUE(runtime.clock->wait_for_sleepers(1, 5s));
    runtime.clock->advance(50s);
    EXPECT_TRUE(kest::async::testing::eventually([&] { return heads() == 2 * round; })) << heads();
  }
  // 600 s after the read the task ends and the origin goes quiet.
  ASSERT_TRUE(runtime.clock->wait_for_sleepers(1, 5s));
  runtime.clock->advance(50s);
  EXPECT_TRUE(kest::async::testing::eventually([&] { return runtime.clock->sleepers() == 0; }));
  runtime.clock->advance(100s);
  // Real time for a stray HEAD to arrive, since an advance of the fake clock does not wait for
  // network traffic. The count has to stay at 11 × 2 = 22.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heads(), 22u);
}

TEST_F(GrpcRemoteTest, PutsPartsInFramesAndReadsTheLinkAnswers) {
  GrpcRemote client = remote();
  auto part_bytes = std::make_shared<std::vector<std::uint8_t>>(200000);
  for (std::size_t i = 0; i < part_bytes->size(); ++i) (*part_bytes)[i] = static_cast<std::uint8_t>(i);
  v1::PartUpload part;
  part.set_upload_url(storage->url("/parts/1?X-Signature=secret"));
  (*part.mutable_upload_headers())["x-amz-acl"] = "private";
  ASSERT_TRUE(run(client.put_part(part, part_bytes)));
  EXPECT_EQ(storage->object("/parts/1"), *part_bytes);
  auto sent = storage->requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.headers["content-length"], "200000");
  EXPECT_EQ(sent.headers["x-amz-acl"], "private");
  // libcurl may announce a large body with "Expect: 100-continue" and hold it back for an answer.
  // The lookup yields an empty string when the header is absent, so this passes when none was
  // sent.
  EXPECT_EQ(sent.headers["expect"], "");
  EXPECT_FALSE(sent.headers.contains("transfer-encoding"));

  auto small = std::make_shared<std::vector<std::uint8_t>>(bytes_of("abc"));
  // Expiry times are set against the runtime's clock, which stands still here. now_ns - 1 is
  // therefore just past and now_ns + 1 s still ahead, however long the rows take.
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          runtime.clock->system_now().time_since_epoch()).count();
  struct Case {
    Fault fault;
    bool direct;
    std::int64_t expires_at_ns;
    std::optional<std::string> message;  // none: success
  };
  // Upload headers on the link mark the direct case and change how an answer is read. With them
  // 412 counts as success, and 403 becomes a text that depends on the expiry time; without them
  // the bare status number is reported, even for an expired link. An expiry of 0, the value of an
  // unset field, gives the refusal and not the expiry text.
  const Case cases[] = {
      {Fault::PreconditionFailed, true, 0, std::nullopt},
      {Fault::PreconditionFailed, false, 0, "412"},
      {Fault::Forbidden, true, 0, "Storage refused this link"},
      {Fault::Forbidden, true, now_ns + 1'000'000'000, "Storage refused this link"},
      {Fault::Forbidden, true, now_ns - 1, "This link has expired"},
      {Fault::Forbidden, false, now_ns - 1, "403"},
  };
  for (const auto& c : cases) {
    v1::PartUpload link;
    link.set_upload_url(storage->url("/parts/2"));
    link.set_expires_at_ns(c.expires_at_ns);
    if (c.direct) (*link.mutable_upload_headers())["x-amz-acl"] = "private";
    storage->fault("/parts/2", c.fault);
    auto put = run(client.put_part(link, small));
    if (!c.message) {
      EXPECT_TRUE(put) << put.error().describe();
      continue;
    }
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, *c.message);
  }

  // A header the client controls, or a value with a line break, fails unsent.
  const std::size_t before = storage->requests().size();
  // Content-Length follows from the part's bytes, so a link may not set it. A value with CR LF
  // would begin a header line of its own, and a space is not allowed in a header name. The error
  // must not repeat the offending value either.
  for (auto [name, value] : {std::pair<std::string, std::string>{"Content-Length", "3"},
                             {"x-a", "v\r\nHost: evil"}, {"bad name", "v"}}) {
    v1::PartUpload link;
    link.set_upload_url(storage->url("/parts/3"));
    (*link.mutable_upload_headers())[name] = value;
    auto put = run(client.put_part(link, small));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().code, StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(put.error().message.find("evil"), std::string::npos);
  }
  EXPECT_EQ(storage->requests().size(), before);
}

TEST_F(GrpcRemoteTest, AStalledUploadEndsAfterTheWindow) {
  GrpcRemote client = remote();
  // A receiver that takes nothing: the last frame of 8 MiB never goes out.
  v1::PartUpload part;
  part.set_upload_url(storage->url("/parts/slow"));
  storage->fault("/parts/slow", Fault::Stall);
  // Uses start() rather than run(), because this thread has to move the clock while the upload
  // hangs. The 8 MiB are meant to exceed what the socket buffers take in, so that sending itself
  // comes to a stop.
  auto put = start(client.put_part(part, std::make_shared<std::vector<std::uint8_t>>(8 * 1024 * 1024, 'z')));
  ASSERT_TRUE(storage->wait_for_requests(1, 5s));
  auto stalled = advance_until(put, 1s);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(stalled.error().message, "The connection stopped taking the upload");
  storage->release_stalls();

  // Once the last frame is out the receiver gets one more second per 34,952 bytes to
  // answer: none for 34,951 bytes, three for 104,856.
  struct Case {
    std::size_t bytes;
    std::chrono::seconds extra;
  };
  // Only whole multiples of 34,952 count: 34,951 bytes add nothing to the 2 s window, while
  // 104,856 bytes add 3 s and make it 5 s.
  for (const Case& c : {Case{34951, 0s}, Case{3 * 34952, 3s}}) {
    SCOPED_TRACE(c.bytes);
    const std::string path = "/parts/quiet-" + std::to_string(c.bytes);
    v1::PartUpload quiet;
    quiet.set_upload_url(storage->url(path));
    storage->fault(path, Fault::Stall);
    const std::size_t before = storage->requests().size();
    auto pending = start(client.put_part(quiet, std::make_shared<std::vector<std::uint8_t>>(c.bytes, 'q')));
    ASSERT_TRUE(storage->wait_for_requests(before + 1, 5s));
    ASSERT_TRUE(runtime.clock->wait_for_sleepers(1, 5s));
    std::this_thread::sleep_for(200ms);  // every frame handed to the socket
    // Stops 1 ms short of the limit: at 1.999 s for the small part and at 4.999 s for the large
    // one. The 300 ms of real waiting then give a timer that fired too early the chance to show
    // itself before the last millisecond is added.
    runtime.clock->advance(timeouts.call + c.extra - 1ms);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    runtime.clock->advance(1ms);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get().error().code, StatusCode::DEADLINE_EXCEEDED);
    storage->release_stalls();
  }
}

v1::WatchRepositoryResponse batch(std::uint64_t seq) {
  v1::WatchRepositoryResponse b;
  b.set_caught_up_seq(seq);
  b.add_events()->set_repo_seq(seq);
  return b;
}

TEST_F(GrpcRemoteTest, WatchDeliversBatchesThenItsStatus) {
  GrpcRemote client = remote();
  fake->script(watch_path, {Step::headers(), Step::reply(batch(1)), Step::reply(batch(2)),
                            Step::end(StatusCode::UNAVAILABLE, "restarting", {{"retry-after", "7"}})});
  auto opened = run(client.watch({}));
  ASSERT_TRUE(opened) << opened.error().describe();
  // The coroutine takes the Watch by value, so its frame owns the stream until the loop is done.
  // The loop ends either when the await itself fails or when next() yields an empty optional,
  // which is the end of the sequence.
  auto items = runtime.rt().block_on([](Watch watch) -> kest::async::Task<std::vector<WatchItem>> {
    std::vector<WatchItem> items;
    while (true) {
      auto item = co_await watch.next();
      if (!item || !*item) break;
      items.push_back(std::move(**item));
    }
    co_return items;
  }(std::move(*opened)));
  ASSERT_TRUE(items);
  // Two batches and then the status. In a WatchItem alternative 0 is a batch and alternative 1 the
  // status of a stream that failed.
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(std::get<0>((*items)[0]).caught_up_seq(), 1u);
  EXPECT_EQ(std::get<0>((*items)[1]).caught_up_seq(), 2u);
  EXPECT_EQ(std::get<1>((*items)[2]).message, "restarting");
  // The stream's error reached the gate.
  auto held = run(client.stat({}));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "restarting");

  // A clean end is the end of the sequence, with no status.
  runtime.clock->advance(7s);
  fake->script(watch_path, {Step::headers(), Step::reply(batch(3)), Step::end()});
  // The 7 s of the retry-after value have passed, so this watch is the one call the gate lets
  // through as its probe.
  auto again = run(client.watch({}));
  ASSERT_TRUE(again) << again.error().describe();
  auto count = runtime.rt().block_on([](Watch watch) -> kest::async::Task<std::size_t> {
    std::size_t n = 0;
    while (true) {
      auto item = co_await watch.next();
      if (!item || !*item) co_return n;
      EXPECT_EQ((*item)->index(), 0u);
      ++n;
    }
  }(std::move(*again)));
  EXPECT_EQ(count.value_or(0), 1u);
}

TEST_F(GrpcRemoteTest, WatchRefusedWithoutHeadersFailsAtOnceWithTheServicesStatus) {
  GrpcRemote client = remote();
  fake->script(watch_path, {Step::end(StatusCode::FAILED_PRECONDITION, "RESYNC_REQUIRED: behind the kept log")});
  // The stream ends before any headers, so watch() itself fails and there is no Watch to read
  // from. Once headers have arrived, a failure comes as the last item of the sequence instead.
  auto refused = run(client.watch({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().message, "RESYNC_REQUIRED: behind the kept log");
}

TEST_F(GrpcRemoteTest, WatchThatNeverOpensOrGoesSilent) {
  GrpcRemote client = remote();
  fake->script(watch_path, {Step::silence(30s), Step::headers(), Step::end()});
  const std::size_t before = fake->requests().size();
  auto pending = start(client.watch({}));
  // The fake takes the call's script before the clock runs past its time limit: a call
  // given up before it reached the fake would leave this script to the next watch.
  ASSERT_TRUE(fake->wait_for_requests(before + 1, 5s));
  auto never = advance_until(pending, 1s);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(never.error().message, "the watch did not open");

  fake->script(watch_path, {Step::headers(), Step::silence(30s), Step::end()});
  auto opened = run(client.watch({}));
  ASSERT_TRUE(opened) << opened.error().describe();
  auto item = std::make_shared<std::promise<std::optional<WatchItem>>>();
  auto future = item->get_future();
  runtime.rt().spawn([](Watch watch, auto item) -> kest::async::Task<> {
    auto got = co_await watch.next();
    // A failed await is turned into an empty optional, so the promise is still fulfilled and the
    // check below fails with a message instead of running out its wait.
    item->set_value(got ? std::move(*got) : std::nullopt);
  }(std::move(*opened), item));
  advance_while_pending(future, 1s);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto got = future.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got).code, StatusCode::UNAVAILABLE);
  EXPECT_EQ(std::get<1>(*got).message, "the watch went silent");
}

TEST_F(GrpcRemoteTest, DroppingACallCancelsItsRpcAndADroppedWatchEndsItsStream) {
  GrpcRemote client = remote();
  fake->script(stat_path, fake_file_service::reply(v1::StatResponse(), 10s));
  auto abandoned = start([](GrpcRemote client) -> kest::async::Task<Outcome<v1::StatResponse>> {
    // When the timer wins, the result is empty and the unfinished stat task is destroyed, which
    // has to cancel the RPC. The timer runs on the fake clock, while the scripted answer is 10 s
    // of real time away.
    auto raced = co_await kest::async::with_timeout(1s, client.stat({}));
    if (!raced) co_return failed(make_status(StatusCode::DEADLINE_EXCEEDED, "given up"));
    co_return std::move(*raced);
  }(client));
  // The RPC must have reached the fake before the clock moves; otherwise there might be nothing
  // there to cancel, and the wait for a cancel below would fail.
  ASSERT_TRUE(fake->wait_for_requests(1, 5s));
  auto given_up = advance_until(abandoned, 1s);
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().message, "given up");
  EXPECT_TRUE(fake->wait_for_cancels(1, 5s));
  // The call was dropped, not answered: the gate heard nothing and stays open.
  EXPECT_EQ(client.hold().state(), Hold::State::open);

  // A consumer that leaves: the reader notices at its next send and ends the stream.
  fake->script(watch_path, {Step::headers(), Step::reply(batch(1)), Step::reply(batch(2)), Step::reply(batch(3)),
                            Step::silence(20s), Step::end()});
  {
    // The Watch is destroyed at the closing brace without being read. The wait below asks for two
    // cancels because the count is a running total that includes the abandoned stat.
    auto opened = run(client.watch({}));
    ASSERT_TRUE(opened);
  }
  EXPECT_TRUE(fake->wait_for_cancels(2, 5s));
}

TEST_F(GrpcRemoteTest, AReadRacedAgainstATimerCompletes) {
  GrpcRemote client = remote();
  storage->put("/o", bytes_of("0123456789"));
  auto got = run([](GrpcRemote client, std::string url) -> kest::async::Task<Outcome<std::vector<std::uint8_t>>> {
    // Nothing moves the fake clock here, so the 30 s timer cannot fire and the read has to win.
    // This covers a transfer that finishes while a timer task waits beside it.
    auto raced = co_await kest::async::with_timeout(30s, client.read(url, "", 0, 4));
    if (!raced) co_return failed(make_status(StatusCode::DEADLINE_EXCEEDED, "given up"));
    co_return std::move(*raced);
  }(client, storage->url("/o")));
  EXPECT_TRUE(got);
}

TEST_F(GrpcRemoteTest, APutRacedAgainstATimerCompletes) {
  GrpcRemote client = remote();
  v1::PartUpload part;
  part.set_upload_url(storage->url("/parts/raced"));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(200000, 'r');
  auto got = run([](GrpcRemote client, v1::PartUpload part, std::shared_ptr<std::vector<std::uint8_t>> bytes)
                     -> kest::async::Task<Outcome<void>> {
    // The same race for an upload, whose result carries no value. The stored object is compared as
    // well, so that a success reported before all 200000 bytes had arrived would be noticed.
    auto raced = co_await kest::async::with_timeout(30s, client.put_part(part, bytes));
    if (!raced) co_return failed(make_status(StatusCode::DEADLINE_EXCEEDED, "given up"));
    co_return std::move(*raced);
  }(client, part, bytes));
  EXPECT_TRUE(got);
  EXPECT_EQ(storage->object("/parts/raced"), *bytes);
}

}  // namespace
}  // namespace ksfs_mount::remote::grpc
