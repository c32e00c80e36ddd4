// The session against a gateway that answers nothing, on the fake clock: which wait
// ends it, and that exactly 15 seconds is not yet late.
#include "operation_transport/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/async/task_set.h"
#include "base/async/test_support.h"
#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "base/files/private.h"
#include "base/files/temporary_directory.h"
#include "compute/codec.h"
#include "compute/digest.h"
#include "kest/compute/v1/operation.pb.h"

namespace ksd::operation_transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kest::async::testing::eventually;
using kest::async::testing::FakeRuntime;

// A session on the fake clock whose outgoing messages the test collects.
class SilentGateway {
 public:
  // `controls`: the real input, resource and output units; otherwise stand-ins, so that
  // the operations are seen alone.
  explicit SilentGateway(bool draining = false, std::string inference = "", bool controls = false) {
    EXPECT_TRUE(kest::files::ensure_private_directory(dir_.path() / "state"));
    processes::ManagerOptions options;
    options.worker_program = "/bin/false";
    runtime_ = std::move(*Runtime::open(dir_.path() / "state" / "processes", {}, options));
    auto [sender, receiver] = compute::make_queue<v1::ConnectRequest>(8);
    receiver_.emplace(std::move(receiver));
    parameters_.emplace(SessionParameters{
        runtime_, *compute::NodeGatewayServiceClient::create({.gateway_url = "http://127.0.0.1:9"}),
        std::move(sender), std::make_shared<Responses>(kResponsesCapacity),
        ConnectionIdentity{inference, "6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f", "secret", drain_, 3, 20, false},
        dir_.path() / "state" / "filesystem", std::make_shared<TreeWork>()});
    if (!controls) parameters_->controls = idle_controls();
    incoming_ = parameters_->incoming;
    drain_->requested = draining;
    reader_ = std::thread([this] {
      while (!stop_) {
        std::optional<v1::ConnectRequest> item;
        if (receiver_->pop(10ms, item) == compute::QueueReceiver<v1::ConnectRequest>::Outcome::Item) {
          std::lock_guard lock(mutex_);
          sent_.push_back(std::move(*item));
        }
      }
    });
  }
  ~SilentGateway() {
    stop_ = true;
    reader_.join();
  }

  void start() { fake_.rt().spawn(run(this)); }
  void start_in(kest::async::TaskSet& set) { set.spawn(run(this)); }
  kest::async::Executor executor() { return fake_.rt().io_context().get_executor(); }
  static kest::async::Task<void> run(SilentGateway* self) {
    auto result = co_await connection(std::move(*self->parameters_));
    std::lock_guard lock(self->mutex_);
    self->ended_ = result ? std::string("ok") : result.error().message();
  }
  size_t count(v1::ConnectRequest::MessageCase which) {
    std::lock_guard lock(mutex_);
    return std::count_if(sent_.begin(), sent_.end(),
                         [which](const auto& m) { return m.message_case() == which; });
  }
  std::optional<v1::ConnectRequest> last(v1::ConnectRequest::MessageCase which) {
    std::lock_guard lock(mutex_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if (it->message_case() == which) return *it;
    return std::nullopt;
  }
  void reply(v1::ConnectResponse message) { ASSERT_TRUE(incoming_->try_send(std::move(message))); }
  void close() { incoming_->close(); }
  bool drained() const { return drain_->drained.load(); }
  Runtime& runtime() { return *runtime_; }
  std::optional<std::string> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Moves the clock and lets the session take its tick.
  void advance(std::chrono::nanoseconds d) {
    fake_.clock->advance(d);
    std::this_thread::sleep_for(200ms);
    fake_.clock->wait_for_sleepers(1, 2000ms);
  }
  void hold_an_operation() {
    processes::BashCommand c;
    c.operation_id = kest::encoding::Uuid::random().to_string();
    c.tree_id = c.lease_id = c.workspace_id = kest::encoding::Uuid::random().to_string();
    c.session_id = kest::encoding::Uuid::random().to_string();
    v1::AdmittedNodeCommand admitted;
    admitted.set_operation_id(c.operation_id);
    admitted.set_session_id(c.session_id);
    c.command_bytes = compute::encode_to_string(admitted);
    c.command_sha256 =
        kest::encoding::hex(compute::domain_digest(compute::Domain::NodeCommand, c.command_bytes));
    c.source = "true";
    c.root = "/tmp";
    c.profile_id = "workspace.readonly.v1";
    c.deadline_unix_ms = 4'000'000'000'000;
    c.max_runtime_ms = 1000;
    auto step = [&](Custody& custody) { return custody.manager.prepare(c, 60s); };
    ASSERT_TRUE(runtime_->run_locked(step));
  }

 private:
  kest::files::TemporaryDirectory dir_ = std::move(*kest::files::TemporaryDirectory::create("ksd-session-"));
  FakeRuntime fake_;
  std::shared_ptr<Runtime> runtime_;
  std::optional<compute::QueueReceiver<v1::ConnectRequest>> receiver_;
  std::shared_ptr<DrainFlags> drain_ = std::make_shared<DrainFlags>();
  std::optional<SessionParameters> parameters_;
  std::shared_ptr<Responses> incoming_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<v1::ConnectRequest> sent_;
  std::optional<std::string> ended_;
};

TEST(SilentGateway, AnUnansweredPullEndsTheSessionAfterFifteenSeconds) {
  SilentGateway gateway;
  gateway.start();
  ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kPull) == 1; }));
  gateway.advance(15s);
  EXPECT_FALSE(gateway.ended()) << "exactly 15 seconds is not late";
  EXPECT_EQ(gateway.count(v1::ConnectRequest::kPull), 1u) << "one pull in flight on the lane";
  gateway.advance(50ms);
  ASSERT_TRUE(eventually([&] { return gateway.ended().has_value(); }));
  EXPECT_EQ(*gateway.ended(), "PULL_RESPONSE_TIMEOUT");
}

// With the controls: the first tick sends a resource pull, an input pull and the lane's
// pull, and the resource delivery is tested first.
TEST(SilentGateway, WithControlsTheResourcePullIsTheFirstToTimeOut) {
  SilentGateway gateway(false, "", /*controls=*/true);
  gateway.start();
  ASSERT_TRUE(eventually([&] {
    return gateway.count(v1::ConnectRequest::kPull) == 1 && gateway.count(v1::ConnectRequest::kResourcePull) == 1 &&
           gateway.count(v1::ConnectRequest::kInputPull) == 1;
  }));
  gateway.advance(15s);
  EXPECT_FALSE(gateway.ended()) << "exactly 15 seconds is not late";
  gateway.advance(50ms);
  ASSERT_TRUE(eventually([&] { return gateway.ended().has_value(); }));
  EXPECT_EQ(*gateway.ended(), "RESOURCE_PULL_TIMEOUT");
}

TEST(SilentGateway, AnUnansweredRebindIsTestedBeforeAnOlderPull) {
  SilentGateway gateway;
  gateway.start();
  ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kPull) == 1; }));
  gateway.hold_an_operation();
  gateway.advance(50ms);
  ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kRebind) == 1; }));
  EXPECT_EQ(gateway.count(v1::ConnectRequest::kReceipt), 0u) << "no receipt before the rebind is answered";
  gateway.advance(20s);
  ASSERT_TRUE(eventually([&] { return gateway.ended().has_value(); }));
  EXPECT_EQ(*gateway.ended(), "CUSTODY_RESPONSE_TIMEOUT");
}

// Each answer the session cannot match ends it with its code.
TEST(SilentGateway, InconsistentAnswersEndTheSessionWithTheirCodes) {
  struct Case {
    const char* what;
    std::function<v1::ConnectResponse(const v1::NodePull& pull)> reply;  // null: the channel closes
    std::string code;
  };
  const Case cases[] = {
      {"a pull id nobody waits for",
       [](const v1::NodePull&) {
         v1::ConnectResponse r;
         r.mutable_pull_accepted()->set_connection_generation(3);
         r.mutable_pull_accepted()->set_pull_id("other");
         return r;
       },
       "UNEXPECTED_PULL_RESPONSE"},
      {"an earlier generation",
       [](const v1::NodePull& pull) {
         v1::ConnectResponse r;
         r.mutable_pull_accepted()->set_connection_generation(2);
         r.mutable_pull_accepted()->set_pull_id(pull.pull_id());
         return r;
       },
       "UNEXPECTED_PULL_RESPONSE"},
      {"a negative lease",
       [](const v1::NodePull& pull) {
         v1::ConnectResponse r;
         r.mutable_pull_accepted()->set_connection_generation(3);
         r.mutable_pull_accepted()->set_pull_id(pull.pull_id());
         r.mutable_pull_accepted()->set_lease_duration_ms(-1);
         return r;
       },
       "UNEXPECTED_PULL_RESPONSE"},
      {"an active operation never bound",
       [](const v1::NodePull& pull) {
         v1::ConnectResponse r;
         r.mutable_pull_accepted()->set_connection_generation(3);
         r.mutable_pull_accepted()->set_pull_id(pull.pull_id());
         r.mutable_pull_accepted()->set_active_operation_id("op");
         r.mutable_pull_accepted()->set_active_attempt_epoch(1);
         return r;
       },
       "UNEXPECTED_ACTIVE_OPERATION"},
      {"an acknowledgement without a receipt",
       [](const v1::NodePull&) {
         v1::ConnectResponse r;
         r.mutable_receipt_accepted()->set_connection_generation(3);
         r.mutable_receipt_accepted()->set_operation_id("op");
         return r;
       },
       "UNEXPECTED_RECEIPT_ACK"},
      {"a rebind never asked for",
       [](const v1::NodePull&) {
         v1::ConnectResponse r;
         r.mutable_rebind_accepted()->set_connection_generation(3);
         r.mutable_rebind_accepted()->set_operation_id("op");
         r.mutable_rebind_accepted()->set_attempt_epoch(1);
         return r;
       },
       "UNEXPECTED_REBIND"},
      {"a message for nobody",
       [](const v1::NodePull&) {
         v1::ConnectResponse r;
         r.mutable_keepalive_accepted()->set_connection_generation(3);
         return r;
       },
       "UNEXPECTED_OPERATION_RESPONSE"},
      {"the connection's channel closes", nullptr, "CONTROL_CONNECTION_CLOSED"},
  };
  for (const auto& c : cases) {
    SilentGateway gateway;
    gateway.start();
    ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kPull) == 1; })) << c.what;
    if (c.reply)
      gateway.reply(c.reply(gateway.last(v1::ConnectRequest::kPull)->pull()));
    else
      gateway.close();
    ASSERT_TRUE(eventually([&] { return gateway.ended().has_value(); })) << c.what;
    EXPECT_EQ(*gateway.ended(), c.code) << c.what;
  }
}

TEST(SilentGateway, AnEmptyAnswerKeepsTheSessionAndTheLaneWaits) {
  SilentGateway gateway;
  gateway.start();
  ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kPull) == 1; }));
  v1::ConnectResponse r;
  r.mutable_pull_accepted()->set_connection_generation(3);
  r.mutable_pull_accepted()->set_pull_id(gateway.last(v1::ConnectRequest::kPull)->pull().pull_id());
  gateway.reply(r);
  std::this_thread::sleep_for(200ms);  // the answer is taken before the clock moves
  gateway.advance(16s);
  EXPECT_FALSE(gateway.ended()) << "nothing is pending";
  EXPECT_EQ(gateway.count(v1::ConnectRequest::kPull), 1u) << "the idle lane waits for the recovery poll";
  v1::ConnectResponse work;
  work.mutable_work_available()->set_connection_generation(3);
  gateway.reply(work);
  std::this_thread::sleep_for(200ms);
  gateway.advance(50ms);
  ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kPull) == 2; }))
      << "work available wakes the lane";
}

TEST(SilentGateway, ADrainingNodePullsNoNewWorkAndIsDrainedWhenNothingIsHeld) {
  SilentGateway gateway(/*draining=*/true);
  gateway.start();
  ASSERT_TRUE(eventually([&] { return gateway.drained(); }));
  EXPECT_EQ(gateway.count(v1::ConnectRequest::kPull), 0u);
}

// A session stopped while its first step still waits for the custody ends, without
// touching what it had not made yet.
TEST(SilentGateway, ASessionStoppedWhileStartingEndsCleanly) {
  SilentGateway gateway;
  std::promise<void> held;
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto step = [&](Custody&) -> kest::Result<> {
      held.set_value();
      while (!release) std::this_thread::sleep_for(1ms);
      return {};
    };
    (void)gateway.runtime().run_locked(step);
  });
  held.get_future().wait();
  {
    kest::async::TaskSet set(gateway.executor());
    gateway.start_in(set);
    std::this_thread::sleep_for(100ms);
    set.stop();
  }
  release = true;
  holder.join();
  ASSERT_TRUE(eventually([&] { return gateway.ended().has_value(); }));
  EXPECT_NE(*gateway.ended(), "ok");
}

// The relay lease is held for the session's life; a refused endpoint is logged without
// quoting it and the session runs on.
TEST(SilentGateway, TheRelayLeaseLastsAsLongAsTheSession) {
  auto relayed = [](SilentGateway& gateway) {
    auto step = [](Custody& c) -> kest::Result<std::string> {
      c.manager.relay().bind("probe", 1, "workspace");
      auto found = c.manager.relay().lookup("probe");
      return found ? found->first.endpoint + " " + std::to_string(found->first.generation)
                   : std::string("none");
    };
    return *gateway.runtime().run_locked(step);
  };
  {
    SilentGateway gateway(false, "https://inference.example");
    gateway.start();
    ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kPull) == 1; }));
    EXPECT_EQ(relayed(gateway), "https://inference.example 3");
    gateway.close();
    ASSERT_TRUE(eventually([&] { return gateway.ended().has_value(); }));
    EXPECT_EQ(relayed(gateway), "none") << "the lease goes with the session";
  }
  char path[] = "/tmp/session-log-XXXXXX";
  const int log = ::mkstemp(path);
  const int saved = ::dup(2);
  ::dup2(log, 2);
  {
    SilentGateway gateway(false, "https://user:SECRET@inference.example/v1");
    gateway.start();
    ASSERT_TRUE(eventually([&] { return gateway.count(v1::ConnectRequest::kPull) == 1; }));
    EXPECT_EQ(relayed(gateway), "none");
    EXPECT_FALSE(gateway.ended());
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(log);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  EXPECT_NE(
      text.str().find("Inference unavailable: inference endpoint must be an origin without credentials"),
      std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("SECRET"), std::string::npos) << "the endpoint is never quoted";
}

}  // namespace
}  // namespace ksd::operation_transport
