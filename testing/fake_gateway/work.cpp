/*
 * Answers Connect and Transfer from one state guarded by mutex_. A command moves from queue_ to
 * outstanding_ when a heartbeat reply carries it, and its result, arriving in a later heartbeat,
 * frees the place for the next. Large commands and results travel as byte pages through Transfer,
 * tied to their command by id. Waiting callers are woken through changed_.
 */
#include "work.h"

#include "base/crypto/blake3.h"
#include "base/encoding/hex.h"

namespace fake_gateway {

namespace v1 = kest::compute::v1;

namespace {

std::string encoded(const google::protobuf::Message& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

// The prefix is part of the value: a result page's digest is compared with this whole string, so
// it must come in the same form.
std::string digest(std::string_view bytes) { return "b3:" + kest::encoding::hex(kest::crypto::blake3(bytes)); }

// Upper bound in bytes of one served page. A command of 600000 bytes goes out from offsets 0,
// 262144 and 524288, the last page holding 75712.
constexpr uint64_t kPage = 262144;

}  // namespace

// Both responders keep a pointer to this object, so it must outlive their use by the fake.
void WorkGateway::serve(FakeGateway& fake) {
  fake.script("Connect", {{Step::await_messages(1), Step::silence()}});
  fake.respond("Connect", [this](std::string_view bytes) { return connect(bytes); });
  fake.script("Transfer", {{Step::await_half_close(), Step::finish()}});
  fake.respond("Transfer", [this](std::string_view bytes) { return transfer(bytes); });
}

void WorkGateway::hand(const v1::WorkingTreeCommand& command) {
  std::lock_guard lock(mutex_);
  queue_.push_back(command);
}

void WorkGateway::hand_paged(const v1::WorkingTreeCommand& command) {
  // Encoded once: the size and digest in the reference describe exactly the bytes that transfer
  // later serves.
  const std::string bytes = encoded(command);
  v1::WorkingTreeCommand reference;
  reference.set_id(command.id());
  reference.set_attempt_epoch(command.attempt_epoch());
  reference.set_working_tree_id(command.working_tree_id());
  reference.mutable_payload_reference()->set_size_bytes(static_cast<int64_t>(bytes.size()));
  reference.mutable_payload_reference()->set_content_digest(digest(bytes));
  std::lock_guard lock(mutex_);
  // Stored under the same lock as the queue entry, so a node can't receive the reference before
  // its bytes are there.
  paged_[command.id()] = bytes;
  queue_.push_back(reference);
}

std::vector<std::string> WorkGateway::connect(std::string_view bytes) {
  v1::ConnectRequest request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  std::lock_guard lock(mutex_);
  v1::ConnectResponse response;
  switch (request.message_case()) {
    case v1::ConnectRequest::kHello: {
      // A new connection holds nothing of the last one.
      outstanding_.clear();
      auto* welcome = response.mutable_welcome();
      welcome->set_connection_generation(++generation_);
      // Keepalives each second: a command handed out while the node is idle is
      // announced in the answer to the next one.
      welcome->set_heartbeat_interval_seconds(1);
      welcome->set_recovery_poll_interval_seconds(20);
      welcome->set_selected_protocol(2);
      welcome->set_compatibility(1);
      if (lease_lanes_) welcome->add_enabled_capabilities("compute.lease-lanes.v2");
      break;
    }
    case v1::ConnectRequest::kHeartbeat: {
      const auto& heartbeat = request.heartbeat();
      heartbeats_.push_back(heartbeat);
      auto* accepted = response.mutable_heartbeat_accepted();
      accepted->set_connection_generation(generation_);
      if (heartbeat.has_result()) {
        results_.push_back(heartbeat.result());
        // A repeated result of an earlier command is recorded and accepted too, but does not free
        // the place held by the current one.
        if (heartbeat.command_id() == outstanding_) outstanding_.clear();
        accepted->set_accepted_operation_id(heartbeat.command_id());
        accepted->set_accepted_operation_status(heartbeat.result().status());
      }
      // Comes after the result is taken in, so one heartbeat can report a result and receive the
      // next command in its reply.
      if (!queue_.empty() && outstanding_.empty()) {
        *accepted->mutable_command() = queue_.front();
        // An empty string means that nothing is out, so a command needs a non-empty id to hold
        // back the next one.
        outstanding_ = queue_.front().id();
        queue_.pop_front();
      }
      changed_.notify_all();
      break;
    }
    case v1::ConnectRequest::kPull:
      // No operations here: every pull finds nothing.
      response.mutable_pull_accepted()->set_connection_generation(generation_);
      response.mutable_pull_accepted()->set_pull_id(request.pull().pull_id());
      break;
    case v1::ConnectRequest::kKeepalive:
      response.mutable_keepalive_accepted()->set_connection_generation(generation_);
      response.mutable_keepalive_accepted()->set_draining(request.keepalive().draining());
      // Uses the heartbeat's condition but only announces the work as a second message. The
      // command stays queued until a heartbeat fetches it.
      if (!queue_.empty() && outstanding_.empty()) {
        v1::ConnectResponse available;
        available.mutable_work_available()->set_connection_generation(generation_);
        return {encoded(response), encoded(available)};
      }
      break;
    default:
      return {};
  }
  return {encoded(response)};
}

std::vector<std::string> WorkGateway::transfer(std::string_view bytes) {
  v1::TransferRequest request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  std::lock_guard lock(mutex_);
  v1::TransferResponse response;
  const std::string& id = request.command_id();
  if (request.has_get_command_page()) {
    const int64_t offset = request.get_command_page().offset();
    offsets_[id].push_back(offset);
    auto it = paged_.find(id);
    auto* answer = response.mutable_command_page();
    // The sign is checked before the cast, which would turn a negative offset into a huge one. An
    // unknown id or an offset at or past the end gets a command page answer with no page in it.
    if (it != paged_.end() && offset >= 0 && static_cast<uint64_t>(offset) < it->second.size()) {
      auto* page = answer->mutable_page();
      // substr shortens the last page by itself.
      page->set_data(it->second.substr(static_cast<size_t>(offset), kPage));
      page->set_offset(offset);
      page->set_total_size(static_cast<int64_t>(it->second.size()));
      // Total size and digest describe the whole encoding, not this page, so they are the same on
      // each page.
      page->set_content_digest(digest(it->second));
    }
  } else if (request.has_put_result_page()) {
    const auto& page = request.put_result_page().page();
    offsets_[id].push_back(page.offset());
    std::string& so_far = pages_in_[id];
    // Only a page starting where the stored bytes end is appended. After 262144 bytes, a resend of
    // offset 0 changes nothing and is still answered as stored.
    if (static_cast<uint64_t>(page.offset()) == so_far.size()) so_far += page.data();
    // The result counts as complete only when both its length and its digest match what the page
    // states, so a partial one never reaches collected_.
    if (static_cast<int64_t>(so_far.size()) == page.total_size() && digest(so_far) == page.content_digest())
      collected_[id] = so_far;
    response.mutable_result_page_stored();
    changed_.notify_all();
  }
  return {encoded(response)};
}

std::vector<v1::WorkingTreeResult> WorkGateway::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

std::optional<v1::WorkingTreeResult> WorkGateway::wait_for_result(const std::string& id,
                                                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<v1::WorkingTreeResult> found;
  // Results are matched by their own id and copied out while the lock is held. At the limit, found
  // is still empty and the caller gets nullopt.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& r : results_)
      if (r.id() == id) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<std::string> WorkGateway::collected(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = collected_.find(id);
  // Also the answer while pages are still arriving.
  if (it == collected_.end()) return std::nullopt;
  return it->second;
}

std::vector<int64_t> WorkGateway::page_offsets(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = offsets_.find(id);
  return it == offsets_.end() ? std::vector<int64_t>{} : it->second;
}

std::vector<v1::NodeHeartbeat> WorkGateway::heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

int64_t WorkGateway::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace fake_gateway
