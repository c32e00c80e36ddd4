// The wait of an open for the content of a file that shows as empty, against the real
// stateful fake on the fake clock: an empty file ends it at once, content that stays not
// ready fails it at the open deadline and is remembered, acceptance is waited for, other
// failures let the open go on, and the remembered set stays bounded.
#include "read/read_fixture.h"

namespace ksfs_mount::read::testing {

namespace {

class AwaitEmpty : public ReadPath {
 protected:
  Answer<void> await(const std::string& name) {
    const uint64_t ino = ino_of(name);
    auto binding = store->binding(ino);
    EXPECT_TRUE(binding && *binding);
    return on_runtime(reader->await_empty(ino, **binding));
  }
  std::string key(const std::string& name) {
    auto binding = store->binding(ino_of(name));
    return "empty:" + (*binding)->node_id;
  }
  size_t opens() const { return calls<v1::OpenReadRequest>("OpenRead").size(); }
};

TEST_F(AwaitEmpty, AnEmptyFileOnTheServiceEndsTheWaitAtOnceAndIsForgotten) {
  ASSERT_TRUE(fake->model()->write_path("empty.txt", "").ok());
  list_root_again();
  reader->stall(key("empty.txt"));
  const auto started = runtime.clock->now();
  auto waited = await("empty.txt");
  ASSERT_TRUE(waited) << waited.error().name();
  EXPECT_EQ(opens(), 1u);
  EXPECT_LT(runtime.clock->now() - started, 100ms);
  EXPECT_FALSE(reader->stalled(key("empty.txt")));
}

TEST_F(AwaitEmpty, ContentThatStaysNotReadyFailsAtTheDeadlineAndThenAtOnce) {
  fault("OpenRead", grpc::StatusCode::FAILED_PRECONDITION, "NOT_READY: the content is not stored yet", 1000);
  const auto started = runtime.clock->now();
  auto waited = await("small.txt");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), Errno::Io);
  const auto took = runtime.clock->now() - started;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  // About one request a second while it waits.
  EXPECT_GE(opens(), 5u);
  EXPECT_LE(opens(), 8u);
  EXPECT_TRUE(reader->stalled(key("small.txt")));

  // Remembered: the next not-ready answer fails at once.
  const size_t before = opens();
  const auto again = runtime.clock->now();
  auto second = await("small.txt");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Errno::Io);
  EXPECT_EQ(opens(), before + 1);
  EXPECT_LT(runtime.clock->now() - again, 100ms);

  // One answer with content forgets it.
  fake->clear_faults();
  ASSERT_TRUE(await("small.txt"));
  EXPECT_FALSE(reader->stalled(key("small.txt")));
}

TEST_F(AwaitEmpty, AcceptanceIsWaitedForBeforeTheContentIsWaitedFor) {
  fault("OpenRead", grpc::StatusCode::UNAVAILABLE, "repo_seq 9 not yet accepted", 3);
  fault("OpenRead", grpc::StatusCode::FAILED_PRECONDITION, "NOT_READY: later", 1);
  const auto started = runtime.clock->now();
  auto waited = await("small.txt");
  ASSERT_TRUE(waited) << waited.error().name();
  // Three resends 100 ms apart, the not-ready answer, then a pass that finds content.
  EXPECT_EQ(opens(), 5u);
  EXPECT_GE(runtime.clock->now() - started, 300ms);
}

TEST_F(AwaitEmpty, OtherFailuresLetTheOpenGoOn) {
  for (const auto& [code, message] : {std::pair{grpc::StatusCode::UNAVAILABLE, "try later"},
                                      std::pair{grpc::StatusCode::NOT_FOUND, "no such node"},
                                      std::pair{grpc::StatusCode::FAILED_PRECONDITION, "NOT_READ"}}) {
    const size_t before = opens();
    fault("OpenRead", code, message);
    auto waited = await("small.txt");
    EXPECT_TRUE(waited) << message;
    EXPECT_EQ(opens(), before + 1) << message;
  }
}

TEST_F(AwaitEmpty, GivingUpOnOneMoreFileKeepsTheRememberedSetAtItsBound) {
  for (int i = 0; i < 1024; ++i) reader->stall("empty:~" + std::to_string(1000 + i));
  reader->stall("empty:!smallest");
  ASSERT_EQ(reader->stalled_count(), 1024u);
  fault("OpenRead", grpc::StatusCode::FAILED_PRECONDITION, "NOT_READY: the content is not stored yet", 1000);
  ASSERT_FALSE(await("small.txt"));
  EXPECT_EQ(reader->stalled_count(), 1024u);
  EXPECT_TRUE(reader->stalled(key("small.txt")));
  EXPECT_FALSE(reader->stalled("empty:!smallest"));
}

}  // namespace

}  // namespace ksfs_mount::read::testing
