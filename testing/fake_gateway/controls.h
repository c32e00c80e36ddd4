// The controls side of the stateful gateway: input controls and resource controls with
// their tagged digests, offered in pulls until their receipts are in; service leases
// and stop ids sent with the pulls; a ledger of receipts by (control, stage) that takes
// the first payload and refuses another; and the Output chunks received, by operation
// and offset. Tests add controls and read the ledgers from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_gateway.h"
#include "kest/compute/v1/control.pb.h"
#include "kest/compute/v1/gateway.pb.h"

namespace fake_gateway {

struct ControlReceipt {
  std::string payload;
  size_t copies = 0;
  size_t acks = 0;
};

class ControlGateway {
 public:
  // Called after a control, lease or stop is added, outside the lock: the harness pushes
  // work_available() on the open Connect call so that the node pulls at once.
  std::function<void()> wake;
  // An encoded ConnectResponse announcing work on the connection of `generation`.
  static std::string work_available(int64_t generation);

  // Offers an input control in every input pull until its final receipt is in; its id.
  std::string input(const kest::compute::v1::ProcessInputControl& control, std::string control_id = {});
  // Offers raw command bytes under a digest of the caller's in every input pull, until
  // cleared (for refusals).
  void input_raw(kest::compute::v1::NodeInputCommand command);
  void resource_raw(kest::compute::v1::NodeResourceCommand command);
  void clear_raw();
  // Names an operation to stop in the next input pull.
  void stop_input(const std::string& operation_id);
  // Offers a resource control in every resource pull until its receipt is in; its id.
  std::string resource(const kest::compute::v1::ResourceControl& control, std::string control_id = {});
  // Sends the lease with every resource pull (replacing one for the same service).
  void lease(kest::compute::v1::NodeServiceLease lease);
  void clear_leases();

  // The reply to a control message of the node (input or resource pull or receipt), or
  // nullopt when the message is not one.
  std::optional<std::vector<std::string>> answer(const kest::compute::v1::ConnectRequest& request, int64_t generation);
  // A responder for Output calls that records their chunks.
  Responder output();

  std::map<std::pair<std::string, uint32_t>, ControlReceipt> input_receipts() const;
  std::map<std::string, ControlReceipt> resource_receipts() const;
  // The services named by the last resource pull.
  std::vector<std::string> reported_services() const;
  // The text of an operation's chunks laid out by offset (gaps left out).
  std::string output_of(const std::string& operation_id) const;
  std::map<uint64_t, std::string> chunks_of(const std::string& operation_id) const;
  std::vector<std::string> refusals() const;
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

 private:
  struct Offered {
    std::string id;
    std::string payload;
    std::string digest;
    bool raw = false;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Offered> inputs_;
  std::vector<std::string> stops_;
  std::vector<Offered> resources_;
  std::vector<kest::compute::v1::NodeServiceLease> leases_;
  std::map<std::pair<std::string, uint32_t>, ControlReceipt> input_receipts_;
  std::map<std::string, ControlReceipt> resource_receipts_;
  std::vector<std::string> services_;
  std::map<std::string, std::map<uint64_t, std::string>> chunks_;
  std::vector<std::string> refusals_;
};

}  // namespace fake_gateway
