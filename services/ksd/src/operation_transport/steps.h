// The journal steps of the operation session: each runs inside Runtime::with with the
// custody locked, on the blocking pool, and calls the process manager and the wire
// journal. Blocking; never call them on an asynchronous worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "authority.h"
#include "base/error/error.h"
#include "egress/egress.h"
#include "operation_transport/delivery.h"
#include "operation_transport/runtime.h"
#include "processes/records.h"

namespace ksd::operation_transport {

inline constexpr int64_t kPageLimit = 32;

// The operation's lane: "foreground" without lease lanes, else its command's lease id
// ("" when the command cannot be read).
std::string lane_of(processes::Manager& manager, std::string_view operation_id, bool lease_lanes);

// The session id of the operation's admitted command; "BINDING_CONFLICT" when the
// stored command names another operation, "MALFORMED_ACTION" for a nil session id.
kest::Result<std::string> operation_session_id(processes::Manager& manager, std::string_view operation_id);

void set_lease_lanes(Custody& custody, bool on);

// The relay's connection lease for this session.
kest::Result<kest_gateway::ConnectionLease> connect_relay(Custody& custody,
                                                          kest_gateway::RelayCredential credential);

struct CustodyPage {
  std::vector<processes::Snapshot> snapshots;
  bool idle = false;  // no running operation holds its lane
};
kest::Result<CustodyPage> custody_page(Custody& custody, std::string_view cursor);

struct Acknowledged {
  bool released = false;  // finished and every receipt acknowledged
  std::string lane;
};
kest::Result<Acknowledged> acknowledge(Custody& custody, std::string_view operation_id, uint64_t sequence);

// Aligns the manager with a rebind answer (acknowledged sequence, relay binding, stop);
// gives the operation's lane.
kest::Result<std::string> apply_rebind(Custody& custody, std::string_view operation_id, int64_t attempt_epoch,
                                       uint64_t acknowledged, bool stop);

// For a pull answer naming a running operation: stops it, or renews its lease for what
// is left and applies its network policy.
kest::Result<void> keep_active(Custody& custody, std::string_view operation_id,
                               const std::optional<egress::Network>& network, Instant pull_sent,
                               int64_t lease_duration_ms, bool stop, Instant now);

struct HeldLanes {
  std::map<std::string, std::string, std::less<>> operations;  // lane -> an operation holding it
  std::set<std::string, std::less<>> busy;                     // mutation lanes held (lease lanes only)
};
kest::Result<HeldLanes> held_lanes(Custody& custody);

// For the output streams: the log and session id of an operation still prepared or running.
kest::Result<std::optional<std::pair<std::filesystem::path, std::string>>> output_source(
    Custody& custody, std::string_view operation_id);

}  // namespace ksd::operation_transport
