// The drive's status file <support>/drive/status.json: the drive's summary state and
// message and each volume's state, counts, held deletions and files kept only on this
// computer, for the programs that show the drive. Drive::publish writes it after every
// pass (at once on a change, else every 5 s); Drive::went_unejected reads the one the
// previous daemon left. Also the `Left` line `ksd --sign-out` prints. The records are
// plain values; the file is written in one rename, so readers see it whole.
//
// The file is written through a `.tmp` file and one rename, with the sign-in token redacted from
// every message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace ksd::drive {

// The records of the file, in its key order. (ksd::drive::VolumeStatus is the folder
// runners' status in the shown view.)
namespace status_file {

struct HoldStatus {
  int64_t id = 0;
  std::string repository;
  std::string name;  // the volume's folder of that repository, else the repository id
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::string state;

  friend bool operator==(const HoldStatus&, const HoldStatus&) = default;
};

struct KeptStatus {
  std::string key;  // "<id>.<keptNs>", what `ksd --decide-kept` takes
  std::string kind;
  std::optional<std::string> path;
  uint64_t length = 0;
  int64_t kept = 0;  // whole seconds since the UNIX epoch, rounded toward zero
  std::optional<std::string> detail;

  friend bool operator==(const KeptStatus&, const KeptStatus&) = default;
};

struct VolumeStatus {
  std::optional<std::string> repository;  // the per-Space form's first folder; else null
  std::string name;                        // its folder name; else "Kest"
  std::string point;
  std::string state;
  uint64_t pending = 0;
  bool failing = false;
  std::string message;
  uint64_t kept = 0;
  uint64_t size = 0;
  uint64_t held = 0;
  uint64_t held_changes = 0;
  std::vector<HoldStatus> holds;
  uint64_t recovery = 0;
  std::vector<KeptStatus> recovery_files;
  bool update_required = false;
  bool quota_held = false;
  bool repairs_blocked = false;

  friend bool operator==(const VolumeStatus&, const VolumeStatus&) = default;
};

struct Status {
  uint32_t pid = 0;
  std::string version;
  std::string state;
  std::string point;
  uint64_t pending = 0;
  bool failing = false;
  uint64_t held = 0;
  bool update_required = false;
  bool quota_held = false;
  std::string message;
  int64_t updated = 0;  // milliseconds since the UNIX epoch
  std::vector<VolumeStatus> volumes;

  kest::json::Json to_json() const;
  // Equal in everything but `updated`.
  bool same_content(const Status& other) const;
};

}  // namespace status_file

// One line of `ksd --sign-out`.
struct Left {
  uint64_t pending = 0;
  bool failing = false;
  bool ejecting = false;
  bool kept = false;          // changes stay on this computer as they cannot upload now
  bool storage_full = false;
  bool busy = false;          // a volume was reported busy

  friend bool operator==(const Left&, const Left&) = default;
  kest::json::Json to_json() const;
};

// The sign-out's progress lines: each new Left as compact JSON and a newline, nothing for
// one equal to the last.
class LeftLines {
 public:
  // The line to print for `left`, or empty when it equals the last one.
  std::string line(const Left& left);

 private:
  std::optional<Left> last_;
};

}  // namespace ksd::drive
