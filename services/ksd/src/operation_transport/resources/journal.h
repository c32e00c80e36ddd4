// The resource controls' journal steps: storing a pulled control, the pending pages,
// applying a control through the process manager, recording its one receipt, service
// leases, acknowledgements, and the custody check of a drain. Each runs on the blocking
// pool under the custody lock; transactions are deferred.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "operation_transport/controls/link.h"
#include "operation_transport/resources/control.h"

namespace ksd::operation_transport::resources {

using Instant = kest::async::Clock::steady_time;

// Checks the command and makes sure it is stored: its recorded receipt, or none while
// it has none; "RESOURCE_CONTROL_CHANGED" when the id is stored with other bytes.
kest::Result<std::optional<std::string>> resource_command(kest::sqlite::Connection& wire,
                                                          const v1::NodeResourceCommand& command);

// The unacknowledged controls after `cursor` (empty: from the start), in id order.
kest::Result<std::vector<v1::NodeResourceCommand>> resource_pending(kest::sqlite::Connection& wire,
                                                                    std::string_view cursor, int64_t limit);

// Applies a control: its receipt, or none while it cannot be answered yet. `lease` is
// the deadline of the service's lease, when one is held for the control's operation.
kest::Result<std::optional<v1::NodeResourceResult>> apply(processes::Manager& manager,
                                                          const v1::ResourceControl& control,
                                                          std::optional<Instant> lease, Instant now);

// Applies one stored control and records its receipt: the receipt bytes, or none.
kest::Result<std::optional<std::string>> apply_and_record(Journals& journals, const v1::NodeResourceCommand& command,
                                                          std::optional<Instant> lease, Instant now);

// What a lease of a pull reply did: the lease kept, or none when it was removed.
struct Lease {
  std::string operation_id;
  Instant deadline;
};
struct LeaseOutcome {
  std::string service_id;
  std::optional<Lease> lease;
};

// Applies the leases of a pull reply (renewal, network policy, stops) and then stores
// its commands, in reply order; `promotes` maps the reply's promoted services to their
// operations, `sent` is when the pull went out.
kest::Result<std::vector<LeaseOutcome>> apply_pull(Journals& journals, const v1::NodeResourcePullAccepted& reply,
                                                   const std::vector<std::pair<std::string, std::string>>& promotes,
                                                   Instant sent, Instant now);

// Marks the control's receipt acknowledged; "UNEXPECTED_RESOURCE_ACK" unless exactly one
// row changed.
kest::Result<> acknowledge(kest::sqlite::Connection& wire, std::string_view control_id);

// True when nothing is in custody: no unfinished or unacknowledged operation, no pending
// resource control and no input control without its final acknowledgement.
kest::Result<bool> drain_ready(Journals& journals);

}  // namespace ksd::operation_transport::resources
