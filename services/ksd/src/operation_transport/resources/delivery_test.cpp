// The resource delivery against a real process manager: promote and stop of a running
// command with their receipts, service leases, refusals that store nothing, the pages
// of pending controls, and the time-outs on the fake clock.
#include "operation_transport/resources/delivery.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "compute/codec.h"
#include "compute/digest.h"
#include "operation_transport/controls/testing.h"
#include "operation_transport/input/control.h"
#include "processes/journal.h"

namespace ksd::operation_transport::resources {
namespace {

using namespace std::chrono_literals;
using testing::shell;

// The generation that ticks and replies share; a case that sets another one expects a refusal.
constexpr int64_t kGeneration = 11;

std::string uuid() { return kest::encoding::Uuid::random().to_string(); }

// The custody takes one initializer, so this creates the input tables and the resource table on
// the same connection, stopping at the first failure.
kest::Result<> initialize_both(kest::sqlite::Connection& wire) {
  TRY(input::initialize(wire));
  return initialize(wire);
}

// A launched command with the id of its process, since a promote has to name both the operation
// and the process it expects.
struct Running {
  processes::BashCommand command;
  std::string process_id;
};

// Builds a command whose digest matches its payload. The default id is drawn anew at each call; a
// test passes an id to send other content under a control id that is already stored.
v1::NodeResourceCommand command_of(const v1::ResourceControl& control, std::string id = uuid()) {
  v1::NodeResourceCommand command;
  command.set_control_id(std::move(id));
  command.set_command_payload(compute::encode_to_string(control));
  auto digest = compute::domain_digest(compute::Domain::NodeResourceCommand, command.command_payload());
  command.set_command_sha256(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return command;
}
// An empty process_id stands for the real one; any other value makes a promote whose expected
// process does not match.
v1::ResourceControl promote(const Running& r, const std::string& service_id, std::string process_id = {}) {
  v1::ResourceControl c;
  auto* p = c.mutable_promote();
  p->set_service_id(service_id);
  p->set_operation_id(r.command.operation_id);
  p->set_session_id(r.command.session_id);
  p->set_expected_profile(r.command.profile_id);
  p->set_expected_process_id(process_id.empty() ? r.process_id : process_id);
  return c;
}
// The operation comes first here, while promote and lease take the service first; both are
// strings, so the compiler does not notice a swap.
v1::ResourceControl stop(const std::string& operation_id, const std::string& service_id) {
  v1::ResourceControl c;
  c.mutable_stop()->set_service_id(service_id);
  c.mutable_stop()->set_operation_id(operation_id);
  return c;
}
// The duration goes in unchecked, so tests can pass zero for a lease that ends at once and a
// negative one for a refusal.
v1::NodeServiceLease lease(const std::string& service_id, const std::string& operation_id, int64_t ms,
                           bool stop_requested = false) {
  v1::NodeServiceLease l;
  l.set_service_id(service_id);
  l.set_operation_id(operation_id);
  l.set_lease_duration_ms(ms);
  l.set_stop_requested(stop_requested);
  return l;
}

// Drives one Delivery through its public calls, with real processes and a fake clock. The delivery
// is declared after the custody because it is built from the custody's link and clock, and so it
// is also destroyed first. Tests that need empty cursors, slots and leases assign a new Delivery;
// the journals in the custody stay as they are.
class ResourceDeliveryTest : public ::testing::Test {
 protected:
  testing::Custody custody{initialize_both, KSD_WORKER_PROGRAM};
  Delivery delivery{custody.link(), custody.clock()};

  // A failed launch is reported and gives an empty process id, as a function that returns a value
  // cannot use the fatal assertions.
  Running running(const std::string& source) {
    auto c = custody.command(source);
    auto started = custody.launch(c);
    EXPECT_TRUE(started) << started.error().chain();
    return {c, started ? started->process_id.value_or("") : ""};
  }
  // Pulls are off by default, so a plain tick can send nothing but a receipt.
  kest::Result<> tick(bool may_pull = false) { return custody.run(delivery.tick(may_pull, kGeneration, 30)); }

  // Sends a pull (moving the clock so that it is due) and returns it.
  v1::NodeResourcePull pull() {
    // 31 s exceeds both the 5 s service poll and the longest idle wait of 30 s. It also exceeds
    // the 15 s response limit, so no pull or receipt may be pending when this is called.
    custody.clock().advance(31s);
    custody.clear_sent();
    EXPECT_TRUE(tick(true));
    auto sent = custody.sent();
    // The pull is the first request because tick sends it before it looks at the controls, which
    // may add a receipt behind it.
    EXPECT_TRUE(!sent.empty() && sent.front().has_resource_pull());
    return sent.empty() ? v1::NodeResourcePull() : sent.front().resource_pull();
  }
  // Sends a pull and feeds the delivery a reply to it. The change runs last, so it can overwrite
  // the matching generation and pull id or add to the lists.
  kest::Result<> answer(std::vector<v1::NodeResourceCommand> commands, std::vector<v1::NodeServiceLease> leases = {},
                        std::function<void(v1::NodeResourcePullAccepted&)> change = {}) {
    auto sent = pull();
    custody.clear_sent();
    v1::NodeResourcePullAccepted reply;
    reply.set_connection_generation(kGeneration);
    reply.set_pull_id(sent.pull_id());
    for (auto& c : commands) *reply.add_commands() = std::move(c);
    for (auto& l : leases) *reply.add_leases() = std::move(l);
    if (change) change(reply);
    return custody.run(delivery.accepted(reply, kGeneration));
  }
  // Ticks until a receipt is sent (real time, bounded); acknowledges it when asked.
  std::optional<v1::NodeResourceReceipt> receipt(bool acknowledge = true, std::chrono::seconds limit = 15s) {
    // Real time bounds the loop because the processes are real and take time to start and stop.
    // The fake clock stands still meanwhile, so the response limits are not reached however often
    // it ticks.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Cleared before each tick, so a receipt found below was sent by this very tick.
      custody.clear_sent();
      auto ticked = tick();
      EXPECT_TRUE(ticked) << ticked.error().chain();
      if (!ticked) return std::nullopt;
      for (const auto& request : custody.sent()) {
        if (!request.has_resource_receipt()) continue;
        // Without the acknowledgement the receipt slot stays taken and later ticks offer no
        // control.
        if (acknowledge) {
          v1::NodeResourceReceiptAccepted ack;
          ack.set_connection_generation(kGeneration);
          ack.set_control_id(request.resource_receipt().control_id());
          auto acked = custody.run(delivery.acknowledged(ack, kGeneration));
          EXPECT_TRUE(acked) << acked.error().chain();
        }
        return request.resource_receipt();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Dumps every column with the blobs in hex, ordered by id, so two dumps are equal as text
  // exactly when the stored controls are.
  std::string table() { return custody.sql("SELECT id, hex(command), hex(digest), hex(receipt), acknowledged FROM resource_controls ORDER BY id"); }
  processes::Phase phase(const std::string& id) {
    return custody.locked([&](Journals& j) { return processes::snapshot(j.manager.journal(), id); })->phase;
  }
};

v1::NodeResourceResult result_of(const v1::NodeResourceReceipt& r) {
  return compute::decode<v1::NodeResourceResult>(r.payload()).value();
}

TEST_F(ResourceDeliveryTest, PromoteAndStopOfARunningCommand) {
  auto service = running("sleep 30");
  const std::string service_id = uuid();
  // A lease for a service the node does not know yet is taken with the promote that
  // creates it.
  auto promoted = command_of(promote(service, service_id));
  // The reply stores the promote and grants the lease together; the control itself is applied by
  // the ticks inside receipt.
  ASSERT_TRUE(answer({promoted}, {lease(service_id, service.command.operation_id, 60000)}));
  ASSERT_EQ(delivery.leases().size(), 1u);
  auto first = receipt();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->control_id(), promoted.control_id());
  EXPECT_EQ(first->connection_generation(), kGeneration);
  auto result = result_of(*first);
  EXPECT_TRUE(result.confirmed());
  EXPECT_TRUE(result.running());
  EXPECT_EQ(result.profile_id(), "workspace.readonly.v1");
  EXPECT_TRUE(result.read_only());
  EXPECT_EQ(result.process_id(), service.process_id);
  EXPECT_EQ(result.error_code(), "");
  // The stored receipt is the sent one, and the digest is over its tag, a zero byte and it.
  auto stored = custody.sql("SELECT lower(hex(receipt)) FROM resource_controls WHERE id='" + promoted.control_id() + "'");
  // The query result ends in a newline, so one is added to the expected text here and cut off
  // again before the hex goes into a shell command.
  EXPECT_EQ(stored, kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(first->payload().data()),
                                                  first->payload().size())) + "\n");
  // Computes the digest with shell tools instead of the codec, so that an error shared by the
  // sending code and this test would still show.
  auto digest = shell("(printf 'kest.node-resource-receipt.v1\\000'; echo " + stored.substr(0, stored.size() - 1) +
                      " | xxd -r -p) | sha256sum | cut -c1-64");
  EXPECT_EQ(digest, kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(first->receipt_sha256().data()), 32)) +
                        "\n");
  // Decodes the stored bytes with protoc for the same reason. KEST_SOURCE_DIR must be set, as the
  // schema is read from there.
  auto decoded = shell("echo " + stored.substr(0, stored.size() - 1) +
                       " | xxd -r -p | protoc --decode=kest.compute.v1.NodeResourceResult -I " +
                       std::string(std::getenv("KEST_SOURCE_DIR")) + "/proto kest/compute/v1/control.proto");
  EXPECT_NE(decoded.find("confirmed: true"), std::string::npos) << decoded;
  // Pulls now report the live service.
  auto listed = pull();
  ASSERT_EQ(listed.service_ids_size(), 1);
  EXPECT_EQ(listed.service_ids(0), service_id);

  // A stop has no receipt while the process is still stopping, and is confirmed once it ended.
  v1::NodeResourcePullAccepted reply;
  // Built by hand because answer would send a pull of its own, while this reply has to match the
  // one listed above.
  reply.set_connection_generation(kGeneration);
  reply.set_pull_id(listed.pull_id());
  auto stopped = command_of(stop(service.command.operation_id, service_id));
  *reply.add_commands() = stopped;
  ASSERT_TRUE(custody.run(delivery.accepted(reply, kGeneration)));
  // Ticks pass over the stop until the process has ended; only then is there a receipt to return.
  auto second = receipt();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->control_id(), stopped.control_id());
  EXPECT_TRUE(result_of(*second).confirmed());
  EXPECT_EQ(phase(service.command.operation_id), processes::Phase::cancelled);
  // Two rows: the promote and the stop, both answered and acknowledged.
  EXPECT_EQ(custody.sql("SELECT COUNT(*) FROM resource_controls WHERE acknowledged=1 AND receipt IS NOT NULL"), "2\n");

  // The custody check for a drain: clear only once every operation fact is acknowledged.
  auto drained = [&] { return custody.locked([](Journals& j) { return drain_ready(j); }); };
  custody.wait_finished(service.command.operation_id);
  // Both controls are acknowledged by now, yet the finished operation is not, and that alone holds
  // back the drain.
  EXPECT_FALSE(drained().value());
  ASSERT_TRUE(custody.locked([&](Journals& j) -> kest::Result<> {
    // The acknowledgement takes the sequence of the latest snapshot, so it covers the operation's
    // last fact; this is why the test first waits for the finish.
    auto snap = TRY(processes::snapshot(j.manager.journal(), service.command.operation_id));
    return j.manager.acknowledge(service.command.operation_id, snap.daemon_sequence);
  }));
  EXPECT_TRUE(drained().value());
}

TEST_F(ResourceDeliveryTest, LeasesRenewStopAndExpire) {
  // One process for each fate of a lease: granted after a wait, zero from the start, and asked to
  // stop.
  auto waiting = running("sleep 30");
  auto zero = running("sleep 30");
  auto stopped = running("sleep 30");
  const std::string service_id = uuid();
  // A promote without a lease waits without receipt; another process id is refused.
  auto early = command_of(promote(waiting, service_id));
  // The last argument is a random process id, so this promote cannot match the running process.
  auto wrong = command_of(promote(waiting, uuid(), uuid()));
  ASSERT_TRUE(answer({early, wrong}));
  // Whichever id sorts first, the refused promote is the one with a receipt, because the other has
  // no lease and is passed over.
  auto refused = receipt();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->control_id(), wrong.control_id());
  EXPECT_EQ(result_of(*refused).error_code(), "RESOURCE_CONTROL_FAILED");
  EXPECT_FALSE(result_of(*refused).confirmed());
  custody.clear_sent();
  // The refusal is acknowledged and the waiting promote still has no lease, so this tick has
  // nothing to send.
  ASSERT_TRUE(tick());
  EXPECT_TRUE(custody.sent().empty());

  // The lease comes with its promote again: the next tick promotes. A zero lease cancels its running operation
  // and is swept at once; a stop request cancels the operation it names.
  auto zero_service = uuid();
  auto zero_promote = command_of(promote(zero, zero_service));
  // The early promote is sent again unchanged under its old id, which is accepted. The third lease
  // names a service that no promote creates; that passes with a stop request, while the same
  // without one is refused in RefusedRepliesStoreNothingNew.
  auto leased = answer({early, zero_promote},
                       {lease(service_id, waiting.command.operation_id, 60000),
                        lease(zero_service, zero.command.operation_id, 0),
                        lease(uuid(), stopped.command.operation_id, 60000, true)});
  ASSERT_TRUE(leased) << leased.error().chain();
  // Three leases came in and one is kept: the zero lease has reached its deadline at once, and the
  // stop request leaves none.
  EXPECT_EQ(delivery.leases().size(), 1u);
  EXPECT_TRUE(delivery.leases().contains(service_id));
  EXPECT_EQ(custody.wait_finished(zero.command.operation_id).phase, processes::Phase::cancelled);
  EXPECT_EQ(custody.wait_finished(stopped.command.operation_id).phase, processes::Phase::cancelled);
  EXPECT_EQ(phase(waiting.command.operation_id), processes::Phase::running);
  // One receipt a tick, in control id order: the promote, and the zero-lease promote
  // that finds its process gone.
  std::map<std::string, v1::NodeResourceResult> results;
  // Collected by control id, since the ids are random and so is the order of the two receipts.
  for (int i = 0; i < 2; ++i) {
    auto r = receipt();
    ASSERT_TRUE(r);
    results[r->control_id()] = result_of(*r);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[early.control_id()].confirmed());
  // Its lease is gone, but a promote whose process has ended is answered with an error instead of
  // waiting for a lease.
  EXPECT_EQ(results[zero_promote.control_id()].error_code(), "PROCESS_NOT_RUNNING");
}

TEST_F(ResourceDeliveryTest, RefusedRepliesStoreNothingNew) {
  auto r = running("sleep 30");
  // A promote without a lease, which stays without receipt.
  auto kept = command_of(promote(r, uuid()));
  ASSERT_TRUE(answer({kept}));
  // Taken with one row present, so a refused reply is shown neither to add a row nor to alter this
  // one.
  const auto before = table();
  // Valid by itself, but it reuses the id of the stored promote with another payload.
  auto changed = command_of(stop(uuid(), uuid()), kept.control_id());
  std::vector<v1::NodeResourceCommand> many;
  // One more than the 32 commands a reply may carry.
  for (int i = 0; i < 33; ++i) many.push_back(command_of(stop(uuid(), uuid())));
  struct Case {
    const char* name;
    std::function<void(v1::NodeResourcePullAccepted&)> change;
    const char* code;
  } cases[] = {
      {"other generation", [](auto& p) { p.set_connection_generation(1); }, "UNEXPECTED_RESOURCE_PULL"},
      {"other pull id", [](auto& p) { p.set_pull_id(uuid()); }, "UNEXPECTED_RESOURCE_PULL"},
      {"33 commands", [&](auto& p) { for (auto& c : many) *p.add_commands() = c; }, "UNEXPECTED_RESOURCE_PULL"},
      {"65 leases", [&](auto& p) { for (int i = 0; i < 65; ++i) *p.add_leases() = lease(uuid(), uuid(), 1); },
       "UNEXPECTED_RESOURCE_PULL"},
      {"unknown service", [&](auto& p) { *p.add_leases() = lease(uuid(), r.command.operation_id, 1000); },
       "UNEXPECTED_SERVICE_LEASE"},
      {"negative lease", [&](auto& p) { *p.add_leases() = lease(uuid(), r.command.operation_id, -1, true); },
       "UNEXPECTED_SERVICE_LEASE"},
      {"lease for another operation", [&](auto& p) {
         // The promote and the lease agree on the service but name different operations. The
         // promote is valid, so the unchanged table shows that the conflict undoes the whole
         // reply.
         auto service = uuid();
         *p.add_commands() = command_of(promote(r, service));
         *p.add_leases() = lease(service, uuid(), 1000);
       }, "SERVICE_BINDING_CHANGED"},
      {"changed control", [&](auto& p) { *p.add_commands() = changed; }, "RESOURCE_CONTROL_CHANGED"},
  };
  for (const auto& k : cases) {
    auto refused = answer({}, {}, k.change);
    ASSERT_FALSE(refused) << k.name;
    EXPECT_EQ(refused.error().message(), k.code) << k.name;
    EXPECT_EQ(table(), before) << k.name;
    // The negative lease also asks for a stop of this operation, so a running process shows that
    // the refusal came before any effect.
    EXPECT_EQ(phase(r.command.operation_id), processes::Phase::running) << k.name;
    // Leases, cursors and slots start afresh for the next case, while the stored promote stays.
    delivery = Delivery(custody.link(), custody.clock());
  }
  // No pull pending.
  v1::NodeResourcePullAccepted unasked;
  // The generation is right, so the empty pull slot alone is the reason for the refusal.
  unasked.set_connection_generation(kGeneration);
  EXPECT_EQ(custody.run(delivery.accepted(unasked, kGeneration)).error().message(), "UNEXPECTED_RESOURCE_PULL");
  // The same control twice is stored once.
  ASSERT_TRUE(answer({kept, kept}));
  // By now the control has arrived three times, twice in one reply, and its row is still the first
  // one.
  EXPECT_EQ(table(), before);
}

TEST_F(ResourceDeliveryTest, PendingControlsArePagedAndWaitsAreBounded) {
  auto r = running("sleep 30");
  // 33 promotes without a lease: none can be answered; the cursor walks the pages.
  std::vector<v1::NodeResourceCommand> commands;
  // One more than a page holds, and all of them stay pending because no lease is ever granted.
  for (int i = 0; i < 33; ++i) commands.push_back(command_of(promote(r, uuid())));
  // A reply carries at most 32 commands, so the 33 need two.
  ASSERT_TRUE(answer(std::vector(commands.begin(), commands.begin() + 32)));
  ASSERT_TRUE(answer({commands[32]}));
  std::vector<std::string> ids;
  for (const auto& c : commands) ids.push_back(c.control_id());
  // Pages follow the order of the control ids, so the sorted list tells where each page ends.
  std::sort(ids.begin(), ids.end());
  // The pull for the second reply has already moved the old cursor; a new Delivery starts at the
  // first page.
  delivery = Delivery(custody.link(), custody.clock());
  ASSERT_TRUE(tick());
  // The first page is full, so the cursor rests on its 32nd id.
  EXPECT_EQ(delivery.control_cursor(), ids[31]);
  ASSERT_TRUE(tick());
  // The second page holds a single control and, being short, sends the cursor back to the start.
  EXPECT_EQ(delivery.control_cursor(), "");

  // A pull unanswered for more than 15 s ends the tick; exactly 15 s does not.
  pull();
  // The pull was sent at the current fake time, so the next two ticks see waits of 15000 and 15001
  // ms around the limit.
  custody.clock().advance(15s);
  EXPECT_TRUE(tick());
  custody.clock().advance(1ms);
  EXPECT_EQ(tick().error().message(), "RESOURCE_PULL_TIMEOUT");

  // A receipt unacknowledged for more than 15 s too; an ack must match it.
  delivery = Delivery(custody.link(), custody.clock());
  // A promote with the wrong process id is refused without needing a lease, so it gives a receipt
  // while the 33 others still wait.
  ASSERT_TRUE(answer({command_of(promote(r, uuid(), uuid()))}));
  ASSERT_TRUE(receipt(false));
  v1::NodeResourceReceiptAccepted ack;
  // Neither the generation nor the control id fits. The refusal leaves the pending receipt in its
  // slot, which is why the time-out below still comes.
  ack.set_connection_generation(kGeneration + 1);
  ack.set_control_id(uuid());
  EXPECT_EQ(custody.run(delivery.acknowledged(ack, kGeneration)).error().message(), "UNEXPECTED_RESOURCE_ACK");
  custody.clock().advance(15001ms);
  EXPECT_EQ(tick().error().message(), "RESOURCE_RECEIPT_TIMEOUT");
}

}  // namespace
}  // namespace ksd::operation_transport::resources
