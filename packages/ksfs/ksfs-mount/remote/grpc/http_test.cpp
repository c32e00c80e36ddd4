// Http over several engines against the byte server on loopback: parallel transfers
// spread over the engines and each gets its own bytes; a lone caller stays on the first
// engine; a cancelled transfer leaves its engine; the stall watchdog ends a stalled
// upload whichever engine carries it; the connections of a busy moment stay pooled; a
// request goes out from the thread that sends it, with every runtime thread busy.
#include "remote/grpc/http.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "base/async/race.h"
#include "base/async/test_support.h"
#include "byte_server.h"

namespace ksfs_mount::remote::grpc {
namespace {

using namespace std::chrono_literals;
using fake_file_service::ByteServer;
using fake_file_service::Fault;
using Outcome = kest::expected<HttpResponse, HttpFailure>;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = ByteServer::start();
    ASSERT_TRUE(bytes) << bytes.error().chain();
    storage = std::move(*bytes);
    object.resize(3 << 20);
    for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 13));
    storage->put("/o", object);
    auto made = Http::create(runtime.rt().io_context().get_executor(), *runtime.clock, "http-test/1", 2s, 4);
    ASSERT_TRUE(made) << made.error().chain();
    http = std::move(*made);
  }

  HttpRequest range_of(const std::string& path, std::size_t first, std::size_t count) {
    HttpRequest request;
    request.target = *parse_target(storage->url(path), Loopback::with_subnames, true);
    request.headers.emplace_back("range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + count - 1));
    request.read_timeout = 30s;
    return request;
  }
  // Starts `task` on the runtime; its outcome arrives in the future.
  std::future<Outcome> start(kest::async::Task<Outcome> task) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    runtime.rt().spawn([](kest::async::Task<Outcome> task, auto promise) -> kest::async::Task<> {
      promise->set_value(co_await std::move(task));
    }(std::move(task), promise));
    return future;
  }
  // A transfer given up after 1 s on the fake clock.
  std::future<Outcome> abandoned(HttpRequest request) {
    return start([](std::shared_ptr<Http> http, HttpRequest request) -> kest::async::Task<Outcome> {
      auto raced = co_await kest::async::with_timeout(1s, http->send(std::move(request)));
      if (!raced) co_return kest::unexpected(HttpFailure{"given up"});
      co_return std::move(*raced);
    }(http, std::move(request)));
  }
  // Moves the fake clock on until `f` is ready; whether it was given up.
  bool given_up(std::future<Outcome>& f) {
    for (int i = 0; i < 500 && f.wait_for(20ms) != std::future_status::ready; ++i) runtime.clock->advance(1s);
    if (f.wait_for(10s) != std::future_status::ready) return false;
    auto got = f.get();
    return !got && got.error().text == "given up";
  }
  bool idle() {
    return kest::async::testing::eventually([&] { return http->under_way() == std::vector<std::size_t>(4, 0); });
  }

  kest::async::testing::FakeRuntime runtime;
  std::unique_ptr<ByteServer> storage;
  std::vector<std::uint8_t> object;
  std::shared_ptr<Http> http;
};

TEST_F(HttpTest, ParallelTransfersSpreadOverTheEnginesAndGetTheirOwnBytes) {
  // Stalled transfers stay under way: eight of them take two on every engine.
  storage->fault("/stuck", Fault::Stall, 8);
  storage->put("/stuck", object);
  std::vector<std::future<Outcome>> stuck;
  for (std::size_t i = 0; i < 8; ++i) stuck.push_back(abandoned(range_of("/stuck", i * 1000, 1 << 20)));
  ASSERT_TRUE(storage->wait_for_requests(8, 10s));
  EXPECT_EQ(http->under_way(), std::vector<std::size_t>(4, 2));
  for (auto& f : stuck) EXPECT_TRUE(given_up(f));
  ASSERT_TRUE(idle());
  storage->release_stalls();

  // Many at once, each a different range: every one gets exactly its bytes.
  struct Range {
    std::size_t first, count;
  };
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < 24; ++i) ranges.push_back({i * 97'001 % (2 << 20), (1 << 20) - i * 4099});
  std::vector<std::future<Outcome>> running;
  for (const auto& r : ranges) running.push_back(start(http->send(range_of("/o", r.first, r.count))));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(running[i].wait_for(30s), std::future_status::ready);
    auto got = running[i].get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 206);
    ASSERT_EQ(got->body.size(), ranges[i].count);
    EXPECT_TRUE(std::equal(got->body.begin(), got->body.end(), object.begin() + ranges[i].first));
  }
  EXPECT_TRUE(idle());
}

TEST_F(HttpTest, ConnectionsOfABusyMomentStayPooledForTheNext) {
  // 32 large transfers at once put at most eight on each engine, so eight connections an
  // engine serve two such moments with a lone transfer between them: none closed and
  // opened again.
  auto wave = [&] {
    std::vector<std::future<Outcome>> running;
    for (std::size_t i = 0; i < 32; ++i) running.push_back(start(http->send(range_of("/o", i * 4096, 1 << 20))));
    for (auto& f : running) {
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
      auto got = f.get();
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->body.size(), std::size_t{1} << 20);
    }
    ASSERT_TRUE(idle());
  };
  wave();
  EXPECT_GT(storage->connections(), 4u);  // the transfers ran side by side
  auto lone = start(http->send(range_of("/o", 0, 16)));
  ASSERT_EQ(lone.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(lone.get());
  wave();
  EXPECT_LE(storage->connections(), 32u);
}

TEST_F(HttpTest, ALoneCallerStaysOnTheFirstEngine) {
  for (int i = 0; i < 3; ++i) {
    auto task = http->send(range_of("/o", 0, 16));
    auto running = start(std::move(task));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(running.get());
  }
  // One stalled transfer sits on the first engine; the next goes to the second.
  ASSERT_TRUE(idle());
  storage->fault("/o", Fault::Stall, 1);
  auto stuck = abandoned(range_of("/o", 0, 1 << 20));
  ASSERT_TRUE(storage->wait_for_requests(4, 10s));
  EXPECT_EQ(http->under_way(), (std::vector<std::size_t>{1, 0, 0, 0}));
  auto next = start(http->send(range_of("/o", 5, 10)));
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, std::vector<std::uint8_t>(object.begin() + 5, object.begin() + 15));
  EXPECT_TRUE(given_up(stuck));
  EXPECT_TRUE(idle());
  storage->release_stalls();
}

TEST_F(HttpTest, ARequestGoesOutFromTheSendingThreadWhileEveryRuntimeThreadIsBusy) {
  // A first transfer leaves a pooled connection behind.
  auto first = start(http->send(range_of("/o", 0, 16)));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(first.get());

  // Every thread of the runtime held: nothing of it can act for the next transfer.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Let go however the test ends, so that a failure does not leave the runtime held.
  struct Releases {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~Releases() { now(); }
  } releases{release};
  std::atomic<std::size_t> held{0};
  const std::size_t threads = runtime.rt().workers();
  for (std::size_t i = 0; i < threads; ++i)
    asio::post(runtime.rt().io_context(), [&held, released] {
      ++held;
      released.wait();
    });
  ASSERT_TRUE(kest::async::testing::eventually([&] { return held.load() == threads; }));

  auto task = http->send(range_of("/o", 100, 50));
  const bool out = storage->wait_for_requests(2, 10s);
  releases.now();
  EXPECT_TRUE(out) << "the request waited for the runtime";
  auto running = start(std::move(task));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto got = running.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, std::vector<std::uint8_t>(object.begin() + 100, object.begin() + 150));
}

TEST_F(HttpTest, ACancelledTransferLeavesItsEngine) {
  storage->fault("/o", Fault::Stall, 6);
  std::vector<std::future<Outcome>> running;
  for (int i = 0; i < 6; ++i) running.push_back(abandoned(range_of("/o", 0, 1 << 20)));
  ASSERT_TRUE(storage->wait_for_requests(6, 10s));
  EXPECT_EQ(http->under_way(), (std::vector<std::size_t>{2, 2, 1, 1}));
  for (auto& f : running) EXPECT_TRUE(given_up(f));
  // Gone from every engine while the server still holds their connections.
  EXPECT_TRUE(idle());
  storage->release_stalls();
  auto after = start(http->send(range_of("/o", 1, 3)));
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(after.get());
}

TEST_F(HttpTest, AStalledUploadOnAnyEngineEndsAfterItsWindow) {
  // The first two engines carry stalled GETs; the upload goes to the third.
  storage->fault("/o", Fault::Stall, 2);
  auto a = abandoned(range_of("/o", 0, 1 << 20));
  auto b = abandoned(range_of("/o", 0, 1 << 20));
  ASSERT_TRUE(storage->wait_for_requests(2, 10s));
  storage->fault("/up", Fault::Stall);
  HttpRequest put;
  put.method = HttpRequest::Method::Put;
  put.target = *parse_target(storage->url("/up"), Loopback::with_subnames, true);
  put.body = std::make_shared<std::vector<std::uint8_t>>(8 << 20, 'z');
  put.stall_window = 5s;
  auto upload = start(http->send(std::move(put)));
  ASSERT_TRUE(storage->wait_for_requests(3, 10s));
  EXPECT_EQ(http->under_way(), (std::vector<std::size_t>{1, 1, 1, 0}));
  for (int i = 0; i < 500 && upload.wait_for(20ms) != std::future_status::ready; ++i) runtime.clock->advance(1s);
  ASSERT_EQ(upload.wait_for(10s), std::future_status::ready);
  auto got = upload.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().stalled);
  EXPECT_TRUE(given_up(a));
  EXPECT_TRUE(given_up(b));
  EXPECT_TRUE(idle());
  storage->release_stalls();
}

}  // namespace
}  // namespace ksfs_mount::remote::grpc
