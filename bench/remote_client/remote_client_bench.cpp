// The remote client's byte reads of 8 MiB ranges beside libcurl fetching the same
// ranges on its own, and its awaited unary call beside the blocking call helper, both
// against the fakes on loopback and the unary calls also against a service that
// answers at once. `compare` prints the ratios.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "base/async/runtime.h"
#include "byte_server.h"
#include "fake_file_service.h"
#include "ksfs_proto/clients.h"
#include "remote/grpc/grpc_remote.h"

namespace {

using namespace std::chrono_literals;
using ksfs_mount::remote::Outcome;
using ksfs_mount::remote::grpc::GrpcRemote;
namespace v1 = ksfs_proto::v1;

constexpr std::uint64_t range_bytes = 8 * 1024 * 1024;
// The object is two ranges long, so both read benchmarks move `at` through 0, 8388608 and back to
// 0, and no range runs past the end.
constexpr std::uint64_t object_bytes = 2 * range_bytes;

// A service that answers every call at once with one fixed message, so that the
// comparison of the two clients is not lost in the fake's own time per call.
class QuickService final : public grpc::CallbackGenericService {
 public:
  explicit QuickService(const google::protobuf::Message& answer) : answer_(answer.SerializeAsString()) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Answer(answer_);
  }

 private:
  // One call's reactor, which owns itself: CreateReactor makes it with new, and gRPC's last
  // callback, OnDone, deletes it. request and reply are fields because gRPC still uses them after
  // the method that started the operation has returned.
  struct Answer final : grpc::ServerGenericBidiReactor {
    explicit Answer(const std::string& bytes) {
      grpc::Slice slice(bytes);
      reply = grpc::ByteBuffer(&slice, 1);
      StartRead(&request);
    }
    void OnReadDone(bool ok) override {
      // ok is false when the client closes its side without a message. The call has to be finished
      // on that path too, as OnDone would otherwise not come and the reactor would stay allocated.
      if (ok)
        StartWriteAndFinish(&reply, grpc::WriteOptions(), grpc::Status::OK);
      else
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
    }
    void OnDone() override { delete this; }
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
  };
  std::string answer_;
};

// The runtime, servers and clients that the benchmarks share. quick_service reaches the server as
// a bare pointer, so it has to live as long as quick does.
struct Stack {
  std::unique_ptr<kest::async::Runtime> runtime;
  std::unique_ptr<fake_file_service::ByteServer> storage;
  std::unique_ptr<fake_file_service::FakeFileService> service;
  GrpcRemote client;
  std::unique_ptr<QuickService> quick_service;
  std::unique_ptr<grpc::Server> quick;
  int quick_port = 0;
  GrpcRemote quick_client;

  Stack() {
    runtime = std::move(*kest::async::Runtime::create({.workers = 4, .blocking_threads = 2}));
    storage = std::move(*fake_file_service::ByteServer::start());
    std::vector<std::uint8_t> object(object_bytes);
    for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(i * 131);
    storage->put("/object", std::move(object));
    service = std::move(*fake_file_service::FakeFileService::start());
    v1::StatResponse answer;
    answer.set_observed_repo_seq(1);
    service->script_always("/api/kest.ksfs.v1.FileService/Stat", fake_file_service::reply(answer));
    // The coroutine lambda captures nothing and takes origin by value, so the string lives in the
    // coroutine's own frame. The two dereferences below unwrap first block_on's result, then the
    // outcome of create.
    auto made = runtime->block_on([](std::string origin) -> kest::async::Task<Outcome<GrpcRemote>> {
      co_return GrpcRemote::create(origin, "bench", {}, {});
    }(service->origin()));
    client = std::move(**made);

    quick_service = std::make_unique<QuickService>(answer);
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(quick_service.get());
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &quick_port);
    // Port 0 above asks the system for a free port, and the number reaches quick_port only when
    // the server starts, so quick_origin() must not be called before this line.
    quick = builder.BuildAndStart();
    auto quick_made = runtime->block_on([](std::string origin) -> kest::async::Task<Outcome<GrpcRemote>> {
      co_return GrpcRemote::create(origin, "bench", {}, {});
    }(quick_origin()));
    quick_client = std::move(**quick_made);
  }
  std::string quick_target() const { return "127.0.0.1:" + std::to_string(quick_port); }
  std::string quick_origin() const { return "http://" + quick_target(); }
  static Stack& get() {
    // Built by the first benchmark that asks, ahead of its timed loop, and never deleted, so no
    // teardown of servers and runtime runs at exit.
    static Stack* stack = new Stack;
    return *stack;
  }
};

void BM_RemoteRead8MiB(benchmark::State& state) {
  Stack& s = Stack::get();
  const std::string url = s.storage->url("/object");
  std::uint64_t at = 0;
  for (auto _ : state) {
    auto got = s.runtime->block_on(s.client.read(url, "", at, at + range_bytes));
    if (!got || !*got || (*got)->size() != range_bytes) state.SkipWithError("read failed");
    at = (at + range_bytes) % object_bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * range_bytes));
}
// The transfer is served by other threads than this one, so wall time is the measure; this
// thread's CPU time would leave their work out.
BENCHMARK(BM_RemoteRead8MiB)->UseRealTime();

// libcurl's write callback, called once for each piece of the body that arrives. Returning a
// number other than size * count would make libcurl abort the transfer.
std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  body->append(data, size * count);
  return size * count;
}

void BM_CurlRead8MiB(benchmark::State& state) {
  Stack& s = Stack::get();
  const std::string url = s.storage->url("/object");
  // One handle serves all iterations, which lets libcurl keep its connection open between fetches.
  CURL* easy = curl_easy_init();
  std::string body;
  body.reserve(range_bytes);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  std::uint64_t at = 0;
  for (auto _ : state) {
    body.clear();
    // An HTTP range names its last byte, unlike the half-open pair given to read() above: the
    // first is 0-8388607, the second 8388608-16777215. A server that ignored the range would send
    // 16 MiB and fail the length check.
    const std::string range = std::to_string(at) + "-" + std::to_string(at + range_bytes - 1);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != range_bytes) state.SkipWithError("fetch failed");
    at = (at + range_bytes) % object_bytes;
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * range_bytes));
}
BENCHMARK(BM_CurlRead8MiB)->UseRealTime();

// Calls in a row per iteration, so that the test thread's hop onto the runtime (which
// the engine's own tasks never make) is spread over them.
constexpr int calls = 16;

// Awaits each call before starting the next and stops at the first failure. client is held by
// reference and must outlive the task; remote_unary sees to that by blocking until the task ends.
kest::async::Task<bool> stat_in_a_row(const GrpcRemote& client) {
  for (int i = 0; i < calls; ++i)
    if (!co_await client.stat({})) co_return false;
  co_return true;
}

void remote_unary(benchmark::State& state, const GrpcRemote& client) {
  Stack& s = Stack::get();
  for (auto _ : state) {
    auto got = s.runtime->block_on(stat_in_a_row(client));
    if (!got || !*got) state.SkipWithError("call failed");
  }
  // Items are single calls: 10 iterations count as 160.
  state.SetItemsProcessed(state.iterations() * calls);
}

void blocking_unary(benchmark::State& state, const std::string& target) {
  // Caller, channel and options are made once, outside the timed loop, and the calls are made from
  // the benchmark thread without block_on.
  ksfs_proto::Caller caller(ksfs_proto::make_channel(target, grpc::InsecureChannelCredentials()), "/api");
  ksfs_proto::CallOptions options{.metadata = {{"authorization", "Bearer bench"}}, .timeout = 10s};
  for (auto _ : state) {
    for (int i = 0; i < calls; ++i)
      if (!ksfs_proto::call(caller, v1::StatRequest(), options).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations() * calls);
}

void BM_RemoteUnary(benchmark::State& state) { remote_unary(state, Stack::get().client); }
BENCHMARK(BM_RemoteUnary)->UseRealTime();
void BM_BlockingUnary(benchmark::State& state) { blocking_unary(state, Stack::get().service->target()); }
BENCHMARK(BM_BlockingUnary)->UseRealTime();
void BM_RemoteUnaryQuick(benchmark::State& state) { remote_unary(state, Stack::get().quick_client); }
BENCHMARK(BM_RemoteUnaryQuick)->UseRealTime();
void BM_BlockingUnaryQuick(benchmark::State& state) { blocking_unary(state, Stack::get().quick_target()); }
BENCHMARK(BM_BlockingUnaryQuick)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
