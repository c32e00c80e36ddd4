// The input delivery against a real process manager: `cat` fed by input controls, the
// receipts at both stages with their digests, refusals that store nothing, controls of
// finished operations, and the time-outs on the fake clock.
#include "operation_transport/input/delivery.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "base/encoding/uuid.h"
#include "compute/codec.h"
#include "operation_transport/controls/testing.h"
#include "operation_transport/input/journal.h"
#include "processes/journal.h"

namespace ksd::operation_transport::input {
namespace {

using namespace std::chrono_literals;
using testing::shell;

constexpr int64_t kGeneration = 7;

std::string uuid() { return kest::encoding::Uuid::random().to_string(); }

struct Target {
  std::string operation_id, process_id;
};

v1::ProcessInputControl write(const Target& t, int64_t epoch, int64_t sequence, std::string data, bool eof = false) {
  v1::ProcessInputControl c;
  c.set_operation_id(t.operation_id);
  c.set_process_id(t.process_id);
  c.set_controller_epoch(epoch);
  c.set_sequence(sequence);
  c.mutable_input()->mutable_write()->set_data(std::move(data));
  c.mutable_input()->mutable_write()->set_eof(eof);
  return c;
}
v1::ProcessInputControl advance(const Target& t, int64_t epoch, int64_t floor) {
  v1::ProcessInputControl c;
  c.set_operation_id(t.operation_id);
  c.set_process_id(t.process_id);
  c.set_controller_epoch(epoch);
  c.mutable_advance()->set_sequence_floor(floor);
  return c;
}
v1::NodeInputCommand command_of(const v1::ProcessInputControl& control, std::string id = uuid()) {
  v1::NodeInputCommand command;
  command.set_control_id(std::move(id));
  command.set_command_payload(compute::encode_to_string(control));
  auto digest = hash(kCommandTag, command.command_payload());
  command.set_command_sha256(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return command;
}

class InputDeliveryTest : public ::testing::Test {
 protected:
  testing::Custody custody{initialize, KSD_WORKER_PROGRAM};
  Delivery delivery{custody.link(), custody.clock()};

  Target running(const std::string& source, bool stdin_open = true) {
    auto c = custody.command(source, stdin_open);
    auto started = custody.launch(c);
    EXPECT_TRUE(started) << started.error().chain();
    if (!started) return {};
    return {c.operation_id, started->process_id.value_or("")};
  }

  kest::Result<> tick(bool may_pull = false) { return custody.run(delivery.tick(may_pull, kGeneration, 30)); }

  // Ticks until the delivery sends a pull, and answers it.
  kest::Result<> pull_and_answer(std::vector<v1::NodeInputCommand> commands, std::vector<std::string> stops = {}) {
    custody.clock().advance(31s);
    TRY(tick(true));
    auto sent = custody.sent();
    EXPECT_TRUE(!sent.empty() && sent.back().has_input_pull());
    if (sent.empty() || !sent.back().has_input_pull()) return kest::fail("no pull sent");
    v1::NodeInputPullAccepted reply;
    reply.set_connection_generation(kGeneration);
    reply.set_pull_id(sent.back().input_pull().pull_id());
    for (auto& c : commands) *reply.add_commands() = std::move(c);
    for (auto& s : stops) reply.add_stop_operation_ids(std::move(s));
    return custody.run(delivery.accepted(reply, kGeneration));
  }

  // Ticks, acknowledging every receipt sent, until `done` holds (real time, bounded).
  std::vector<v1::NodeInputReceipt> pump(const std::function<bool()>& done) {
    std::vector<v1::NodeInputReceipt> receipts;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      custody.clear_sent();
      auto ticked = tick();
      EXPECT_TRUE(ticked) << ticked.error().chain();
      if (!ticked) break;
      for (const auto& request : custody.sent()) {
        if (!request.has_input_receipt()) continue;
        receipts.push_back(request.input_receipt());
        v1::NodeInputReceiptAccepted ack;
        ack.set_connection_generation(kGeneration);
        ack.set_control_id(request.input_receipt().control_id());
        ack.set_stage(request.input_receipt().stage());
        auto acked = custody.run(delivery.acknowledged(ack, kGeneration));
        EXPECT_TRUE(acked) << acked.error().chain();
      }
      std::this_thread::sleep_for(10ms);
    }
    return receipts;
  }

  std::string count(const std::string& where = "1") {
    return custody.sql("SELECT COUNT(*) FROM input_controls WHERE " + where);
  }
};

v1::ProcessInputResult result_of(const v1::NodeInputReceipt& receipt) {
  return compute::decode<v1::ProcessInputResult>(receipt.payload()).value();
}

TEST_F(InputDeliveryTest, CatIsFedByInputControls) {
  auto cat = running("cat");
  ASSERT_FALSE(cat.process_id.empty());
  // The advance comes last in the reply and is applied first: the write of epoch 1 is
  // then superseded, the writes of epoch 2 go in.
  auto stale = command_of(write(cat, 1, 1, "lost"));
  auto first = command_of(write(cat, 2, 2, "ab"));
  auto last = command_of(write(cat, 2, 3, "cd", true));
  auto adv = command_of(advance(cat, 2, 1));
  ASSERT_TRUE(pull_and_answer({stale, first, last, adv}));
  EXPECT_EQ(delivery.queue(), (std::deque<std::string>{adv.control_id(), stale.control_id(), first.control_id(),
                                                       last.control_id()}));
  auto receipts = pump([&] { return count("final_ack=0") == "0\n"; });
  EXPECT_EQ(custody.wait_finished(cat.operation_id).phase, processes::Phase::completed);
  EXPECT_EQ(custody.log(cat.operation_id), "abcd");

  std::map<std::string, std::vector<std::string>> stages;
  for (const auto& r : receipts) {
    auto result = result_of(r);
    EXPECT_EQ(result.control_id(), r.control_id());
    EXPECT_EQ(r.stage(), result.stage() == "accepted" ? 1u : 2u);
    stages[r.control_id()].push_back(result.stage());
    // The digest, checked by an independent tool.
    std::string hex;
    for (unsigned char ch : r.payload()) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", ch);
      hex += buf;
    }
    EXPECT_EQ(shell("printf 'kest.node-input-receipt.v1\\000" + hex + "' | sha256sum | cut -c1-64"),
              kest::encoding::hex(std::span(reinterpret_cast<const uint8_t*>(r.receipt_sha256().data()), 32)) + "\n");
  }
  EXPECT_EQ(stages[adv.control_id()], (std::vector<std::string>{"applied"}));
  EXPECT_EQ(stages[stale.control_id()], (std::vector<std::string>{"superseded"}));
  EXPECT_EQ(stages[first.control_id()].back(), "applied");
  EXPECT_EQ(stages[last.control_id()].back(), "applied");
  EXPECT_EQ(stages[first.control_id()].front(), "accepted");
  EXPECT_EQ(result_of(receipts.back()).stage(), "applied");
  // Every final receipt acknowledged, its command dropped; the table as stored.
  EXPECT_EQ(count("command IS NULL AND final_ack=1"), "4\n");
  EXPECT_EQ(custody.sql("SELECT epoch||','||sequence FROM input_controls ORDER BY sequence, epoch"),
            "2,0\n1,1\n2,2\n2,3\n");
  auto written = custody.sql("SELECT hex(final) FROM input_controls WHERE id='" + first.control_id() + "'");
  auto decoded = shell("echo " + written.substr(0, written.size() - 1) +
                       " | xxd -r -p | protoc --decode=kest.compute.v1.ProcessInputResult -I " +
                       std::string(std::getenv("KEST_SOURCE_DIR")) + "/proto kest/compute/v1/control.proto");
  EXPECT_NE(decoded.find("stage: \"applied\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("written_bytes: 2"), std::string::npos) << decoded;

  // The same control pulled again is found by id and digest: nothing stored, and its
  // delivery answers final at once without its command.
  auto before = custody.sql("SELECT hex(final) FROM input_controls ORDER BY id");
  ASSERT_TRUE(pull_and_answer({first}));
  custody.clear_sent();
  ASSERT_TRUE(tick());
  EXPECT_TRUE(delivery.queue().empty());
  EXPECT_EQ(custody.sql("SELECT hex(final) FROM input_controls ORDER BY id"), before);
  EXPECT_EQ(count(), "4\n");
}

TEST_F(InputDeliveryTest, RefusedRepliesStoreNothingAndChangeNothing) {
  auto cat = running("cat");
  auto kept = command_of(write(cat, 1, 1, "ab"));
  ASSERT_TRUE(pull_and_answer({kept}));
  const auto table = custody.sql("SELECT id, hex(command), hex(digest) FROM input_controls");

  auto changed = command_of(write(cat, 1, 1, "xy"), kept.control_id());
  std::vector<v1::NodeInputCommand> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(command_of(write(cat, 1, 10 + i, "x")));
  std::vector<v1::NodeInputCommand> sixteen(seventeen.begin(), seventeen.begin() + 16);
  auto duplicate = command_of(write(cat, 1, 2, "x"));
  struct Case {
    const char* name;
    std::function<void(v1::NodeInputPullAccepted&)> change;
    const char* code;
  } cases[] = {
      {"other generation", [](auto& r) { r.set_connection_generation(kGeneration + 1); }, "UNEXPECTED_INPUT_PULL"},
      {"other pull id", [](auto& r) { r.set_pull_id(uuid()); }, "UNEXPECTED_INPUT_PULL"},
      {"17 commands", [&](auto& r) { for (auto& c : seventeen) *r.add_commands() = c; }, "UNEXPECTED_INPUT_PULL"},
      {"17 stops", [&](auto& r) { for (int i = 0; i < 17; ++i) r.add_stop_operation_ids(uuid()); },
       "UNEXPECTED_INPUT_PULL"},
      {"one control twice", [&](auto& r) { *r.add_commands() = duplicate; *r.add_commands() = duplicate; },
       "DUPLICATE_INPUT_CONTROL"},
      {"bad digest", [&](auto& r) { auto c = duplicate; c.set_command_sha256(std::string(32, 'x')); *r.add_commands() = c; },
       "DIGEST_MISMATCH"},
      {"nil stop id", [](auto& r) { r.add_stop_operation_ids("00000000-0000-0000-0000-000000000000"); },
       "MALFORMED_INPUT"},
      {"changed control", [&](auto& r) { *r.add_commands() = changed; }, "INPUT_CONTROL_CHANGED"},
  };
  for (const auto& k : cases) {
    custody.clock().advance(31s);
    ASSERT_TRUE(tick(true)) << k.name;
    v1::NodeInputPullAccepted reply;
    reply.set_connection_generation(kGeneration);
    reply.set_pull_id(custody.sent().back().input_pull().pull_id());
    k.change(reply);
    auto refused = custody.run(delivery.accepted(reply, kGeneration));
    ASSERT_FALSE(refused) << k.name;
    EXPECT_EQ(refused.error().message(), k.code) << k.name;
    EXPECT_EQ(custody.sql("SELECT id, hex(command), hex(digest) FROM input_controls"), table) << k.name;
    // Sessions end on a refusal; the next one starts afresh.
    delivery = Delivery(custody.link(), custody.clock());
  }
  // No pull pending at all.
  v1::NodeInputPullAccepted unasked;
  unasked.set_connection_generation(kGeneration);
  EXPECT_EQ(custody.run(delivery.accepted(unasked, kGeneration)).error().message(), "UNEXPECTED_INPUT_PULL");
  // Sixteen commands and sixteen stop ids are within bounds; a stop id that the manager
  // does not know names nothing to stop.
  std::vector<std::string> stops;
  for (int i = 0; i < 16; ++i) stops.push_back(uuid());
  auto accepted = pull_and_answer(sixteen, stops);
  EXPECT_TRUE(accepted) << accepted.error().chain();
  EXPECT_EQ(delivery.queue().size(), 16u);
}

TEST_F(InputDeliveryTest, ControlsOfOperationsThatCannotTakeThemAreFinal) {
  // Cancelled before it ever had a process.
  auto never = custody.command("cat", true);
  ASSERT_TRUE(custody.locked([&](Journals& j) { return j.manager.prepare(never, 60s); }));
  // Ended as outcome_unknown without a process.
  auto lost = custody.command("cat", true);
  ASSERT_TRUE(custody.locked([&](Journals& j) -> kest::Result<> {
    TRY(j.manager.prepare(lost, 60s));
    auto tx = TRY(kest::sqlite::Transaction::begin(j.manager.journal(), kest::sqlite::TransactionMode::immediate));
    auto snap = TRY(processes::snapshot(j.manager.journal(), lost.operation_id));
    TRY(processes::append_fact(j.manager.journal(), snap, processes::facts::OutcomeUnknown{"manager_lost_before_launch"}));
    return tx.commit();
  }));
  // Finished after running, its input never delivered.
  auto done = running("true");
  EXPECT_TRUE(processes::finished(custody.wait_finished(done.operation_id).phase));
  // A running command without open standard input, and a terminal-less one resized.
  auto closed = running("sleep 30", false);
  auto cat = running("cat");

  Target never_target{never.operation_id, uuid()}, lost_target{lost.operation_id, uuid()};
  Target unknown{uuid(), uuid()};
  struct Case {
    const char* name;
    v1::NodeInputCommand command;
    const char* stage;
    const char* error_code;
  } cases[] = {
      {"never had a process", command_of(write(never_target, 1, 1, "x")), "abandoned", ""},
      {"outcome unknown without a process", command_of(write(lost_target, 1, 1, "x")), "delivery_unknown", ""},
      {"finished", command_of(write(done, 1, 1, "x")), "abandoned", ""},
      {"unknown operation", command_of(write(unknown, 1, 1, "x")), "abandoned", ""},
      {"stdin disabled", command_of(write(closed, 1, 1, "x")), "rejected", "STDIN_DISABLED"},
      {"advance with stdin disabled", command_of(advance(closed, 2, 0)), "rejected", "STDIN_DISABLED"},
  };
  std::vector<v1::NodeInputCommand> commands;
  for (const auto& k : cases) commands.push_back(k.command);
  // The stop cancels the one never launched before its control is delivered.
  ASSERT_TRUE(pull_and_answer(commands, {never.operation_id}));
  auto receipts = pump([&] { return count("final_ack=0") == "0\n"; });
  std::map<std::string, v1::ProcessInputResult> finals;
  for (const auto& r : receipts) finals[r.control_id()] = result_of(r);
  for (const auto& k : cases) {
    ASSERT_TRUE(finals.contains(k.command.control_id())) << k.name;
    EXPECT_EQ(finals[k.command.control_id()].stage(), k.stage) << k.name;
    EXPECT_EQ(finals[k.command.control_id()].error_code(), k.error_code) << k.name;
    EXPECT_EQ(finals[k.command.control_id()].written_bytes(), 0) << k.name;
  }
  EXPECT_EQ(custody.locked([&](Journals& j) { return processes::snapshot(j.manager.journal(), never.operation_id); })
                ->phase,
            processes::Phase::cancelled);

  // A resize without a terminal is refused for good; a write past a gap waits without
  // a receipt, taken from the front and put back four times a tick.
  v1::ProcessInputControl resize = write(cat, 1, 1, "");
  resize.mutable_input()->mutable_resize()->set_columns(80);
  resize.mutable_input()->mutable_resize()->set_rows(24);
  auto gap = command_of(write(cat, 1, 5, "x"));
  auto resized = command_of(resize);
  ASSERT_TRUE(pull_and_answer({resized, gap}));
  receipts = pump([&] { return count("final IS NOT NULL AND final_ack=0") == "0\n" &&
                               count("final IS NOT NULL") == std::to_string(std::size(cases) + 1) + "\n"; });
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(result_of(receipts[0]).stage(), "rejected");
  EXPECT_EQ(result_of(receipts[0]).error_code(), "PTY_REQUIRED");
  EXPECT_EQ(delivery.queue(), (std::deque<std::string>{gap.control_id()}));
  EXPECT_EQ(count("id='" + gap.control_id() + "' AND accepted IS NULL AND final IS NULL"), "1\n");
}

TEST_F(InputDeliveryTest, WaitsAreBoundedAndAcksMustMatch) {
  auto cat = running("cat");
  auto control = command_of(write(cat, 1, 1, "ab"));
  ASSERT_TRUE(pull_and_answer({control}));
  custody.clear_sent();
  ASSERT_TRUE(tick());
  auto sent = custody.sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_input_receipt());
  EXPECT_EQ(sent[0].input_receipt().stage(), 1u);
  EXPECT_EQ(sent[0].input_receipt().connection_generation(), kGeneration);

  for (auto [generation, id, stage] : {std::tuple{kGeneration + 1, control.control_id(), 1u},
                                       std::tuple{kGeneration, uuid(), 1u},
                                       std::tuple{kGeneration, control.control_id(), 2u}}) {
    v1::NodeInputReceiptAccepted ack;
    ack.set_connection_generation(generation);
    ack.set_control_id(id);
    ack.set_stage(stage);
    EXPECT_EQ(custody.run(delivery.acknowledged(ack, kGeneration)).error().message(), "UNEXPECTED_INPUT_ACK");
  }
  EXPECT_EQ(count("accepted_ack=1"), "0\n");
  // Exactly 15 seconds is not late; later is.
  custody.clock().advance(15s);
  EXPECT_TRUE(tick());
  custody.clock().advance(1ms);
  EXPECT_EQ(tick().error().message(), "INPUT_RESPONSE_TIMEOUT");

  // A failed send ends the tick with the send's error.
  delivery = Delivery(custody.link(), custody.clock());
  custody.fail_sends = true;
  EXPECT_EQ(tick(true).error().message(), "queue closed");
}

}  // namespace
}  // namespace ksd::operation_transport::input
