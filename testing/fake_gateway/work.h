// A working-tree gateway on the fake's Connect and Transfer responders: it welcomes
// each connection, hands out queued working-tree commands in heartbeat replies (one
// at a time, the next once the last one's result came; a keepalive answer adds NodeWorkAvailable while any wait, so an idle
// node asks at once), acknowledges every reported result by naming its command in the
// next reply, serves the pages of commands handed out by reference and collects the
// pages of results the node sends back. Tests queue commands and read results from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_gateway.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace fake_gateway {

class WorkGateway {
 public:
  // `lease_lanes` enables "compute.lease-lanes.v2" in the welcome.
  explicit WorkGateway(bool lease_lanes = true) : lease_lanes_(lease_lanes) {}

  // Scripts and responders for Connect and Transfer on `fake`.
  void serve(FakeGateway& fake);

  // Hands out the command in the next heartbeat reply.
  void hand(const kest::compute::v1::WorkingTreeCommand& command);
  // Hands out a reference to the command's encoding, served in pages by Transfer.
  void hand_paged(const kest::compute::v1::WorkingTreeCommand& command);

  // Every reported result, in order (several for a result reported again).
  std::vector<kest::compute::v1::WorkingTreeResult> results() const;
  // Waits for the first result of the command (at most `limit`).
  std::optional<kest::compute::v1::WorkingTreeResult> wait_for_result(const std::string& id,
                                                                     std::chrono::milliseconds limit) const;
  // The encoding a paged result was sent as, once all its pages arrived.
  std::optional<std::string> collected(const std::string& id) const;
  // The offsets of every page the node asked for or sent, by command id.
  std::vector<int64_t> page_offsets(const std::string& id) const;
  // The heartbeats seen, in order.
  std::vector<kest::compute::v1::NodeHeartbeat> heartbeats() const;
  int64_t generation() const;

 private:
  std::vector<std::string> connect(std::string_view bytes);
  std::vector<std::string> transfer(std::string_view bytes);

  bool lease_lanes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int64_t generation_ = 0;
  std::deque<kest::compute::v1::WorkingTreeCommand> queue_;
  std::string outstanding_;  // the command handed out whose result has not come
  std::map<std::string, std::string> paged_;  // command id -> encoding
  std::map<std::string, std::string> pages_in_;  // command id -> result bytes so far
  std::map<std::string, std::string> collected_;
  std::map<std::string, std::vector<int64_t>> offsets_;
  std::vector<kest::compute::v1::WorkingTreeResult> results_;
  std::vector<kest::compute::v1::NodeHeartbeat> heartbeats_;
};

}  // namespace fake_gateway
