// The reconnect loop: the node's whole life as a node. It keeps the operation runtime
// open and supervised (when this build has one) and one gateway connection going at all
// times, waiting between connections by a back-off that the gateway's answers shape.
// Runs as the mode's main task; never returns, only the race around it stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/async/task.h"
#include "compute/client.h"
#include "identity/configuration.h"
#include "identity/state.h"
#include "main/connection.h"
#include "main/subsystems.h"
#include "operation_transport/recovery.h"

namespace ksd {

inline constexpr uint32_t kBackoffCap = 20;
inline constexpr uint32_t kRefusedBackoffCap = 300;
inline constexpr std::chrono::seconds kFreshStart{60};
inline constexpr std::chrono::seconds kCustodyRetry{5};

// The back-off state of the connection loop and its rule for the wait after one
// connection's end.
class Backoff {
 public:
  // `fraction` is the random draw in [0, 1) (1 when the random source failed).
  std::chrono::nanoseconds after(const compute::GatewayStatus& ended, bool welcomed,
                                 std::chrono::nanoseconds lasted, double fraction);
  uint32_t value() const { return value_; }
  bool refused() const { return refused_; }

 private:
  uint32_t value_ = 1;
  bool refused_ = false;
  bool precondition_failed_ = false;
};

// The connection loop: one connection after another, for ever, each end followed by
// its line and the back-off's wait on the runtime's clock. Cancelling it stops it.
kest::async::Task<void> connection_loop(Link link);

// "Node connection ended: <Code> <x-kest-error-code>: <message>; reconnecting"
std::string ended_line(const compute::GatewayStatus& ended);

// The loop without worker control (the main mode).
kest::async::Task<void> reconnect(const identity::Configuration& configuration, const identity::State& state,
                                  std::filesystem::path filesystem_dir, const Subsystems& subsystems);
// The loop of a managed lifecycle worker.
kest::async::Task<void> reconnect_controlled(const identity::Configuration& configuration,
                                             const identity::State& state, std::filesystem::path filesystem_dir,
                                             WorkerControl* control, const Subsystems& subsystems);

}  // namespace ksd
