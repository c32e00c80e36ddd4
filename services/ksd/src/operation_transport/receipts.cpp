#include "operation_transport/receipts.h"

#include "compute/codec.h"
#include "operation_transport/steps.h"
#include "processes/journal.h"

namespace ksd::operation_transport {

namespace v1 = kest::compute::v1;
namespace facts = processes::facts;

namespace {

kest::unexpected<kest::Error> code(std::string text) {
  return kest::fail(kest::Error::with_code(std::move(text)));
}

const OutcomeRow* outcome_row(std::string_view reason) {
  for (const auto& row : kOutcomes)
    if (row.reason == reason) return &row;
  return nullptr;
}

}  // namespace

v1::NodeJournalEntry journal_entry(const processes::Fact& fact,
                                   const std::optional<std::string>& process_id) {
  v1::NodeJournalEntry entry;
  auto* result = entry.mutable_result();
  const bool with_process =
      !std::holds_alternative<facts::Prepared>(fact) && !std::holds_alternative<facts::NotStarted>(fact);
  if (with_process && process_id) result->set_process_id(*process_id);
  if (std::holds_alternative<facts::Prepared>(fact)) {
    entry.set_kind(v1::JOURNAL_ENTRY_KIND_PREPARED);
  } else if (std::holds_alternative<facts::Started>(fact)) {
    entry.set_kind(v1::JOURNAL_ENTRY_KIND_STARTED);
    result->set_started(true);
  } else if (const auto* exited = std::get_if<facts::Exited>(&fact)) {
    entry.set_kind(v1::JOURNAL_ENTRY_KIND_EXITED);
    result->set_started(true);
    if (exited->exit_code)
      result->set_exit_code(*exited->exit_code);
    else if (exited->signal)
      result->set_exit_code(*exited->signal + 128);
    const auto* row = outcome_row(exited->reason);
    entry.set_outcome(std::string(row ? row->exited : "outcome_unknown"));
  } else if (const auto* closed = std::get_if<facts::OutputClosed>(&fact)) {
    entry.set_kind(v1::JOURNAL_ENTRY_KIND_OUTPUT_CLOSED);
    if (process_id) result->set_started(true);
    result->set_output_incomplete(closed->incomplete);
    if (closed->excerpt) {
      const auto& excerpt = *closed->excerpt;
      result->set_output(excerpt.text);
      result->set_output_bytes(static_cast<int64_t>(excerpt.bytes));
      result->set_output_lines(static_cast<int64_t>(excerpt.lines));
      result->set_omitted_bytes(static_cast<int64_t>(excerpt.omitted_bytes));
      if (excerpt.log)
        result->set_log_path("$KEST_LOGS/" + std::filesystem::path(*excerpt.log).filename().string());
    }
  } else if (const auto* not_started = std::get_if<facts::NotStarted>(&fact)) {
    entry.set_kind(v1::JOURNAL_ENTRY_KIND_NOT_STARTED);
    const auto* row = outcome_row(not_started->reason);
    entry.set_outcome(std::string(row ? row->not_started : "failed"));
    entry.set_reason_code(not_started->reason);
  } else {
    entry.set_kind(v1::JOURNAL_ENTRY_KIND_OUTCOME_UNKNOWN);
    entry.set_outcome("outcome_unknown");
  }
  return entry;
}

kest::Result<std::optional<ReceiptRecord>> next_receipt(Custody& custody, std::string_view operation_id) {
  auto& manager = custody.manager;
  auto snap = TRY(processes::snapshot(manager.journal(), operation_id));
  auto updates = TRY(manager.updates(operation_id, static_cast<int64_t>(snap.acknowledged_sequence), 1));
  if (updates.empty()) return std::optional<ReceiptRecord>();
  const processes::Receipt& receipt = updates.front();
  const auto& fact = receipt.fact;
  if (const auto* started = std::get_if<facts::Started>(&fact))
    if (!snap.process_id || *snap.process_id != started->process_id) return code("RECEIPT_PROCESS_CHANGED");
  if (std::holds_alternative<facts::Exited>(fact) && !snap.process_id) return code("RECEIPT_PROCESS_MISSING");
  const bool with_process =
      !std::holds_alternative<facts::Prepared>(fact) && !std::holds_alternative<facts::NotStarted>(fact);
  if (with_process && snap.process_id && snap.process_id->empty()) return code("RECEIPT_PROCESS_MISSING");

  v1::NodeJournalEntry entry = journal_entry(fact, snap.process_id);
  const std::string fact_json = TRY(processes::dump(fact));
  std::string payload;
  auto stored =
      TRY(custody.wire.prepare("SELECT fact,payload FROM receipts WHERE operation_id=? AND sequence=?"));
  TRY(stored.bind_all(operation_id, static_cast<int64_t>(receipt.sequence)));
  if (TRY(stored.step())) {
    auto blob = stored.column_blob(0);
    if (std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()) != fact_json)
      return code("RECEIPT_CHANGED");
    auto bytes = stored.column_blob(1);
    payload.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto kept = TRY(compute::decode<v1::NodeJournalEntry>(payload));
    if (kept.result().process_id() != entry.result().process_id()) return code("RECEIPT_PROCESS_CHANGED");
  } else {
    payload = compute::encode_to_string(entry);
    auto insert =
        TRY(custody.wire.prepare("INSERT INTO receipts(operation_id,sequence,fact,payload) VALUES(?,?,?,?)"));
    TRY(insert.bind(1, operation_id));
    TRY(insert.bind(2, static_cast<int64_t>(receipt.sequence)));
    TRY(insert.bind(3, std::span(reinterpret_cast<const uint8_t*>(fact_json.data()), fact_json.size())));
    TRY(insert.bind(4, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
    TRY(insert.run());
  }
  stored.reset();
  auto session = TRY(operation_session_id(manager, operation_id));
  return std::optional<ReceiptRecord>(
      ReceiptRecord{std::string(operation_id), receipt.sequence, std::move(payload), std::move(session)});
}

}  // namespace ksd::operation_transport
