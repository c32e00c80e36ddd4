// The Backend without a client (the fixture) and with one against the scripted fake.
#include "remote/backend.h"

#include <gtest/gtest.h>

#include "base/async/test_support.h"
#include "fake_file_service.h"

namespace ksfs_fskit::remote {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;

// Calls the hand-written methods, put_part and read, as well as some of the macro's, since each
// has its own check for a client.
TEST(Backend, TheFixtureFailsEveryCallAtOnce) {
  kest::async::testing::FakeRuntime runtime;
  const Backend fixture;
  EXPECT_FALSE(fixture.update_required());
  // The backend comes in as a parameter because a coroutine's frame keeps its parameters, whereas
  // captures would stay in the lambda object.
  auto statuses = runtime.rt().block_on([](const Backend& b) -> kest::async::Task<std::vector<Status>> {
    std::vector<Status> out;
    out.push_back((co_await b.stat({})).error());
    out.push_back((co_await b.read("https://x/o", "", 0, 4)).error());
    out.push_back((co_await b.watch({})).error());
    // Null bytes do no harm here: without a client, put_part returns before it passes them on.
    out.push_back((co_await b.put_part(v1::PartUpload(), nullptr)).error());
    out.push_back((co_await b.apply_edits({})).error());
    out.push_back((co_await b.get_repository({})).error());
    out.push_back((co_await b.list_directory({})).error());
    co_return out;
  }(fixture));
  // This checks that the coroutine ran to its end; the failures of the calls themselves are the
  // elements.
  ASSERT_TRUE(statuses);
  for (const auto& status : *statuses) {
    EXPECT_EQ(status.code, StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.message, "the FSKit fixture has no remote service");
    EXPECT_TRUE(status.metadata.empty());
  }
}

TEST(Backend, ForwardsToItsClientUnchanged) {
  auto fake = fake_file_service::FakeFileService::start();
  ASSERT_TRUE(fake);
  kest::async::testing::FakeRuntime runtime;
  // The origin is taken by value, so the frame owns the string while the client is created.
  auto backend = runtime.rt().block_on([](std::string origin) -> kest::async::Task<Outcome<Backend>> {
    auto remote = ksfs_mount::remote::grpc::GrpcRemote::create(origin, "t", {}, {.connect = 2s, .call = 2s});
    if (!remote) co_return kest::unexpected<Status>(remote.error());
    co_return Backend(std::move(*remote));
  }((*fake)->origin()));
  // Two layers: block_on's own result, then the outcome of creating the client.
  ASSERT_TRUE(backend && *backend);
  const Backend& b = **backend;
  (*fake)->script("/api/kest.ksfs.v1.FileService/Stat",
                  fake_file_service::failure(StatusCode::UNAVAILABLE, "update", "30", "app_update_required"));
  auto failed = runtime.rt().block_on(b.stat({}));
  ASSERT_TRUE(failed);
  // The run succeeded but the call did not, so the error read below is the one scripted in the
  // fake.
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message, "update");
  EXPECT_EQ(failed->error().value("retry-after"), "30");
  EXPECT_TRUE(b.update_required());
  // Passes the 30 s named by retry-after on the fake clock, without real waiting.
  runtime.clock->advance(30s);
  v1::StatResponse answer;
  answer.set_selected_revision_id("rev");
  (*fake)->script("/api/kest.ksfs.v1.FileService/Stat", fake_file_service::reply(answer));
  auto lifted = runtime.rt().block_on(b.stat({}));
  ASSERT_TRUE(lifted && *lifted);
  EXPECT_EQ((*lifted)->selected_revision_id(), "rev");
  // The same backend answers false again after one successful call, so the flag follows its
  // client's state and is not latched.
  EXPECT_FALSE(b.update_required());
}

}  // namespace
}  // namespace ksfs_fskit::remote
