// The drive records that the drive file system and the host tool exchange through the
// mailbox: a mounted volume's status with its held deletions and kept files, the user's
// answers, and a journal job's result. Each reads exactly its keys (others are skipped,
// an optional key may be missing or null) and writes them in one order, leaving absent
// optional keys out. Dates are seconds, fractions allowed, since 2001-01-01T00:00:00 UTC.
// Pure values; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace kest_drive {

using Date = std::chrono::system_clock::time_point;

// The JSON number of a date and back.
double date_seconds(Date date);
Date date_from_seconds(double seconds);

struct DriveDeleteHold {
  int64_t id = 0;
  std::string repository;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::string state;  // "held" or "restoring"
  friend bool operator==(const DriveDeleteHold&, const DriveDeleteHold&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveDeleteHold> from_json(const kest::json::Json& value, std::string name = "");
};

struct DriveKeptFile {
  int64_t id = 0;
  std::string kind;
  std::optional<std::string> path;
  uint64_t length = 0;
  int64_t kept_ns = 0;
  std::optional<std::string> detail;
  friend bool operator==(const DriveKeptFile&, const DriveKeptFile&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveKeptFile> from_json(const kest::json::Json& value, std::string name = "");
};

struct DriveMountStatus {
  Date updated;
  uint64_t pending = 0;
  bool failing = false;
  std::optional<bool> ended;
  std::optional<uint64_t> refused;
  std::optional<std::string> refusal;
  std::optional<std::string> rules;
  std::optional<uint64_t> repairs;
  std::optional<uint64_t> held;
  std::optional<uint64_t> held_changes;
  std::optional<std::vector<DriveDeleteHold>> holds;
  std::optional<uint64_t> recovery;
  std::optional<std::vector<DriveKeptFile>> recovery_files;
  std::optional<bool> update_required;
  std::optional<bool> closed;
  std::optional<bool> quota_held;
  friend bool operator==(const DriveMountStatus&, const DriveMountStatus&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveMountStatus> from_json(const kest::json::Json& value);
};

struct DriveDeleteDecision {
  enum class Answer { delete_files, restore };
  int64_t hold = 0;
  std::string repository;
  Answer answer = Answer::restore;
  friend bool operator==(const DriveDeleteDecision&, const DriveDeleteDecision&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveDeleteDecision> from_json(const kest::json::Json& value, std::string name = "");
};
// "delete" and "restore".
std::string_view answer_word(DriveDeleteDecision::Answer answer);
std::optional<DriveDeleteDecision::Answer> answer_from_word(std::string_view word);

struct DriveKeptDecision {
  enum class Action { remove };
  int64_t file = 0;
  int64_t kept_ns = 0;
  Action action = Action::remove;
  friend bool operator==(const DriveKeptDecision&, const DriveKeptDecision&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveKeptDecision> from_json(const kest::json::Json& value, std::string name = "");
};

struct DriveDeleteDecisions {
  std::vector<DriveDeleteDecision> decisions;
  std::optional<std::vector<DriveKeptDecision>> kept;
  friend bool operator==(const DriveDeleteDecisions&, const DriveDeleteDecisions&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveDeleteDecisions> from_json(const kest::json::Json& value);
};

struct DriveRemoval {
  int32_t status = 0;  // the job's POSIX error number, 0 when it succeeded
  uint64_t changes = 0;
  uint64_t bytes = 0;
  uint64_t recovery_files = 0;
  uint64_t recovery_bytes = 0;
  std::optional<uint64_t> kept_files;
  std::optional<uint64_t> kept_bytes;
  std::optional<uint64_t> size;
  std::optional<bool> mounted;
  std::optional<std::string> example;
  std::optional<std::map<std::string, uint64_t>> kept_by;
  std::optional<std::string> kept_identity;
  friend bool operator==(const DriveRemoval&, const DriveRemoval&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveRemoval> from_json(const kest::json::Json& value);
};

// How far a journal removal may go, with the raw value the engine call carries.
enum class DriveRemovalForce : uint8_t { none = 0, kept = 1, all = 2 };

// The 32 bytes that 64 hexadecimal digits (either case) spell, or nothing.
std::optional<std::array<uint8_t, 32>> kept_identity(std::string_view text);

}  // namespace kest_drive
