// The resource delivery of one operation session: it pulls resource controls and
// service leases on the Connect stream while reporting the node's live services, keeps
// the granted leases, applies the controls through the process manager and sends each
// control's one receipt until the gateway acknowledges it. Lives as long as its
// session; used from the session's task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "kest/compute/v1/gateway.pb.h"
#include "operation_transport/controls/link.h"
#include "operation_transport/resources/journal.h"

namespace ksd::operation_transport::resources {

inline constexpr size_t kPageLimit = 32;
inline constexpr size_t kPullCommandLimit = 32;
inline constexpr size_t kPullLeaseLimit = 64;
inline constexpr std::chrono::seconds kResponseLimit{15};
inline constexpr std::chrono::seconds kServicePoll{5};

class Delivery {
 public:
  Delivery(Link link, kest::async::Clock& clock);

  // Applies the leases of the reply to the pending pull and stores its controls.
  kest::async::Task<kest::Result<>> accepted(kest::compute::v1::NodeResourcePullAccepted reply, int64_t generation);
  // One pass: time-outs, at most one pull and at most one receipt.
  kest::async::Task<kest::Result<>> tick(bool may_pull, int64_t generation, uint32_t recovery_poll_seconds);
  // Records the gateway's acknowledgement of the pending receipt.
  kest::async::Task<kest::Result<>> acknowledged(kest::compute::v1::NodeResourceReceiptAccepted reply,
                                                 int64_t generation);

  // The gateway announced work: the next pull may go at once.
  void wake() { next_pull_ = clock_->now(); }
  bool pull_pending() const { return pending_pull_.has_value(); }
  bool receipt_pending() const { return pending_receipt_.has_value(); }
  const std::map<std::string, Lease>& leases() const { return leases_; }
  const std::string& service_cursor() const { return service_cursor_; }
  const std::string& control_cursor() const { return control_cursor_; }
  Instant next_pull() const { return next_pull_; }

 private:
  struct Pending {
    std::string id;
    Instant sent;
  };

  // Applies one pending control and sends its receipt when it has one: whether it did.
  kest::async::Task<kest::Result<bool>> offer(const kest::compute::v1::NodeResourceCommand& command,
                                              int64_t generation);

  Link link_;
  kest::async::Clock* clock_;
  std::string service_cursor_;
  std::string control_cursor_;
  std::optional<Pending> pending_pull_;
  std::optional<Pending> pending_receipt_;
  Instant next_pull_;
  std::map<std::string, Lease> leases_;
};

}  // namespace ksd::operation_transport::resources
