// What the follow child (the host tool run with "--filesystem" and "--follow") writes on
// its standard output, one line a volume and pass: the line, the volume's status with its
// delete holds and its files kept only on this computer. Read strictly (exact keys, no
// duplicates, nulls only where allowed, integers in range) while unknown keys are
// skipped; a line that does not read is dropped by its reader. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "drive_records.h"

namespace ksd::drive {

// A held deletion and a file kept only on this computer, as the host tool writes them.
using ReportedHold = kest_drive::DriveDeleteHold;
using ReportedKept = kest_drive::DriveKeptFile;

// A volume's status.
struct Reported {
  double updated = 0;  // seconds since the UNIX epoch
  uint64_t pending = 0;
  bool failing = false;
  std::optional<bool> ended;
  uint64_t refused = 0;
  std::optional<std::string> refusal;
  std::optional<std::string> rules;
  uint64_t held = 0;
  uint64_t held_changes = 0;
  std::vector<ReportedHold> holds;
  uint64_t recovery = 0;
  std::vector<ReportedKept> recovery_files;
  bool update_required = false;
  bool quota_held = false;
  bool closed = false;
  bool repair_blocked = false;  // from the enclosing line

  friend bool operator==(const Reported&, const Reported&) = default;
};

struct FollowLine {
  std::string id;
  std::optional<Reported> status;
  bool repair_blocked = false;
  bool stopping = false;

  // Reads one line (without its newline).
  static kest::Result<FollowLine> parse(std::string_view line);
};

}  // namespace ksd::drive
