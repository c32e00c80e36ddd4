// The volume's side of the status exchange with the host tool: one snapshot of what the
// engine reports, the mount status record made of it, and the choice of the host's
// answers (held deletions, kept files) that still match what the engine lists. Pure
// values; any thread. The volume takes the snapshot on the engine queue and saves the
// record through the mailbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drive_records.h"
#include "engine_mount/engine_mount.h"

namespace kest_drive {

// At most this many kept files are listed in a status.
inline constexpr uint64_t kStatusKeptFiles = 20;

struct StatusSnapshot {
  EngineMount::Pending pending;
  EngineMount::Refusals refusals;
  std::optional<std::string> rules;
  EngineMount::DeleteHolds holds;
  EngineMount::KeptFiles kept;
};

// Takes a snapshot: pending work, refusals, the rules note, delete holds and up to
// kStatusKeptFiles kept files, in that order, stopping at the first error. Blocks: run
// it on the engine queue.
EngineResult<StatusSnapshot> take_snapshot(const EngineMount& engine);

// The status a polling pass writes: `ending` from the volume, `repairs` the open
// repair requests of the pass.
DriveMountStatus pass_status(const StatusSnapshot& snapshot, bool ending, uint64_t repairs, Date now);
// The status the end of a mount writes; with no snapshot (the engine failed) it says
// failing with zero counts. `repairs` is the number of open name repairs.
DriveMountStatus end_status(const std::optional<StatusSnapshot>& snapshot, bool ending, bool closed,
                            uint64_t repairs, Date now);

// An answer worth handing to the engine.
struct HostAnswer {
  enum class Kind { hold, kept };
  Kind kind = Kind::hold;
  int64_t id = 0;            // the hold or kept file
  std::string repository;    // hold: the repository it names
  bool restore = false;      // hold: restore rather than delete
  int64_t kept_ns = 0;       // kept file: its kept time
  friend bool operator==(const HostAnswer&, const HostAnswer&) = default;
};

// Whether anything is there to answer: a pending hold or a listed kept file. Without,
// the host's answers are not read at all.
bool answerable(const EngineMount::DeleteHolds& holds, const EngineMount::KeptFiles& kept);
// The answers of `decisions` that match a pending hold or a listed kept file, hold
// answers first, each in record order.
std::vector<HostAnswer> matching_answers(const EngineMount::DeleteHolds& holds, const EngineMount::KeptFiles& kept,
                                     const DriveDeleteDecisions& decisions);

}  // namespace kest_drive
