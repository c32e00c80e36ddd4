/*
 * Carries out the short steps by which a session reads and changes operations held by the process
 * manager. Each step takes what it needs from the custody's manager: its journal for stored
 * commands and snapshots, and its own calls for leases, network and cancelling. The first failing
 * call ends a step, and the changes made before it stay. The manager's lease_lanes switch decides
 * which lane name the steps report, so it has to be set before a lane name is relied on.
 */
#include "operation_transport/steps.h"

#include "base/encoding/uuid.h"
#include "compute/codec.h"
#include "kest/compute/v1/operation.pb.h"
#include "processes/journal.h"

namespace ksd::operation_transport {

namespace v1 = kest::compute::v1;
using processes::Phase;

namespace {
kest::unexpected<kest::Error> code(std::string text) {
  return kest::fail(kest::Error::with_code(std::move(text)));
}
}  // namespace

// A journal error is not reported: it becomes an empty lane name, so callers still get a result
// when the command is gone or malformed.
std::string lane_of(processes::Manager& manager, std::string_view operation_id, bool lease_lanes) {
  if (!lease_lanes) return "foreground";
  auto command = processes::load_command(manager.journal(), operation_id);
  return command ? command->lease_id : std::string();
}

kest::Result<std::string> operation_session_id(processes::Manager& manager, std::string_view operation_id) {
  auto command = TRY(processes::load_command(manager.journal(), operation_id));
  auto admitted = TRY(compute::decode<v1::AdmittedNodeCommand>(command.command_bytes));
  // The stored bytes carry their own operation id, which must agree with the row they were found
  // under; otherwise the session of another operation would be returned.
  if (admitted.operation_id() != operation_id) return code("BINDING_CONFLICT");
  auto session = kest::encoding::Uuid::parse(admitted.session_id());
  if (!session) return kest::fail(kest::Error("invalid UUID in session_id"));
  // A nil UUID is well formed and gets through the parse, so it is refused separately.
  if (*session == kest::encoding::Uuid()) return code("MALFORMED_ACTION");
  return admitted.session_id();
}

void set_lease_lanes(Custody& custody, bool on) { custody.manager.lease_lanes = on; }

kest::Result<kest_gateway::ConnectionLease> connect_relay(Custody& custody,
                                                          kest_gateway::RelayCredential credential) {
  return custody.manager.relay().connect(std::move(credential));
}

kest::Result<CustodyPage> custody_page(Custody& custody, std::string_view cursor) {
  CustodyPage page;
  page.snapshots = TRY(custody.manager.snapshots(cursor, kPageLimit));
  page.idle = TRY(custody.manager.idle());
  return page;
}

// The snapshot is read again after the manager has taken the acknowledgement, so the answer
// reflects the stored state and not the caller's number.
kest::Result<Acknowledged> acknowledge(Custody& custody, std::string_view operation_id, uint64_t sequence) {
  TRY(custody.manager.acknowledge(operation_id, sequence));
  auto snap = TRY(processes::snapshot(custody.manager.journal(), operation_id));
  // An operation with an unknown outcome is not reported as released, even with every receipt
  // acknowledged.
  const bool done = processes::finished(snap.phase) && snap.phase != Phase::outcome_unknown;
  // With daemon_sequence 5, an acknowledged sequence of 4 keeps the operation and 5 releases it.
  return Acknowledged{done && snap.acknowledged_sequence == snap.daemon_sequence,
                      lane_of(custody.manager, operation_id, custody.manager.lease_lanes)};
}

kest::Result<std::string> apply_rebind(Custody& custody, std::string_view operation_id, int64_t attempt_epoch,
                                       uint64_t acknowledged, bool stop) {
  TRY(custody.manager.reconcile_acknowledged(operation_id, acknowledged));
  TRY(custody.manager.bind_inference(operation_id, attempt_epoch));
  // The cancel comes after the new binding, so a binding that fails returns before anything is
  // stopped.
  if (stop) TRY(custody.manager.cancel(operation_id));
  return lane_of(custody.manager, operation_id, custody.manager.lease_lanes);
}

kest::Result<void> keep_active(Custody& custody, std::string_view operation_id,
                               const std::optional<egress::Network>& network, Instant pull_sent,
                               int64_t lease_duration_ms, bool stop, Instant now) {
  auto& manager = custody.manager;
  // Stopping is handled before the time check, so a late answer can still cancel the operation.
  if (stop) {
    TRY(manager.cancel(operation_id));
    return {};
  }
  // Time counts from when the pull was sent, not from when its answer came: a 30000 ms lease with
  // 2000 ms gone since then is renewed for 28000 ms.
  const auto left = std::chrono::milliseconds(lease_duration_ms) - (now - pull_sent);
  if (left <= std::chrono::nanoseconds::zero()) return {};
  auto open = [](Phase phase) { return phase == Phase::prepared || phase == Phase::running; };
  auto snap = TRY(processes::snapshot(manager.journal(), operation_id));
  if (!open(snap.phase)) return {};
  // The operation may end between the snapshot and the renewal. The second snapshot tells the
  // cases apart: the error is returned only if the operation is still prepared or running.
  if (auto renewed = manager.renew(operation_id, left); !renewed) {
    auto again = TRY(processes::snapshot(manager.journal(), operation_id));
    if (open(again.phase)) return kest::fail(renewed.error());
  }
  return manager.network(operation_id, network.value_or(egress::Network{}));
}

kest::Result<HeldLanes> held_lanes(Custody& custody) {
  auto& manager = custody.manager;
  HeldLanes out;
  std::string cursor;
  for (;;) {
    auto page = TRY(manager.snapshots(cursor, kPageLimit));
    for (const auto& snap : page) {
      // Operations that belong to a service are left out of the lanes.
      if (TRY(manager.service_for_operation(snap.operation_id))) continue;
      const bool open = snap.phase == Phase::prepared || snap.phase == Phase::running;
      const bool unacknowledged =
          snap.phase != Phase::outcome_unknown && snap.acknowledged_sequence < snap.daemon_sequence;
      // emplace keeps the first operation found for a lane; later ones with the same lane name do
      // not replace it.
      if (open || unacknowledged)
        out.operations.emplace(lane_of(manager, snap.operation_id, manager.lease_lanes), snap.operation_id);
    }
    // A short page is the last one. Exactly 32 operations cost a second, empty page, which ends
    // the loop here before back() is called on it.
    if (page.size() < size_t(kPageLimit)) break;
    cursor = page.back().operation_id;
  }
  if (manager.lease_lanes)
    for (auto& lane : TRY(manager.busy_lanes())) out.busy.insert(std::move(lane));
  return out;
}

kest::Result<std::optional<std::pair<std::filesystem::path, std::string>>> output_source(
    Custody& custody, std::string_view operation_id) {
  using Source = std::optional<std::pair<std::filesystem::path, std::string>>;
  auto snap = TRY(processes::snapshot(custody.manager.journal(), operation_id));
  // An operation in another phase gives an empty optional, not an error; an unknown operation id
  // has already failed at the snapshot.
  if (snap.phase != Phase::prepared && snap.phase != Phase::running) return Source();
  auto path = TRY(custody.manager.log_path(operation_id));
  auto session = TRY(operation_session_id(custody.manager, operation_id));
  return Source(std::pair{std::move(path), std::move(session)});
}

}  // namespace ksd::operation_transport
