/*
 * Plays the control side of a gateway for tests: it queues input and resource controls, leases and
 * stop ids, hands them out when a pull arrives, and keeps a ledger of the receipts that come back.
 * The pulls and receipts pass through answer(), which reads the queues and ledgers and returns
 * encoded ConnectResponse messages, while the responder from output() stores chunks on a separate
 * path. A receipt in the ledger is what stops a normal control from being offered again. The
 * mutable state, apart from the wake callback, sits behind one mutex, and wait_for() lets a test
 * block until its condition on that state holds.
 */
#include "controls.h"

#include <algorithm>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "base/encoding/uuid.h"
#include "stateful.h"

namespace fake_gateway {

namespace v1 = kest::compute::v1;

namespace {

std::string encode(const google::protobuf::Message& message) {
  std::string bytes;
  {
    // The streams live in an inner block because the coded stream hands its buffered tail back to
    // the string when destroyed; reading bytes before that could give the wrong length.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return bytes;
}

// An empty id gets a random UUID, so callers that don't care about the id still get one they can
// look up in the receipts.
std::string fresh(std::string id) { return id.empty() ? kest::encoding::Uuid::random().to_string() : id; }

// Takes a receipt into the ledger: false (and a refusal) for another payload.
bool take(ControlReceipt& held, const std::string& payload, std::vector<std::string>& refusals,
          const std::string& what) {
  // The first payload wins. Payloads A, A, B for one key leave copies at 2 with A held, add one
  // refusal, and return false for B only.
  if (held.copies > 0 && held.payload != payload) {
    refusals.push_back("RECEIPT_CONFLICT " + what);
    return false;
  }
  held.payload = payload;
  ++held.copies;
  return true;
}

}  // namespace

std::string ControlGateway::input(const v1::ProcessInputControl& control, std::string control_id) {
  Offered offered;
  {
    std::lock_guard lock(mutex_);
    // The digest covers these exact encoded bytes, which are also what a pull sends, so the
    // message must not be encoded again later.
    offered = Offered{fresh(std::move(control_id)), encode(control), {}};
    offered.digest = tagged_digest("kest.node-input-command.v1", offered.payload);
    inputs_.push_back(offered);
    changed_.notify_all();
  }
  // The lock is already released here, so a wake callback may call back into this object without
  // deadlocking. That is also why the id is returned from the local copy.
  if (wake) wake();
  return offered.id;
}

void ControlGateway::input_raw(v1::NodeInputCommand command) {
  {
    std::lock_guard lock(mutex_);
    // Id, payload and digest are kept as given: no id is generated and no digest computed, so a
    // mismatching pair reaches the puller unchanged. The raw flag keeps receipts from withdrawing
    // the entry.
    inputs_.push_back({command.control_id(), command.command_payload(), command.command_sha256(), true});
  }
  if (wake) wake();
}

void ControlGateway::resource_raw(v1::NodeResourceCommand command) {
  {
    std::lock_guard lock(mutex_);
    resources_.push_back({command.control_id(), command.command_payload(), command.command_sha256(), true});
  }
  if (wake) wake();
}

void ControlGateway::clear_raw() {
  std::lock_guard lock(mutex_);
  // Only the offers go; receipts already recorded for raw commands stay in the ledgers.
  std::erase_if(inputs_, [](const auto& offered) { return offered.raw; });
  std::erase_if(resources_, [](const auto& offered) { return offered.raw; });
}

void ControlGateway::stop_input(const std::string& operation_id) {
  {
    std::lock_guard lock(mutex_);
    stops_.push_back(operation_id);
  }
  if (wake) wake();
}

std::string ControlGateway::resource(const v1::ResourceControl& control, std::string control_id) {
  Offered offered;
  {
    std::lock_guard lock(mutex_);
    offered = Offered{fresh(std::move(control_id)), encode(control), {}};
    // The tag differs from the one for input commands, so equal payload bytes don't share a digest
    // across the two kinds.
    offered.digest = tagged_digest("kest.node-resource-command.v1", offered.payload);
    resources_.push_back(offered);
    changed_.notify_all();
  }
  if (wake) wake();
  return offered.id;
}

void ControlGateway::lease(v1::NodeServiceLease lease) {
  {
    std::lock_guard lock(mutex_);
    // Keeps at most one lease per service id. The comparison must run before the lease is moved
    // from on the next line.
    std::erase_if(leases_, [&](const auto& held) { return held.service_id() == lease.service_id(); });
    leases_.push_back(std::move(lease));
  }
  if (wake) wake();
}

std::string ControlGateway::work_available(int64_t generation) {
  v1::ConnectResponse response;
  response.mutable_work_available()->set_connection_generation(generation);
  return encode(response);
}

void ControlGateway::clear_leases() {
  std::lock_guard lock(mutex_);
  leases_.clear();
}

// An empty vector means the message was handled but earns no reply, as with a refused receipt;
// nullopt means it was not a control message, so the caller can handle it otherwise.
std::optional<std::vector<std::string>> ControlGateway::answer(const v1::ConnectRequest& request, int64_t generation) {
  std::lock_guard lock(mutex_);
  v1::ConnectResponse response;
  std::vector<std::string> out;
  switch (request.message_case()) {
    case v1::ConnectRequest::kInputPull: {
      auto* accepted = response.mutable_input_pull_accepted();
      accepted->set_connection_generation(generation);
      accepted->set_pull_id(request.input_pull().pull_id());
      for (const auto& id : stops_) accepted->add_stop_operation_ids(id);
      // Stop ids go out once, unlike controls, which are repeated until receipted.
      stops_.clear();
      for (const auto& offered : inputs_) {
        // Only a stage 2 receipt withdraws an input control; after another stage it is still
        // offered. With 20 controls pending, a pull carries the first 16, and the other 4 follow
        // as earlier ones are receipted.
        if ((!offered.raw && input_receipts_.contains({offered.id, 2})) || accepted->commands_size() == 16) continue;
        auto* command = accepted->add_commands();
        command->set_control_id(offered.id);
        command->set_command_payload(offered.payload);
        command->set_command_sha256(offered.digest);
      }
      out.push_back(encode(response));
      break;
    }
    case v1::ConnectRequest::kInputReceipt: {
      const auto& receipt = request.input_receipt();
      const std::string what = receipt.control_id() + " " + std::to_string(receipt.stage());
      // Checked before the ledger is touched, so a receipt with a bad digest neither withdraws the
      // control nor fixes the payload that later copies must match.
      if (receipt.receipt_sha256() != tagged_digest("kest.node-input-receipt.v1", receipt.payload())) {
        refusals_.push_back("RECEIPT_DIGEST_MISMATCH " + what);
        break;
      }
      if (!take(input_receipts_[{receipt.control_id(), receipt.stage()}], receipt.payload(), refusals_, what)) break;
      // A repeat with the same payload is acknowledged again, so a sender that missed the first
      // reply can simply resend.
      ++input_receipts_[{receipt.control_id(), receipt.stage()}].acks;
      auto* accepted = response.mutable_input_receipt_accepted();
      accepted->set_connection_generation(generation);
      accepted->set_control_id(receipt.control_id());
      accepted->set_stage(receipt.stage());
      out.push_back(encode(response));
      break;
    }
    case v1::ConnectRequest::kResourcePull: {
      // Replaces the whole list, so a pull naming no services leaves it empty.
      services_.assign(request.resource_pull().service_ids().begin(), request.resource_pull().service_ids().end());
      auto* accepted = response.mutable_resource_pull_accepted();
      accepted->set_connection_generation(generation);
      accepted->set_pull_id(request.resource_pull().pull_id());
      for (const auto& offered : resources_) {
        // Resource receipts have no stages: the first one accepted withdraws the control. Up to 32
        // commands fit in a pull, and leases don't count towards that.
        if ((!offered.raw && resource_receipts_.contains(offered.id)) || accepted->commands_size() == 32) continue;
        auto* command = accepted->add_commands();
        command->set_control_id(offered.id);
        command->set_command_payload(offered.payload);
        command->set_command_sha256(offered.digest);
      }
      for (const auto& lease : leases_) *accepted->add_leases() = lease;
      out.push_back(encode(response));
      break;
    }
    case v1::ConnectRequest::kResourceReceipt: {
      const auto& receipt = request.resource_receipt();
      if (receipt.receipt_sha256() != tagged_digest("kest.node-resource-receipt.v1", receipt.payload())) {
        refusals_.push_back("RECEIPT_DIGEST_MISMATCH " + receipt.control_id());
        break;
      }
      if (!take(resource_receipts_[receipt.control_id()], receipt.payload(), refusals_, receipt.control_id())) break;
      ++resource_receipts_[receipt.control_id()].acks;
      auto* accepted = response.mutable_resource_receipt_accepted();
      accepted->set_connection_generation(generation);
      accepted->set_control_id(receipt.control_id());
      accepted->set_status("accepted");
      out.push_back(encode(response));
      break;
    }
    default:
      return std::nullopt;
  }
  // Reached after refusals too, so a waiter watching refusals() wakes as well.
  changed_.notify_all();
  return out;
}

Responder ControlGateway::output() {
  // The responder captures this, so the gateway must outlive every call that may still use it.
  return [this](std::string_view bytes) {
    v1::OutputRequest request;
    if (request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      std::lock_guard lock(mutex_);
      // A chunk sent again at the same offset replaces the earlier one instead of adding to it.
      chunks_[request.operation_id()][request.offset()] = request.data();
      changed_.notify_all();
    }
    return std::vector<std::string>{};
  };
}

std::map<std::pair<std::string, uint32_t>, ControlReceipt> ControlGateway::input_receipts() const {
  std::lock_guard lock(mutex_);
  return input_receipts_;
}

std::map<std::string, ControlReceipt> ControlGateway::resource_receipts() const {
  std::lock_guard lock(mutex_);
  return resource_receipts_;
}

std::vector<std::string> ControlGateway::reported_services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

std::map<uint64_t, std::string> ControlGateway::chunks_of(const std::string& operation_id) const {
  std::lock_guard lock(mutex_);
  auto it = chunks_.find(operation_id);
  return it == chunks_.end() ? std::map<uint64_t, std::string>{} : it->second;
}

std::string ControlGateway::output_of(const std::string& operation_id) const {
  std::string text;
  for (const auto& [offset, data] : chunks_of(operation_id)) {
    // An overlapping chunk overwrites from its offset on: "hello" at 0 and then "XY" at 3 gives
    // "helXY". This relies on the map yielding chunks in rising offset order.
    if (offset < text.size()) text.resize(offset);
    text += data;
  }
  return text;
}

std::vector<std::string> ControlGateway::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

bool ControlGateway::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (true) {
    lock.unlock();
    // Runs unlocked because done usually calls accessors that take the same non-recursive mutex.
    if (done()) return true;
    lock.lock();
    // A change made while done runs unlocked can notify nobody, and some setters don't notify at
    // all, so each sleep is capped at 50 ms before checking again. A timed-out slice ends the wait
    // only once the full limit has passed, after one last check.
    if (changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until) {
      lock.unlock();
      return done();
    }
  }
}

}  // namespace fake_gateway
