/*
 * Plays the gateway's side of Connect: each request is parsed, checked against state guarded by
 * mutex_ and answered with zero or more encoded responses. An offered operation waits in
 * operations_ until a pull on its lane takes it, and its receipts are then booked in ledger_ in
 * sequence order. A hello raises the generation that later rebinds and receipts must name. A
 * request refused here gets no reply and leaves a line in refusals_, while kinds without a case of
 * their own go to controls.
 */
#include "stateful.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "base/crypto/sha256.h"
#include "base/encoding/uuid.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/operation.pb.h"

namespace fake_gateway {

namespace v1 = kest::compute::v1;

namespace {

std::string fresh(std::string id) { return id.empty() ? kest::encoding::Uuid::random().to_string() : id; }

std::string encode(const google::protobuf::Message& message) {
  std::string bytes;
  {
    // The inner scope matters: the coded stream hands its buffered bytes back when destroyed, so
    // the string has its final content and length only after both streams are gone.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map fields would otherwise be written in varying order. The digests are taken over these
    // bytes, so equal messages should encode equally.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return bytes;
}

std::string reply(const v1::ConnectResponse& response) { return encode(response); }

}  // namespace

std::string tagged_digest(std::string_view tag, std::string_view payload) {
  kest::crypto::Sha256 hash;
  // The zero byte marks where the tag ends, so tag "ab" with payload "c" hashes differently from
  // "a" with "bc". Its length is given because a view built from the literal alone would stop at
  // the zero and be empty.
  hash.update(tag).update(std::string_view("\0", 1)).update(payload);
  const auto digest = hash.finish();
  return std::string(digest.begin(), digest.end());
}

// Nests two encodings: the action's bytes become the command's payload, and the command's bytes
// become the offer's payload. Each layer has its own digest under its own tag, so changing the
// source changes both. Lane and lease duration keep the defaults of OfferedOperation.
OfferedOperation make_operation(CommandSpec spec) {
  v1::BashAction action;
  action.set_source(spec.source);
  action.set_cwd(spec.cwd);
  action.set_resource_class(v1::RESOURCE_CLASS_1);
  action.set_access(static_cast<v1::WorkspaceAccess>(spec.access));
  action.set_profile_id(spec.profile_id);
  action.set_stdin_open(spec.stdin_open);
  for (const auto& p : spec.packages) action.add_packages(p);
  action.set_package_lock(spec.package_lock);
  for (const auto& id : spec.runtime_ids) action.add_runtime_ids(id);
  const std::string action_bytes = encode(action);

  v1::AdmittedNodeCommand command;
  command.set_operation_id(fresh(spec.operation_id));
  command.set_workspace_id(fresh(spec.workspace_id));
  command.set_session_id(fresh(spec.session_id));
  command.set_turn_id(fresh(spec.turn_id));
  command.set_node_id(spec.node_id);
  command.set_working_tree_id(fresh(spec.tree_id));
  command.set_compute_lease_id(fresh(spec.lease_id));
  command.set_action_version(1);
  command.set_action_payload(action_bytes);
  command.set_call_sha256(tagged_digest("kest.bash.v1", action_bytes));
  command.mutable_budget()->set_wall_time_ms(spec.wall_time_ms);
  // The deadline is absolute, hence the system clock, and the cast drops the fraction: 300 s from
  // 1000.7 is sent as 1300.
  const auto deadline = std::chrono::system_clock::now() + spec.deadline;
  command.mutable_deadline()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(deadline.time_since_epoch()).count());
  command.set_profile_id(spec.profile_id);
  command.set_binding_version(1);

  OfferedOperation offered;
  // Ids are read back from the command, not the spec, since an empty one was replaced by a random
  // UUID above and the offer must match its payload.
  offered.operation_id = command.operation_id();
  offered.tree_id = command.working_tree_id();
  offered.lease_id = command.compute_lease_id();
  offered.command_payload = encode(command);
  offered.command_sha256 = tagged_digest("kest.node-command.v1", offered.command_payload);
  return offered;
}

StatefulGateway::StatefulGateway() = default;

// The flag is read at each hello for the welcome and at each pull for the lane, so a change
// reaches pulls at once but the node's capabilities only at its next hello.
void StatefulGateway::set_lease_lanes(bool on) {
  std::lock_guard lock(mutex_);
  lease_lanes_ = on;
}

void StatefulGateway::offer(OfferedOperation operation) {
  std::lock_guard lock(mutex_);
  const std::string id = operation.operation_id;
  // operations_ is sorted by id, so order_ is what remembers the sequence of offers that pulls and
  // the lease list follow.
  order_.push_back(id);
  operations_[id] = Operation{std::move(operation)};
  changed_.notify_all();
}

// The id must have been offered, as at() throws otherwise. The epoch is left alone, so the second
// delivery belongs to the same attempt.
void StatefulGateway::redeliver(const std::string& operation_id) {
  std::lock_guard lock(mutex_);
  operations_.at(operation_id).pending_delivery = true;
}

void StatefulGateway::stop(const std::string& operation_id) {
  std::lock_guard lock(mutex_);
  operations_.at(operation_id).stop = true;
}

// Works once per entry: the matching receipt is still booked, uses up the entry, and the node's
// next copy is acknowledged.
void StatefulGateway::lose_ack(const std::string& operation_id, uint64_t sequence) {
  std::lock_guard lock(mutex_);
  lost_acks_.insert({operation_id, sequence});
}

// The callback holds a bare pointer to this gateway, which must outlive it.
Responder StatefulGateway::responder() {
  return [this](std::string_view request) { return answer(request); };
}

// Length of the unbroken run of sequences from 1: with 1, 2 and 3 booked it returns 3, with none
// 0. A receipt whose acknowledgement was lost counts too. It takes no lock, so the caller must
// hold mutex_.
uint64_t StatefulGateway::acknowledged(const std::string& operation_id) const {
  uint64_t sequence = 0;
  while (ledger_.contains({operation_id, sequence + 1})) ++sequence;
  return sequence;
}

std::vector<std::string> StatefulGateway::answer(std::string_view bytes) {
  v1::ConnectRequest request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  std::lock_guard lock(mutex_);
  v1::ConnectResponse response;
  std::vector<std::string> out;
  const int64_t generation = generation_;
  switch (request.message_case()) {
    case v1::ConnectRequest::kHello: {
      auto* welcome = response.mutable_welcome();
      // Raised before use, so the first connection is 1 and 0 means that no hello has come yet.
      welcome->set_connection_generation(++generation_);
      welcome->set_heartbeat_interval_seconds(5);
      welcome->set_recovery_poll_interval_seconds(20);
      welcome->set_selected_protocol(2);
      welcome->set_compatibility(1);
      if (lease_lanes_) {
        welcome->add_enabled_capabilities("compute.lease-lanes.v2");
        for (const auto& id : order_) {
          auto* lease = welcome->add_leases();
          lease->set_lease_id(operations_.at(id).offered.lease_id);
          lease->set_working_tree_id(operations_.at(id).offered.tree_id);
        }
      }
      out.push_back(reply(response));
      break;
    }
    case v1::ConnectRequest::kHeartbeat:
      response.mutable_heartbeat_accepted()->set_connection_generation(generation);
      out.push_back(reply(response));
      break;
    case v1::ConnectRequest::kKeepalive:
      response.mutable_keepalive_accepted()->set_connection_generation(generation);
      response.mutable_keepalive_accepted()->set_draining(request.keepalive().draining());
      out.push_back(reply(response));
      break;
    case v1::ConnectRequest::kPull: {
      const auto& pull = request.pull();
      auto* accepted = response.mutable_pull_accepted();
      accepted->set_connection_generation(generation);
      accepted->set_pull_id(pull.pull_id());
      if (!pull.active_operation_id().empty()) {
        auto it = operations_.find(pull.active_operation_id());
        // The epoch must be the current one: once a rebind has raised it, a pull still naming the
        // old attempt is refused.
        if (it == operations_.end() || it->second.epoch != pull.active_attempt_epoch()) {
          refusals_.push_back("UNKNOWN_ACTIVE_OPERATION " + pull.active_operation_id());
          // Leaves the switch before push_back, so the partly filled response is dropped.
          break;
        }
        accepted->set_active_operation_id(pull.active_operation_id());
        accepted->set_active_attempt_epoch(it->second.epoch);
        accepted->set_lease_duration_ms(it->second.offered.lease_duration_ms);
        accepted->set_stop_requested(it->second.stop);
      } else {
        for (const auto& id : order_) {
          auto& op = operations_.at(id);
          const std::string& lane = lease_lanes_ ? op.offered.lease_id : op.offered.lane;
          if (!op.pending_delivery || lane != pull.lane()) continue;
          op.pending_delivery = false;
          ++op.deliveries;
          // Epoch 0 marks an operation without an attempt. A redelivery at epoch 3 stays at 3.
          if (op.epoch == 0) op.epoch = 1;
          op.bound_generation = generation;
          auto* command = accepted->mutable_command();
          command->set_operation_id(id);
          command->set_attempt_epoch(op.epoch);
          command->set_command_payload(op.offered.command_payload);
          command->set_command_sha256(op.offered.command_sha256);
          accepted->set_lease_duration_ms(op.offered.lease_duration_ms);
          // Ends only the loop: a pull takes at most one command, and the reply goes out even when
          // nothing matched.
          break;
        }
      }
      out.push_back(reply(response));
      break;
    }
    case v1::ConnectRequest::kRebind: {
      const auto& rebind = request.rebind();
      auto it = operations_.find(rebind.operation_id());
      if (rebind.connection_generation() != generation || it == operations_.end() ||
          rebind.command_sha256() != it->second.offered.command_sha256) {
        refusals_.push_back("UNEXPECTED_REBIND " + rebind.operation_id());
        break;
      }
      auto& op = it->second;
      // A new connection is a new attempt.
      if (op.bound_generation != generation) {
        // Delivered on generation 1 at epoch 1, an operation rebound on generation 2 moves to
        // epoch 2. Repeating the rebind on that connection keeps 2, because bound_generation now
        // matches.
        ++op.epoch;
        op.bound_generation = generation;
      }
      auto* accepted = response.mutable_rebind_accepted();
      accepted->set_connection_generation(generation);
      accepted->set_operation_id(rebind.operation_id());
      accepted->set_attempt_epoch(op.epoch);
      // Tells the node where the ledger stands: after 3, the next new receipt must be 4.
      accepted->set_daemon_sequence(acknowledged(rebind.operation_id()));
      accepted->set_stop_requested(op.stop);
      out.push_back(reply(response));
      break;
    }
    case v1::ConnectRequest::kReceipt: {
      const auto& receipt = request.receipt();
      auto it = operations_.find(receipt.operation_id());
      const std::pair<std::string, uint64_t> key{receipt.operation_id(), receipt.daemon_sequence()};
      if (receipt.connection_generation() != generation || it == operations_.end() ||
          receipt.attempt_epoch() != it->second.epoch) {
        refusals_.push_back("STALE_RECEIPT " + receipt.operation_id());
        break;
      }
      if (receipt.receipt_sha256() != tagged_digest("kest.node-receipt.v1", receipt.payload())) {
        refusals_.push_back("RECEIPT_DIGEST_MISMATCH " + receipt.operation_id());
        break;
      }
      auto held = ledger_.find(key);
      // Only the payload is compared, so a receipt sent again under a newer epoch is a copy, and
      // the entry keeps the epoch it was first booked with.
      if (held != ledger_.end() && held->second.payload != receipt.payload()) {
        refusals_.push_back("RECEIPT_CONFLICT " + receipt.operation_id() + " " + std::to_string(key.second));
        break;
      }
      if (held == ledger_.end()) {
        // With 1 and 2 booked, 3 is taken and 4 is refused. Sequence 0 never fits, since counting
        // starts at 1.
        if (key.second != acknowledged(key.first) + 1) {
          refusals_.push_back("RECEIPT_OUT_OF_ORDER " + receipt.operation_id());
          break;
        }
        held = ledger_.emplace(key, LedgerEntry{receipt.payload(), receipt.attempt_epoch(), 0, 0}).first;
        ++ledger_sequence_;
      }
      ++held->second.copies;
      // The copy is counted before this point and the acknowledgement after it, so a lost one
      // followed by a resend ends with 2 copies and 1 ack.
      if (lost_acks_.erase(key)) break;
      ++held->second.acks;
      auto* accepted = response.mutable_receipt_accepted();
      accepted->set_connection_generation(generation);
      accepted->set_operation_id(receipt.operation_id());
      accepted->set_attempt_epoch(receipt.attempt_epoch());
      accepted->set_daemon_sequence(receipt.daemon_sequence());
      accepted->set_ledger_sequence(ledger_sequence_);
      out.push_back(reply(response));
      break;
    }
    default:
      // Runs with mutex_ held, so it must not call this gateway's locking methods. Without a
      // result, out stays empty and no reply is sent.
      if (auto replies = controls.answer(request, generation)) out = std::move(*replies);
      break;
  }
  changed_.notify_all();
  return out;
}

std::map<std::pair<std::string, uint64_t>, LedgerEntry> StatefulGateway::ledger() const {
  std::lock_guard lock(mutex_);
  return ledger_;
}

std::vector<std::string> StatefulGateway::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

// An id never offered gives 0 here, where redeliver and stop would throw.
size_t StatefulGateway::deliveries(const std::string& operation_id) const {
  std::lock_guard lock(mutex_);
  auto it = operations_.find(operation_id);
  return it == operations_.end() ? 0 : it->second.deliveries;
}

int64_t StatefulGateway::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool StatefulGateway::wait_for(
    const std::function<bool(const std::map<std::pair<std::string, uint64_t>, LedgerEntry>&)>& done,
    std::chrono::milliseconds limit) const {
  // The predicate runs under mutex_, so done must use the ledger it is given and not call
  // ledger(), which would lock again. It is tested before the first sleep, and at the limit its
  // last answer is returned.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(ledger_); });
}

}  // namespace fake_gateway
