#include "operation_transport/delivery.h"

#include <sys/random.h>

#include "base/encoding/uuid.h"

namespace ksd::operation_transport {

std::optional<int64_t> Delivery::attempt(std::string_view operation_id) const {
  auto it = attempts.find(operation_id);
  if (it == attempts.end()) return std::nullopt;
  return it->second;
}

kest::Result<void> Delivery::rebound(const v1::NodeRebindAccepted& reply) {
  auto waiting = awaiting_rebind.find(reply.operation_id());
  if (reply.connection_generation() != generation_ || reply.attempt_epoch() < 1 ||
      waiting == awaiting_rebind.end())
    return kest::fail(kest::Error::with_code("UNEXPECTED_REBIND"));
  awaiting_rebind.erase(waiting);
  attempts[reply.operation_id()] = reply.attempt_epoch();
  return {};
}

bool PendingPull::accepts_active(const v1::NodePullAccepted& reply, const Delivery& delivery) const {
  const std::string& id = reply.active_operation_id();
  const int64_t epoch = reply.active_attempt_epoch();
  if (active) return active->first == id && active->second == epoch;
  if (auto it = attempts.find(id); it != attempts.end() && it->second == epoch) return true;
  auto bound = delivery.attempt(id);
  return bound && *bound == epoch;
}

void wake(LaneTable& lanes, std::optional<std::string_view> lane, Instant now) {
  if (!lane) {
    for (auto& [name, state] : lanes) state.due = now;
    return;
  }
  if (auto it = lanes.find(*lane); it != lanes.end()) it->second.due = now;
}

kest::Result<std::string> uuid_id() {
  uint8_t bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
    return kest::fail(kest::Error::with_code("RANDOM_UNAVAILABLE"));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

void TreeWork::set(bool flag, const std::vector<std::string>& trees) {
  flag_.store(flag, std::memory_order_seq_cst);
  std::set<std::string, std::less<>> fresh(trees.begin(), trees.end());
  std::lock_guard lock(mutex_);
  trees_.swap(fresh);
}

bool TreeWork::holds(std::string_view tree) const {
  std::lock_guard lock(mutex_);
  return trees_.contains(tree);
}

}  // namespace ksd::operation_transport
