// A stateful gateway on the fake's Connect script: it welcomes each connection with a
// new generation, offers real operation commands (encoded AdmittedNodeCommand and
// BashAction with their tagged digests) lane by lane, binds attempts with epochs that
// grow with every connection, and keeps a ledger of receipts by (operation, sequence)
// that takes each sequence once, refuses a second payload for it and acknowledges
// every copy of the first. Tests offer operations and read the ledger from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controls.h"
#include "fake_gateway.h"

namespace fake_gateway {

// What a command says; empty ids are made fresh.
struct CommandSpec {
  std::string node_id;
  std::string source;
  std::string operation_id, workspace_id, session_id, turn_id, tree_id, lease_id;
  std::string cwd = "/workspace";
  std::string profile_id = "workspace.writable.v1";
  int access = 0;
  bool stdin_open = false;
  std::vector<std::string> packages;  // conda specs to solve
  std::string package_lock;           // an approved lock to install before launch
  std::vector<std::string> runtime_ids;  // "claude-code.v1" first for an agent profile
  int64_t wall_time_ms = 60000;
  std::chrono::seconds deadline{300};  // from now
};

struct OfferedOperation {
  std::string operation_id;
  std::string lane = "foreground";
  std::string command_payload;  // the encoded AdmittedNodeCommand
  std::string command_sha256;   // its 32-byte tagged digest
  std::string tree_id;
  std::string lease_id;
  int64_t lease_duration_ms = 60000;
};

// A command of `spec` with its payload and digest.
OfferedOperation make_operation(CommandSpec spec);

// SHA-256 over the tag, one zero byte and the payload.
std::string tagged_digest(std::string_view tag, std::string_view payload);

struct LedgerEntry {
  std::string payload;
  int64_t attempt_epoch = 0;
  size_t copies = 0;  // receipts that carried it
  size_t acks = 0;    // acknowledgements sent
};

class StatefulGateway {
 public:
  StatefulGateway();

  // The input and resource controls and the Output chunks.
  ControlGateway controls;

  // With lease lanes the welcome enables "compute.lease-lanes.v2" and lists the offered
  // operations' leases, and each operation is offered on its lease's lane.
  void set_lease_lanes(bool on);
  void offer(OfferedOperation operation);
  // Offers the operation again at the next pull, with the same payload.
  void redeliver(const std::string& operation_id);
  // Asks the node to stop the operation (on its next rebind or pull naming it).
  void stop(const std::string& operation_id);
  // The next acknowledgement of (operation, sequence) is not sent.
  void lose_ack(const std::string& operation_id, uint64_t sequence);

  // The Connect responder to give FakeGateway::respond; with the script
  // {await_messages(1), silence()} each call stays open.
  Responder responder();

  std::map<std::pair<std::string, uint64_t>, LedgerEntry> ledger() const;
  std::vector<std::string> refusals() const;
  size_t deliveries(const std::string& operation_id) const;
  int64_t generation() const;
  // Waits until `done` holds for the ledger (at most `limit`).
  bool wait_for(
      const std::function<bool(const std::map<std::pair<std::string, uint64_t>, LedgerEntry>&)>& done,
      std::chrono::milliseconds limit) const;

 private:
  struct Operation {
    OfferedOperation offered;
    int64_t epoch = 0;
    int64_t bound_generation = 0;
    size_t deliveries = 0;
    bool pending_delivery = true;
    bool stop = false;
  };
  std::vector<std::string> answer(std::string_view request);
  uint64_t acknowledged(const std::string& operation_id) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int64_t generation_ = 0;
  bool lease_lanes_ = false;
  std::vector<std::string> order_;
  std::map<std::string, Operation> operations_;
  std::map<std::pair<std::string, uint64_t>, LedgerEntry> ledger_;
  std::set<std::pair<std::string, uint64_t>> lost_acks_;
  std::vector<std::string> refusals_;
  uint64_t ledger_sequence_ = 0;
};

}  // namespace fake_gateway
