// The follow exchange with the node daemon (--follow): one JSON command a line on standard
// input (follow a mounted drive, unfollow it, pass on an answer about a held deletion or a
// kept file), and on standard output a status line for every followed drive each second
// and a stopping line each time the drive file system posts that the drive's volume
// stops. A followed drive whose status asks for repairs has its repair controller running
// on a thread of its own. Threads: the status loop (the caller's), the input reader, the
// notification watcher and one repair worker a drive; every output line is one write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "drive_keychain.h"
#include "drive_records.h"

namespace kest_drive::host {

// A longer input line is one unreadable command, skipped to its line feed.
inline constexpr size_t kFollowLineLimit = 1 << 20;

// One input line: every key optional, null counting as absent.
struct FollowCommand {
  std::optional<kest::encoding::Uuid> follow;
  std::optional<std::string> point;
  std::optional<kest::encoding::Uuid> unfollow;
  std::optional<kest::encoding::Uuid> decide;
  std::optional<int64_t> hold;
  std::optional<std::string> repository;
  std::optional<DriveDeleteDecision::Answer> answer;
  std::optional<int64_t> kept;
  std::optional<int64_t> kept_ns;
  std::optional<DriveKeptDecision::Action> action;

  // Fails for anything but an object whose known keys hold values of their types.
  static kest::Result<FollowCommand> parse(std::string_view line);
};

// The status line of a drive: {"id", "status" (dates as seconds since 1970), "repairBlocked"},
// with "/" written as "\/"; no line feed.
kest::Result<std::string> status_line(const kest::encoding::Uuid& drive, const std::optional<DriveMountStatus>& status,
                                      bool repair_blocked);
// {"id","stopping":true}.
kest::Result<std::string> stopping_line(const kest::encoding::Uuid& drive);

// Adds an answer to the drive's decisions, keeping the newest 16 of each list.
void add_decision(DriveDeleteDecisions& decisions, const FollowCommand& command);

// Runs the exchange until standard input ends (then the process exits 0).
int follow(const DriveKeychain& keychain);

}  // namespace kest_drive::host
