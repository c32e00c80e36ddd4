// The seams between the operation session and the units it drives beside the
// operations: the input controls, the resource controls and the output streams. The
// session ticks each delivery, hands it its gateway replies and asks whether it is
// quiet; it races the output streamer, which ends only with a failure. The journal side
// (their tables in `wire.sqlite` and the custody check) is called from the runtime.
// The units themselves live in input/, resources/ and output/.
//
// Each unit reaches the journals only through its `Link`, which runs steps through
// `Runtime::with`. Input controls are stored in `input_controls` (one row a control, unique per
// (operation, sequence), and per (operation, epoch) for controller advances) and answered with an
// accepted and a final receipt; resource controls are stored in `resource_controls` and answered
// with one receipt each. A recorded receipt is resent with its stored bytes; a control or receipt
// that differs from the stored one is refused and replaces nothing. A control that can never be
// delivered (its operation finished without a process, is not held here, or has no open standard
// input) is final ("abandoned", "delivery_unknown" after outcome_unknown, "rejected"
// "STDIN_DISABLED"), and a stop id the manager does not know names nothing to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/async/watch.h"
#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "compute/client.h"
#include "kest/compute/v1/gateway.pb.h"

namespace ksd::operation_transport {

namespace v1 = kest::compute::v1;
class Runtime;
struct Custody;

// Sends one message into the Connect stream (at most 5 seconds' wait).
using Send = std::function<kest::async::Task<kest::Result<>>(v1::ConnectRequest)>;

// What a delivery and the streamer are given of the session.
struct SessionContext {
  std::shared_ptr<Runtime> runtime;
  Send send;
  std::string node_id;
  std::string credential;  // a secret
  int64_t generation = 0;
  uint32_t recovery_poll = 20;  // seconds
  bool lease_lanes = false;
};

// A delivery of controls (input or resource) for one session.
class ControlDelivery {
 public:
  virtual ~ControlDelivery() = default;
  // One tick: its pull when `may_pull` and due, its receipt, its time-outs.
  virtual kest::async::Task<kest::Result<>> tick(bool may_pull) = 0;
  // Its pull reply (NodeInputPullAccepted, NodeResourcePullAccepted).
  virtual kest::async::Task<kest::Result<>> accepted(const v1::ConnectResponse& reply) = 0;
  // Its receipt acknowledgement (NodeInputReceiptAccepted, NodeResourceReceiptAccepted).
  virtual kest::async::Task<kest::Result<>> acknowledged(const v1::ConnectResponse& reply) = 0;
  // No pull or receipt pending and nothing queued.
  virtual bool quiet() const = 0;
  // Its next pull is due now.
  virtual void wake() = 0;
};

// The bound operations as the session last published them: (operation id, attempt epoch).
using Bound = std::vector<std::pair<std::string, int64_t>>;

// The live output of the bound operations; `run` completes only with a failure.
class OutputStreamer {
 public:
  virtual ~OutputStreamer() = default;
  virtual kest::async::Task<kest::Result<>> run() = 0;
};

// How a session makes its units.
struct Controls {
  std::function<std::unique_ptr<ControlDelivery>(const SessionContext&)> input;
  std::function<std::unique_ptr<ControlDelivery>(const SessionContext&)> resources;
  std::function<std::unique_ptr<OutputStreamer>(const SessionContext&,
                                                compute::NodeGatewayServiceClient client,
                                                std::shared_ptr<kest::async::Watch<Bound>> bound)>
      output;
};

// The units of this build.
Controls default_controls();
// Stand-ins that pull nothing, hold nothing and stream nothing: for tests of the
// operations alone.
Controls idle_controls();

// Creates the controls' tables in `wire.sqlite` (inside Runtime::open).
kest::Result<void> initialize_controls(kest::sqlite::Connection& wire);
// Whether a control still waits for its final acknowledgement (the custody check).
kest::Result<bool> controls_pending(Custody& custody);

}  // namespace ksd::operation_transport
