// Transfer: the per-command handle of the gateway's unary Transfer call, which carries
// working-tree commands and results too large for a heartbeat in pages of 256 KiB.
// `command` resolves a command (fetching a paged one), `result` returns a result
// (uploading a large one and reporting a reference). Failures are errors whose whole
// text is the code. Runs inside one command's routine; each call waits on the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/async/task.h"
#include "base/error/error.h"
#include "compute/client.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::transfers {

namespace v1 = kest::compute::v1;

inline constexpr std::chrono::seconds kCallLimit{60};

class Transfer {
 public:
  Transfer(compute::NodeGatewayServiceClient client, std::string node_id, std::string credential,
           int64_t generation, std::string operation_id, int64_t attempt_epoch)
      : client_(std::move(client)),
        node_id_(std::move(node_id)),
        credential_(std::move(credential)),
        generation_(generation),
        operation_id_(std::move(operation_id)),
        attempt_epoch_(attempt_epoch) {}

  // One call with the action already set in `request` (the identity fields are filled
  // here): the response's result, "TRANSFER_FAILED" for a time-out, a transient status
  // or an empty response, "FILESYSTEM_ERROR" for any other status.
  kest::async::Task<kest::Result<v1::TransferResponse>> request(v1::TransferRequest request) const;
  // The command to run: an inline one as it is (at most 262,144 encoded bytes), a
  // paged one fetched and checked against its reference and against `command`.
  kest::async::Task<kest::Result<v1::WorkingTreeCommand>> command(const v1::WorkingTreeCommand& command) const;
  // The result to report: as it is up to 262,144 encoded bytes, else uploaded in
  // pages and replaced by a reference result.
  kest::async::Task<kest::Result<v1::WorkingTreeResult>> result(const v1::WorkingTreeResult& result) const;

  const std::string& operation_id() const { return operation_id_; }
  int64_t attempt_epoch() const { return attempt_epoch_; }

 private:
  compute::NodeGatewayServiceClient client_;
  std::string node_id_;
  std::string credential_;
  int64_t generation_;
  std::string operation_id_;
  int64_t attempt_epoch_;
};

}  // namespace ksd::transfers
