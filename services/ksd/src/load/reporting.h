// The load reporter of one connection: while the gateway has enabled load reports, it
// tells the gateway the node's verdict, measurement and held leases when they change,
// and once a minute while leases are held. One task per connection, on the runtime.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "kest/compute/v1/gateway.pb.h"
#include "load/leases.h"
#include "load/measure.h"

namespace ksd::load {

// Puts a message into the connection's outgoing channel, waiting for room; false once
// the channel is closed.
using Send = std::function<kest::async::Task<bool>(kest::compute::v1::ConnectRequest)>;
// Takes one measurement (on the blocking pool); replaceable for tests.
using Measure = std::function<kest::async::Task<std::optional<Measurement>>(const std::filesystem::path&)>;

inline constexpr std::chrono::seconds kReportTick{1};
inline constexpr std::chrono::seconds kMeasureSpacing{5};
inline constexpr std::chrono::seconds kReportRefresh{60};

// The reporter's memory of its last report.
struct Sent {
  std::vector<std::string> leases;
  Instant at;
  bool full = false;
};

// Measures on the current runtime's blocking pool.
kest::async::Task<std::optional<Measurement>> measure_blocking(const std::filesystem::path& path);

// Runs until the outgoing channel closes or the task is cancelled.
kest::async::Task<void> reporting(std::filesystem::path base_directory, Send send, int64_t generation,
                                  Leases& leases, Measure measure = measure_blocking);

}  // namespace ksd::load
