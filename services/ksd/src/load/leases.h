// The process-wide table of compute leases this node holds, each with the working tree
// it covers. Filled from welcomes, admitted operations and working-tree commands; read
// by the operation session and the load reporter. Thread-safe; in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::load {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr size_t kMaxHolds = 32;
inline constexpr std::chrono::seconds kRecent{120};

// One hold: a lease (always a UUID text), its tree (may be empty), when it was entered.
struct Held {
  std::string lease;
  std::string tree;
  Instant since;
};

class Leases {
 public:
  // Enters or moves a hold; does nothing when the lease is not a UUID. `now` defaults to
  // the current runtime's clock.
  void hold(const std::string& lease, const std::string& tree);
  void hold(const std::string& lease, const std::string& tree, Instant now);
  void forget(const std::string& lease);
  // Keeps only the listed leases, then holds each entry in order.
  void adopt(const google::protobuf::RepeatedPtrField<kest::compute::v1::NodeLease>& leases);
  // Removes every hold on the tree (the empty tree included), whatever its lease.
  void release_tree(const std::string& tree);
  // (lease, tree) pairs, oldest first.
  std::vector<std::pair<std::string, std::string>> trees() const;
  struct Current {
    std::vector<std::string> leases;  // newest first
    uint32_t recent = 0;              // holds entered less than 120 s ago
  };
  Current current() const;
  Current current(Instant now) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Held> holds_;  // oldest first
};

// The process's table.
Leases& held();

// Applies a working-tree command to the table: release and drain free their tree, every
// other command holds its tree for its compute lease.
void working_tree_command(Leases& leases, const kest::compute::v1::WorkingTreeCommand& command);

}  // namespace ksd::load
