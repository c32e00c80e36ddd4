// Refusals, incidents and kept files: the incident kinds as stored, the rows of the
// kept-file list, the refused saves reported to the person with their fixed sentences,
// and the barrier scopes that make a refused edit fail one fsync or syncfs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/error.h"

namespace ksfs_mount::store {

// What happened to some pending work; stored in incidents.kind as its text.
enum class IncidentKind : uint8_t {
  UnreferencedCapture,
  UnsavedWrites,
  MissingSpool,
  DamagedSpool,
  RejectedWrite,
  ConflictedEdit,
  RestoreRefused,
};

// The stored text of each kind, in the kinds' order.
const std::array<std::string_view, 7>& incident_texts();
std::string_view incident_text(IncidentKind kind);
// Exactly the stored texts; none for any other text.
std::optional<IncidentKind> parse_incident_kind(std::string_view text);

// A row of the kept-file list.
struct Kept {
  int64_t id = 0;
  IncidentKind kind = IncidentKind::RejectedWrite;
  std::string recovery_name;
  std::optional<std::string> path;
  int64_t kept_ns = 0;
  std::optional<std::string> detail;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// A kept file present in recovery/, with its length.
struct KeptFile {
  std::optional<std::string> path;
  std::optional<std::string> detail;
  int64_t id = 0;
  uint64_t length = 0;
  int64_t kept_ns = 0;
  IncidentKind kind = IncidentKind::RejectedWrite;
  friend bool operator==(const KeptFile&, const KeptFile&) = default;
};

// One refused save still to report.
struct Refusal {
  std::string name;    // where the view shows the file
  std::string detail;  // the service's words; empty when none were kept
  uint64_t ino = 0;
  bool kept = false;         // the refused bytes are still the file's local version
  bool newer_waits = false;  // a newer version from elsewhere waits behind them
  // The sentence shown to the person.
  std::string display() const;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Which call a refused edit fails once: a file's fsync, a directory's fsync, a syncfs.
enum class Barrier : uint8_t { File, Directory, Mount };

// The kept files whose move into recovery/ finished, oldest first (by kept_ns, then
// id), at most `limit` of them. A kind text the store does not know fails the read.
Result<std::vector<Kept>> kept_rows(Connection& state, uint64_t limit);
// The recovery name of a finished kept file with that id and kept_ns, if any.
Result<std::optional<std::string>> kept_name(Connection& state, int64_t id, int64_t kept_ns);

}  // namespace ksfs_mount::store
