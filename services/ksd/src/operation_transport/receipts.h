// Operation receipts: the NodeJournalEntry a fact of the process manager becomes, and
// the receipt builder that stores each (operation, sequence) once in `wire.sqlite` and
// hands back the stored bytes ever after. Blocking; run inside Runtime::with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "kest/compute/v1/operation.pb.h"
#include "operation_transport/runtime.h"
#include "processes/records.h"

namespace ksd::operation_transport {

// The outcome words of an exit reason and of a not-started reason.
struct OutcomeRow {
  std::string_view reason;
  std::string_view exited;
  std::string_view not_started;
};
inline constexpr OutcomeRow kOutcomes[] = {
    {"exited", "completed", "failed"},
    {"packages_solved", "completed", "failed"},
    {"cancelled", "cancelled", "cancelled"},
    {"cancelled_before_launch", "outcome_unknown", "cancelled"},
    {"timed_out", "timed_out", "timed_out"},
    {"hard_deadline_expired", "timed_out", "timed_out"},
    {"lease_or_deadline_expired", "timed_out", "timed_out"},
    {"lease_expired_before_launch", "timed_out", "timed_out"},
};

// The entry of one fact; `process_id` is the snapshot's.
kest::compute::v1::NodeJournalEntry journal_entry(const processes::Fact& fact,
                                                  const std::optional<std::string>& process_id);

struct ReceiptRecord {
  std::string operation_id;
  uint64_t sequence = 0;
  std::string payload;  // the stored NodeJournalEntry bytes
  std::string session_id;
};

// The next unacknowledged receipt of the operation, stored on first sight; none when the
// gateway holds every receipt. "RECEIPT_CHANGED" when the manager now reports a stored
// sequence differently.
kest::Result<std::optional<ReceiptRecord>> next_receipt(Custody& custody, std::string_view operation_id);

}  // namespace ksd::operation_transport
