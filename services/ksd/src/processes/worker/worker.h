// The supervisor of one operation, the body of `ksd process-worker`: waits for "Start"
// on its control pipe, runs the admitted command confined in its own process group,
// drains its output into the operation's log, delivers accepted input, enforces the
// deadlines and the lease, and appends the numbered facts. Runs on one thread of its own
// process (the blocking pool of the mode).
//
// The command runs through `jail::command_with_profile` in a process group of its own (a new
// session on a pseudo-terminal when it asks for one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "processes/records.h"

namespace ksd::processes::worker {

// The supervisor's decision to end an operation without launching it.
struct Stop {
  enum class Kind { not_started, manager_lost };
  Kind kind = Kind::not_started;
  Phase phase = Phase::failed;  // failed, cancelled or timed_out, for not_started
  std::string reason;

  static Stop not_started(Phase phase, std::string reason) { return Stop{Kind::not_started, phase, std::move(reason)}; }
  static Stop manager_lost() { return Stop{Kind::manager_lost, Phase::outcome_unknown, "manager_lost_before_launch"}; }
  friend bool operator==(const Stop&, const Stop&) = default;
};

// Whether the operation must end before launch, in this order: the manager is gone;
// a cancel arrived; the stored snapshot records a cancel; the lease has expired.
kest::Result<std::optional<Stop>> stopped(kest::sqlite::Connection& journal, std::string_view operation_id,
                                          bool cancel_requested, bool manager_lost);

// Records a stop: the output log is finished and a not-started (or outcome-unknown) fact
// appended.
kest::Result<void> record(kest::sqlite::Connection& journal, std::string_view operation_id, const Stop& stop);

// The mode body: the operation id is checked as a UUID before any path is made from it.
kest::Result<void> worker_main(const std::filesystem::path& state_dir, std::string_view operation_id);

}  // namespace ksd::processes::worker
