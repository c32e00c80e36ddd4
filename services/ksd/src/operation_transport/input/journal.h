// The input controls' journal steps: storing pulled controls, cancelling the stops a
// pull names, deciding one control's stage with the process manager and recording its
// receipt, the next receipt to send, and acknowledgements. Each runs on the blocking
// pool under the custody lock; transactions are deferred.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "operation_transport/controls/link.h"
#include "operation_transport/input/control.h"

namespace ksd::operation_transport::input {

// Cancels each named operation through the process manager, in order. An id the
// manager does not know names nothing to stop.
kest::Result<> stop(processes::Manager& manager, const std::vector<std::string>& operation_ids);

// Stores a checked control unless a row with the same id and digest exists;
// "INPUT_CONTROL_CHANGED" for a row with another digest.
kest::Result<> store(kest::sqlite::Connection& wire, const Decoded& control);

// Decides the stage of one stored control and records its receipt: true once the
// control is final, false while it must be delivered again later.
kest::Result<bool> deliver(Journals& journals, std::string_view control_id);

struct Receipt {
  std::string control_id;
  uint32_t stage = 0;  // 1 accepted, 2 final
  std::string payload;
};

// The next receipt that waits for its acknowledgement, accepted stages first.
kest::Result<std::optional<Receipt>> next_receipt(kest::sqlite::Connection& wire);

// Marks a stage acknowledged (the final one also drops the stored command);
// "INVALID_INPUT_STAGE" for a stage other than 1 or 2, "UNEXPECTED_INPUT_ACK" when
// other than exactly one row changed.
kest::Result<> acknowledge(kest::sqlite::Connection& wire, std::string_view control_id, uint32_t stage);

// Whether any control waits for its final acknowledgement.
kest::Result<bool> unfinished(kest::sqlite::Connection& wire);

}  // namespace ksd::operation_transport::input
