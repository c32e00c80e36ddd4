// The input delivery of one operation session: it pulls input controls on the Connect
// stream, stores them, hands them to the process manager in order (controller advances
// first) and sends their accepted and final receipts one at a time until the gateway
// acknowledges them. Lives as long as its session; used from the session's task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "kest/compute/v1/gateway.pb.h"
#include "operation_transport/controls/link.h"

namespace ksd::operation_transport::input {

inline constexpr size_t kPullCommandLimit = 16;
inline constexpr size_t kPullStopLimit = 16;
inline constexpr size_t kQueueLimit = 256;
inline constexpr size_t kDeliveriesPerTick = 4;
inline constexpr std::chrono::seconds kResponseLimit{15};
inline constexpr std::chrono::milliseconds kPullAfterWork{100};

class Delivery {
 public:
  using Instant = kest::async::Clock::steady_time;

  Delivery(Link link, kest::async::Clock& clock);

  // Stores and queues the controls of the reply to the pending pull, after cancelling
  // the operations it names to stop.
  kest::async::Task<kest::Result<>> accepted(kest::compute::v1::NodeInputPullAccepted reply, int64_t generation);
  // One pass: time-outs, up to four deliveries, at most one receipt and one pull.
  kest::async::Task<kest::Result<>> tick(bool may_pull, int64_t generation, uint32_t recovery_poll_seconds);
  // Records the gateway's acknowledgement of the pending receipt.
  kest::async::Task<kest::Result<>> acknowledged(kest::compute::v1::NodeInputReceiptAccepted reply,
                                                 int64_t generation);

  // The gateway announced work: the next pull may go at once.
  void wake() { next_pull_ = clock_->now(); }
  bool pull_pending() const { return pending_pull_.has_value(); }
  bool receipt_pending() const { return pending_receipt_.has_value(); }
  const std::deque<std::string>& queue() const { return queue_; }
  Instant next_pull() const { return next_pull_; }

 private:
  struct PendingPull {
    std::string pull_id;
    Instant sent;
  };
  struct PendingReceipt {
    std::string control_id;
    uint32_t stage = 0;
    Instant sent;
  };

  Link link_;
  kest::async::Clock* clock_;
  std::deque<std::string> queue_;
  std::optional<PendingPull> pending_pull_;
  std::optional<PendingReceipt> pending_receipt_;
  Instant next_pull_;
};

}  // namespace ksd::operation_transport::input
