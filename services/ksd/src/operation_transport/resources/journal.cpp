#include "operation_transport/resources/journal.h"

#include <limits>
#include <set>

#include "compute/codec.h"
#include "operation_transport/controls/ids.h"
#include "operation_transport/input/journal.h"
#include "processes/journal.h"

namespace ksd::operation_transport::resources {

using kest::sqlite::Transaction;
using kest::sqlite::TransactionMode;

namespace {

kest::unexpected<kest::Error> code(std::string text) { return kest::fail(kest::Error::with_code(std::move(text))); }

std::span<const uint8_t> blob(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}
std::string text_of(std::span<const uint8_t> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

bool live(processes::Phase phase) { return phase == processes::Phase::prepared || phase == processes::Phase::running; }

v1::NodeResourceResult failed(std::string error_code) {
  v1::NodeResourceResult result;
  result.set_error_code(std::move(error_code));
  return result;
}

v1::NodeResourceResult from_service(const processes::Service& service, std::string error_code) {
  v1::NodeResourceResult result;
  result.set_confirmed(service.confirmed);
  result.set_running(service.running);
  result.set_profile_id(service.profile_id);
  result.set_read_only(service.read_only);
  result.set_process_id(service.process_id);
  result.set_mutation_lane_released(service.mutation_lane_released);
  result.set_error_code(std::move(error_code));
  return result;
}

kest::Result<std::optional<v1::NodeResourceResult>> apply_stop(processes::Manager& manager,
                                                               const v1::StopServiceControl& stop) {
  auto bound = TRY(manager.service_for_operation(stop.operation_id()));
  if (bound && bound->service_id != stop.service_id()) return kest::fail("the operation is another service");
  auto snap = TRY(manager.cancel(stop.operation_id()));
  if (live(snap.phase)) return std::optional<v1::NodeResourceResult>();
  v1::NodeResourceResult result;
  if (snap.phase == processes::Phase::outcome_unknown) {
    result.set_error_code("OUTCOME_UNKNOWN");
  } else {
    result.set_confirmed(true);
  }
  return std::optional(result);
}

kest::Result<std::optional<v1::NodeResourceResult>> apply_promote(processes::Manager& manager,
                                                                  const v1::PromoteServiceControl& promote,
                                                                  std::optional<Instant> lease, Instant now) {
  auto snap = TRY(processes::snapshot(manager.journal(), promote.operation_id()));
  auto command = TRY(processes::load_command(manager.journal(), promote.operation_id()));
  if (command.session_id != promote.session_id()) return kest::fail("the operation belongs to another session");
  if (snap.process_id != promote.expected_process_id()) return kest::fail("the operation runs another process");
  if (!live(snap.phase)) return std::optional(failed("PROCESS_NOT_RUNNING"));
  if (!lease || *lease <= now) return std::optional<v1::NodeResourceResult>();
  auto service = TRY(manager.promote_service(promote.service_id(), promote.operation_id(), promote.session_id(),
                                             promote.expected_profile()));
  if (service.confirmed) return std::optional(from_service(service, ""));
  if (service.running) return std::optional<v1::NodeResourceResult>();
  return std::optional(from_service(service, "PROCESS_NOT_RUNNING"));
}

bool same(const v1::NodeResourceResult& a, const v1::NodeResourceResult& b) {
  return a.confirmed() == b.confirmed() && a.running() == b.running() && a.profile_id() == b.profile_id() &&
         a.read_only() == b.read_only() && a.process_id() == b.process_id() &&
         a.mutation_lane_released() == b.mutation_lane_released() && a.error_code() == b.error_code();
}

}  // namespace

kest::Result<std::optional<std::string>> resource_command(kest::sqlite::Connection& wire,
                                                          const v1::NodeResourceCommand& command) {
  TRY(decode(command));
  auto tx = TRY(Transaction::begin(wire, TransactionMode::deferred));
  {
    auto read = TRY(wire.prepare("SELECT command,receipt FROM resource_controls WHERE id=?"));
    TRY(read.bind(1, command.control_id()));
    if (TRY(read.step())) {
      if (text_of(read.column_blob(0)) != command.command_payload()) return code("RESOURCE_CONTROL_CHANGED");
      if (read.column_is_null(1)) return std::optional<std::string>();
      return std::optional(text_of(read.column_blob(1)));
    }
  }
  auto insert = TRY(wire.prepare("INSERT INTO resource_controls(id,command,digest) VALUES(?,?,?)"));
  TRY(insert.bind(1, command.control_id()));
  TRY(insert.bind(2, blob(command.command_payload())));
  TRY(insert.bind(3, blob(command.command_sha256())));
  TRY(insert.run());
  TRY(tx.commit());
  return std::optional<std::string>();
}

kest::Result<std::vector<v1::NodeResourceCommand>> resource_pending(kest::sqlite::Connection& wire,
                                                                    std::string_view cursor, int64_t limit) {
  auto read = TRY(wire.prepare(
      "SELECT id,command,digest FROM resource_controls WHERE acknowledged=0 AND id>? ORDER BY id LIMIT ?"));
  TRY(read.bind_all(cursor, limit));
  std::vector<v1::NodeResourceCommand> out;
  while (TRY(read.step())) {
    auto& command = out.emplace_back();
    command.set_control_id(std::string(read.column_text(0)));
    command.set_command_payload(text_of(read.column_blob(1)));
    command.set_command_sha256(text_of(read.column_blob(2)));
  }
  return out;
}

kest::Result<std::optional<v1::NodeResourceResult>> apply(processes::Manager& manager,
                                                          const v1::ResourceControl& control,
                                                          std::optional<Instant> lease, Instant now) {
  auto result = control.has_stop() ? apply_stop(manager, control.stop())
                                   : apply_promote(manager, control.promote(), lease, now);
  if (result) return result;
  // A refusal is the control's answer; only a database failure is the node's own.
  if (kest::sqlite::result_code(result.error()) != 0) return kest::fail(std::move(result).error());
  return std::optional(failed("RESOURCE_CONTROL_FAILED"));
}

kest::Result<std::optional<std::string>> apply_and_record(Journals& journals, const v1::NodeResourceCommand& command,
                                                          std::optional<Instant> lease, Instant now) {
  if (auto recorded = TRY(resource_command(journals.wire, command))) return recorded;
  auto control = TRY(decode(command));
  auto result = TRY(apply(journals.manager, control, lease, now));
  if (!result) return std::optional<std::string>();
  auto tx = TRY(Transaction::begin(journals.wire, TransactionMode::deferred));
  {
    auto read = TRY(journals.wire.prepare("SELECT receipt FROM resource_controls WHERE id=?"));
    TRY(read.bind(1, command.control_id()));
    if (TRY(read.step()) && !read.column_is_null(0)) {
      std::string stored = text_of(read.column_blob(0));
      auto earlier = TRY(compute::decode<v1::NodeResourceResult>(stored));
      if (!same(earlier, *result)) return code("RESOURCE_RECEIPT_CHANGED");
      return std::optional(stored);
    }
  }
  std::string bytes = compute::encode_to_string(*result);
  if (bytes.empty() || bytes.size() > kPayloadLimit) return code("MALFORMED_RESOURCE_RESULT");
  auto update = TRY(journals.wire.prepare("UPDATE resource_controls SET receipt=? WHERE id=?"));
  TRY(update.bind(1, blob(bytes)));
  TRY(update.bind(2, command.control_id()));
  TRY(update.run());
  TRY(tx.commit());
  return std::optional(bytes);
}

kest::Result<std::vector<LeaseOutcome>> apply_pull(Journals& journals, const v1::NodeResourcePullAccepted& reply,
                                                   const std::vector<std::pair<std::string, std::string>>& promotes,
                                                   Instant sent, Instant now) {
  auto& manager = journals.manager;
  std::vector<LeaseOutcome> outcomes;
  std::set<std::string> seen;
  for (const auto& lease : reply.leases()) {
    if (!seen.insert(lease.service_id()).second || lease.lease_duration_ms() < 0)
      return code("UNEXPECTED_SERVICE_LEASE");
    TRY(parse_id(lease.service_id(), "UNEXPECTED_SERVICE_LEASE"));

    std::string operation_id;
    if (auto service = manager.service(lease.service_id())) {
      operation_id = service->operation_id;
    } else if (service.error().code() != processes::kNoRows) {
      return kest::fail(service.error());
    } else {
      for (const auto& [service_id, operation] : promotes)
        if (service_id == lease.service_id()) operation_id = operation;
      if (operation_id.empty() && lease.stop_requested()) operation_id = lease.operation_id();
      if (operation_id.empty()) return code("UNEXPECTED_SERVICE_LEASE");
    }
    auto id = kest::encoding::Uuid::parse(operation_id);
    if (!id || *id == kest::encoding::Uuid()) return code("UNEXPECTED_SERVICE_LEASE");
    if (!(lease.stop_requested() && lease.operation_id().empty()) && lease.operation_id() != operation_id)
      return code("SERVICE_BINDING_CHANGED");

    const auto duration = std::chrono::milliseconds(lease.lease_duration_ms());
    if (duration > std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - sent))
      return code("INVALID_SERVICE_LEASE");
    const Instant deadline = sent + duration;

    LeaseOutcome outcome{lease.service_id(), Lease{operation_id, deadline}};
    auto snap = processes::snapshot(manager.journal(), operation_id);
    // An operation this node does not hold has nothing to renew or stop.
    if (!snap && snap.error().code() != "PROCESS_UNKNOWN") return kest::fail(snap.error());
    if (lease.stop_requested()) {
      if (snap) TRY(manager.cancel(operation_id));
      outcome.lease.reset();
    } else if (snap && live(snap->phase)) {
      if (deadline > now) {
        TRY(manager.renew(operation_id, deadline - now));
        egress::Network network;
        if (lease.has_network()) {
          network.open = lease.network().open();
          network.hosts.assign(lease.network().hosts().begin(), lease.network().hosts().end());
        }
        TRY(manager.network(operation_id, network));
      } else {
        TRY(manager.cancel(operation_id));
      }
    }
    outcomes.push_back(std::move(outcome));
  }
  for (const auto& command : reply.commands()) TRY(resource_command(journals.wire, command));
  return outcomes;
}

kest::Result<> acknowledge(kest::sqlite::Connection& wire, std::string_view control_id) {
  auto update = TRY(wire.prepare("UPDATE resource_controls SET acknowledged=1 WHERE id=? AND receipt IS NOT NULL"));
  TRY(update.bind(1, control_id));
  TRY(update.run());
  if (wire.changes() != 1) return code("UNEXPECTED_RESOURCE_ACK");
  return {};
}

kest::Result<bool> drain_ready(Journals& journals) {
  if (!TRY(journals.manager.snapshots("", 1)).empty()) return false;
  if (!TRY(resource_pending(journals.wire, "", 1)).empty()) return false;
  return !TRY(input::unfinished(journals.wire));
}

}  // namespace ksd::operation_transport::resources
