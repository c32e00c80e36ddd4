// The operation session: for the life of one gateway connection it pulls operations
// lane by lane and admits them, binds every operation in custody to the connection
// with a rebind, ships their receipts one at a time and reports the acknowledgements,
// keeps running operations alive, and drives the input controls, resource controls and
// output streams. One coroutine on the connection's runtime; nothing of it outlives it.
//
// Each welcomed connection runs one session (`operation_transport::connection`) as a task of its
// own: the connection's reader task, the session and its timers meet in one event channel; replies
// for the session go into its 16-entry channel without waiting (full: RESOURCE_EXHAUSTED
// "operation responses backed up"), and when the connection ends it closes that channel and waits
// for the session, its pool step and its streamer before the call goes. The session rebinds every
// operation in custody before any of its receipts and ends with a code on any inconsistency or
// after 15 s without an answer; the next connection rebinds what is in custody.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/channel.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "compute/client.h"
#include "compute/request_queue.h"
#include "kest/compute/v1/gateway.pb.h"
#include "operation_transport/controls.h"
#include "operation_transport/delivery.h"
#include "operation_transport/runtime.h"

namespace ksd::operation_transport {

inline constexpr std::chrono::milliseconds kTick{50};
inline constexpr std::chrono::seconds kSendLimit{5};
inline constexpr std::chrono::seconds kAnswerLimit{15};
inline constexpr std::chrono::milliseconds kLaneRecheck{100};
inline constexpr std::chrono::seconds kActivePull{5};
inline constexpr size_t kResponsesCapacity = 16;

// Shared with the connection: the drain request it writes, the drained flag the
// session writes after every pass.
struct DrainFlags {
  std::atomic<bool> requested{false};
  std::atomic<bool> drained{false};
};

struct ConnectionIdentity {
  std::string inference_endpoint;  // empty: none
  std::string node_id;
  std::string credential;  // a secret
  std::shared_ptr<DrainFlags> drain;
  int64_t generation = 0;
  uint32_t recovery_poll = 20;  // seconds
  bool lease_lanes = false;
};

using Responses = kest::async::Channel<v1::ConnectResponse>;

struct SessionParameters {
  std::shared_ptr<Runtime> runtime;
  compute::NodeGatewayServiceClient client;
  compute::QueueSender<v1::ConnectRequest> outgoing;
  std::shared_ptr<Responses> incoming;
  ConnectionIdentity identity;
  std::filesystem::path filesystem_dir;
  std::shared_ptr<TreeWork> tree_work;
  Controls controls = default_controls();
};

// Writes one message into the outgoing channel, waiting at most 5 seconds for room
// ("deadline has elapsed"); a closed stream fails with the channel's error.
kest::async::Task<kest::Result<>> send(compute::QueueSender<v1::ConnectRequest>& outgoing,
                                       v1::ConnectRequest request);

// Runs the session until its first failure (its text is the code for the session's
// own) or until the output streamer ends, with the streamer's result.
kest::async::Task<kest::Result<>> connection(SessionParameters parameters);

}  // namespace ksd::operation_transport
