// The quota hold: the service refused the workspace's pending work for lack of storage.
// Kept as one state.db row and published on the store's quota channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ksfs_mount::store {

struct QuotaHold {
  std::string detail;                           // the service's refusal message
  std::chrono::system_clock::time_point since;  // when the current hold began
  uint64_t seq = 0;                             // the pending change it held up
  uint64_t refusal = 0;                         // the store's quota-refusal count then
  friend bool operator==(const QuotaHold&, const QuotaHold&) = default;
};

// A repository whose changes the service refused for this account.
struct AccessLost {
  std::string workspace_id;
  std::string repo_id;
  int64_t since_ns = 0;  // the first refusal, store clock
  friend bool operator==(const AccessLost&, const AccessLost&) = default;
};

}  // namespace ksfs_mount::store
