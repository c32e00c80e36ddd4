#include "operation_transport/input/journal.h"

#include "compute/codec.h"
#include "operation_transport/controls/ids.h"
#include "processes/journal.h"

namespace ksd::operation_transport::input {

using kest::sqlite::Transaction;
using kest::sqlite::TransactionMode;

namespace {

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

std::span<const uint8_t> blob(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}
std::string text_of(std::span<const uint8_t> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// What the delivery step decided: a stage to record, or not final yet.
struct Stage {
  std::string text;  // empty: not final, nothing recorded
  int64_t written_bytes = 0;
  std::string error_code;
};

Stage from_status(const processes::InputStatus& status) {
  Stage stage{std::string(processes::word(status.state)), 0, {}};
  if (status.state != processes::InputState::accepted) stage.written_bytes = static_cast<int64_t>(status.written_bytes);
  return stage;
}

bool is(const kest::Error& error, std::string_view code) { return error.code() == code || error.message() == code; }

// The stage of an operation that can take no more input (finished, or unknown here).
Stage closed_stage(processes::Phase phase) {
  return Stage{phase == processes::Phase::outcome_unknown ? "delivery_unknown" : "abandoned", 0, {}};
}

kest::Result<Stage> decide(Journals& journals, const v1::ProcessInputControl& control) {
  auto& manager = journals.manager;
  const std::string& operation_id = control.operation_id();
  auto snap = processes::snapshot(manager.journal(), operation_id);
  if (!snap) {
    // An operation this node never held can never take the input.
    if (snap.error().code() == "PROCESS_UNKNOWN") return Stage{"abandoned", 0, {}};
    return kest::fail(snap.error());
  }
  if (!snap->process_id) {
    // Finished without ever having had a process: the input can never be delivered.
    if (processes::finished(snap->phase)) return closed_stage(snap->phase);
    return code("INPUT_PROCESS_CHANGED");
  }
  if (*snap->process_id != control.process_id()) return code("INPUT_PROCESS_CHANGED");

  // An operation without open standard input has no controller; the manager's input
  // call then refuses the control for good.
  std::optional<processes::Controller> controller;
  if (auto read = manager.controller(operation_id)) {
    controller = *read;
  } else if (read.error().code() != processes::kNoRows) {
    return kest::fail(read.error());
  }

  const bool advance = control.has_advance();
  if (!advance) {
    auto status = manager.input_status(operation_id, control.sequence());
    if (status) {
      if (status->epoch != control.controller_epoch()) return code("INPUT_CONTROL_CHANGED");
      return from_status(*status);
    }
    if (status.error().code() != processes::kNoRows) return kest::fail(status.error());
  }
  if (controller && controller->epoch > control.controller_epoch()) return Stage{"superseded", 0, {}};
  if (processes::finished(snap->phase)) return closed_stage(snap->phase);
  if (snap->cancel_requested) return Stage{"abandoned", 0, {}};

  if (advance) {
    auto done = manager.advance_controller_to(operation_id, control.controller_epoch(),
                                              control.advance().sequence_floor());
    if (done) return Stage{"applied", 0, {}};
    if (is(done.error(), "STDIN_DISABLED")) return Stage{"rejected", 0, "STDIN_DISABLED"};
    return kest::fail(done.error());
  }
  if (controller && control.controller_epoch() > controller->epoch) return Stage{};

  processes::InputAction action;
  if (control.input().has_write()) {
    action = processes::actions::Write{control.input().write().data(), control.input().write().eof()};
  } else {
    const auto& r = control.input().resize();
    action = processes::actions::Resize{processes::TerminalSize{r.rows(), r.columns()}};
  }
  auto status = manager.input(operation_id, control.controller_epoch(), control.sequence(), action);
  if (status) return from_status(*status);
  for (auto refusal : {"PTY_REQUIRED", "STDIN_DISABLED", "PROCESS_INPUT_CLOSED", "PTY_EOF_REQUIRES_TERMINAL_INPUT"})
    if (is(status.error(), refusal)) return Stage{"rejected", 0, refusal};
  for (auto later : {"INPUT_BACKPRESSURE", "INPUT_SEQUENCE_GAP"})
    if (is(status.error(), later)) return Stage{};
  return kest::fail(status.error());
}

kest::Result<> record(kest::sqlite::Connection& wire, std::string_view control_id, bool accepted_stage,
                      const std::string& bytes) {
  auto tx = TRY(Transaction::begin(wire, TransactionMode::deferred));
  auto read = TRY(wire.prepare(accepted_stage ? "SELECT accepted FROM input_controls WHERE id=?"
                                              : "SELECT final FROM input_controls WHERE id=?"));
  TRY(read.bind(1, control_id));
  if (TRY(read.step()) && !read.column_is_null(0)) {
    if (text_of(read.column_blob(0)) != bytes) return code("INPUT_RECEIPT_CHANGED");
    return {};
  }
  read.reset();
  auto update = TRY(wire.prepare(accepted_stage ? "UPDATE input_controls SET accepted=? WHERE id=?"
                                                : "UPDATE input_controls SET final=? WHERE id=?"));
  TRY(update.bind(1, blob(bytes)));
  TRY(update.bind(2, control_id));
  TRY(update.run());
  return tx.commit();
}

}  // namespace

kest::Result<> stop(processes::Manager& manager, const std::vector<std::string>& operation_ids) {
  for (const auto& id : operation_ids) {
    TRY(parse_id(id, "MALFORMED_INPUT"));
    auto cancelled = manager.cancel(id);
    if (!cancelled && cancelled.error().code() != "PROCESS_UNKNOWN") return kest::fail(cancelled.error());
  }
  return {};
}

kest::Result<> store(kest::sqlite::Connection& wire, const Decoded& control) {
  auto tx = TRY(Transaction::begin(wire, TransactionMode::deferred));
  auto read = TRY(wire.prepare("SELECT digest FROM input_controls WHERE id=?"));
  TRY(read.bind(1, control.control_id));
  if (TRY(read.step())) {
    if (text_of(read.column_blob(0)) != control.digest) return code("INPUT_CONTROL_CHANGED");
    return {};
  }
  read.reset();
  auto insert = TRY(wire.prepare(
      "INSERT INTO input_controls(id,operation_id,epoch,sequence,command,digest) VALUES(?,?,?,?,?,?)"));
  TRY(insert.bind_all(control.control_id, control.control.operation_id(), control.control.controller_epoch(),
                      control.control.sequence()));
  TRY(insert.bind(5, blob(control.payload)));
  TRY(insert.bind(6, blob(control.digest)));
  TRY(insert.run());
  return tx.commit();
}

kest::Result<bool> deliver(Journals& journals, std::string_view control_id) {
  std::string command;
  {
    auto read = TRY(journals.wire.prepare("SELECT command,final IS NOT NULL FROM input_controls WHERE id=?"));
    TRY(read.bind(1, control_id));
    if (!TRY(read.step())) return code("MISSING_INPUT_COMMAND");
    if (read.column_int64(1) != 0) return true;
    if (read.column_is_null(0)) return code("MISSING_INPUT_COMMAND");
    command = text_of(read.column_blob(0));
  }
  auto control = TRY(compute::decode<v1::ProcessInputControl>(command));
  auto stage = TRY(decide(journals, control));
  if (stage.text.empty()) return false;
  v1::ProcessInputResult result;
  result.set_control_id(std::string(control_id));
  result.set_controller_epoch(control.controller_epoch());
  result.set_sequence(control.sequence());
  result.set_stage(stage.text);
  result.set_written_bytes(stage.written_bytes);
  if (stage.text == "rejected") result.set_error_code(stage.error_code);
  const bool accepted = stage.text == "accepted";
  TRY(record(journals.wire, control_id, accepted, compute::encode_to_string(result)));
  return !accepted;
}

kest::Result<std::optional<Receipt>> next_receipt(kest::sqlite::Connection& wire) {
  auto read = TRY(wire.prepare(
      "SELECT id,1,accepted FROM input_controls WHERE accepted IS NOT NULL AND accepted_ack=0 UNION ALL SELECT "
      "id,2,final FROM input_controls WHERE final IS NOT NULL AND final_ack=0 LIMIT 1"));
  if (!TRY(read.step())) return std::optional<Receipt>();
  return std::optional<Receipt>(Receipt{std::string(read.column_text(0)), static_cast<uint32_t>(read.column_int64(1)),
                                        text_of(read.column_blob(2))});
}

kest::Result<> acknowledge(kest::sqlite::Connection& wire, std::string_view control_id, uint32_t stage) {
  std::string_view sql;
  if (stage == 1) sql = "UPDATE input_controls SET accepted_ack=1 WHERE id=? AND accepted IS NOT NULL";
  else if (stage == 2) sql = "UPDATE input_controls SET final_ack=1,command=NULL WHERE id=? AND final IS NOT NULL";
  else return code("INVALID_INPUT_STAGE");
  auto update = TRY(wire.prepare(sql));
  TRY(update.bind(1, control_id));
  TRY(update.run());
  if (wire.changes() != 1) return code("UNEXPECTED_INPUT_ACK");
  return {};
}

kest::Result<bool> unfinished(kest::sqlite::Connection& wire) {
  auto read = TRY(wire.prepare("SELECT EXISTS(SELECT 1 FROM input_controls WHERE final_ack=0)"));
  TRY(read.step());
  return read.column_int64(0) != 0;
}

}  // namespace ksd::operation_transport::input
