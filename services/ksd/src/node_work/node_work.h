// NodeWork: one connection's table of working-tree commands. It decides what each
// heartbeat reports, admits or refuses the command in each heartbeat reply, starts
// and stops the routine that runs a command, collects finished results and keeps
// stopped routines that were in blocking work until they end (30 s at most). Used
// only from the connection's task; a routine runs as a task of its own and tells the
// connection through `notify` when it has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/async/task_set.h"
#include "compute/client.h"
#include "kest/compute/v1/gateway.pb.h"
#include "kest/compute/v1/working_tree.pb.h"
#include "shell/stop.h"

namespace ksd::node_work {

namespace v1 = kest::compute::v1;

inline constexpr std::chrono::seconds kLeaveLimit{30};

using Routine = kest::async::Task<v1::WorkingTreeResult>;

// The tree key of a command: its working_tree_id, else the tree its action names,
// else its id.
std::string tree_key(const v1::WorkingTreeCommand& command);

class NodeWork {
 public:
  // `executor` runs the routines; `notify` is called (from a routine's thread) when one ends.
  NodeWork(bool lease_lanes, kest::async::Executor executor, std::function<void()> notify);
  // Stops every slot and drops all routines.
  ~NodeWork();
  NodeWork(const NodeWork&) = delete;
  NodeWork& operator=(const NodeWork&) = delete;

  std::optional<v1::NodeHeartbeat> heartbeat(int64_t generation, bool draining);
  // An error status ends the connection; otherwise the command to start, if any.
  compute::CallResult<std::optional<v1::WorkingTreeCommand>> accepted(const v1::NodeHeartbeatAccepted& reply);
  void start(const v1::WorkingTreeCommand& command, Routine routine, std::shared_ptr<shell::Stop> stop);
  // Reports every slot and makes a heartbeat due.
  void wake();
  // Reports every slot in the next heartbeat, without making one due.
  void touch();
  // The heartbeat timer's tick.
  void tick();
  // Sets report due (the worker's draining flag was cleared).
  void report_due() { report_due_ = true; }

  enum class Poll { pending, completed };
  // Collects one ended routine: completed when a slot got its result; an error
  // status when a stopped routine overran its 30 s.
  compute::CallResult<Poll> finished();
  // When the next leaving limit passes, if any.
  std::optional<std::chrono::steady_clock::time_point> next_limit() const;

  bool awaiting() const { return awaiting_; }
  bool empty() const { return slots_.empty() && leaving_.empty(); }
  // The tree keys of the slots and leaving lists.
  std::vector<std::string> keys() const;

 private:
  struct Ended;
  struct Running {
    uint64_t serial = 0;
    std::unique_ptr<kest::async::TaskSet> task;  // absent until started
    std::optional<Routine> unstarted;
  };
  struct Slot {
    std::optional<v1::WorkingTreeResult> result;
    v1::WorkingTreeCommand command;
    std::shared_ptr<shell::Stop> stop;
    std::optional<Running> routine;
    bool woken = false;
  };
  struct Leaving {
    Running routine;
    std::chrono::steady_clock::time_point limit;
  };

  void leave(const std::string& key, Slot slot);
  void launch(Running& running);
  std::optional<v1::WorkingTreeResult> take_ended(uint64_t serial, bool& ended);

  bool lease_lanes_;
  kest::async::Executor executor_;
  std::function<void()> notify_;
  std::shared_ptr<Ended> ended_;
  uint64_t next_serial_ = 1;
  std::map<std::string, Slot> slots_;
  std::map<std::string, std::vector<Leaving>> leaving_;
  bool awaiting_ = false;
  bool report_due_ = true;
  bool idle_ = false;
};

}  // namespace ksd::node_work
