// The per-connection bookkeeping of the operation session: which operations are bound
// to this connection with which attempt, which rebinds are unanswered, the pulls in
// flight per lane, and the working trees that working-tree commands hold. Delivery,
// PendingPull and the lane table belong to the session task; TreeWork is shared with
// the connection and locks itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::operation_transport {

namespace v1 = kest::compute::v1;
using Instant = std::chrono::steady_clock::time_point;

class Delivery {
 public:
  explicit Delivery(int64_t generation) : generation_(generation) {}

  // The attempt epoch bound for the operation on this connection, if any.
  std::optional<int64_t> attempt(std::string_view operation_id) const;
  // Accepts a rebind answer for an operation that awaits one, with this connection's
  // generation and an epoch of at least 1; "UNEXPECTED_REBIND" otherwise (nothing changes).
  kest::Result<void> rebound(const v1::NodeRebindAccepted& reply);

  std::map<std::string, int64_t, std::less<>> attempts;
  std::set<std::string, std::less<>> awaiting_rebind;

 private:
  int64_t generation_;
};

// The pull in flight on one lane.
struct PendingPull {
  std::string pull_id;
  std::optional<std::pair<std::string, int64_t>> active;  // the operation the pull names
  Instant sent{};
  std::map<std::string, int64_t, std::less<>> attempts;  // the attempts when it was sent

  // Whether the active operation a reply names is one of this node's attempts.
  bool accepts_active(const v1::NodePullAccepted& reply, const Delivery& delivery) const;
};

struct Lane {
  std::optional<PendingPull> pending;
  Instant due{};
};
using LaneTable = std::map<std::string, Lane, std::less<>>;

// Sets the lane's due time to now, or every lane's without one; an unknown lane
// changes nothing.
void wake(LaneTable& lanes, std::optional<std::string_view> lane, Instant now);

// A fresh random version-4 UUID in lower-case text; "RANDOM_UNAVAILABLE" without entropy.
kest::Result<std::string> uuid_id();

// What the connection's working-tree commands hold: a flag (commands running, stopping,
// or a heartbeat in flight) and their trees. Written by the connection every pass,
// read by the session. Thread-safe.
class TreeWork {
 public:
  void set(bool flag, const std::vector<std::string>& trees);
  bool flag() const { return flag_.load(); }
  bool holds(std::string_view tree) const;

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> trees_;
};

}  // namespace ksd::operation_transport
