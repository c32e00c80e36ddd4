// The drive's shown view as the folder runners read it: the process-wide watch of the
// drive's volumes (an entry for each Space of each volume), the lookup of a Space's folder,
// the flag that asks the drive task to bring a Space up, and a volume's settled copy. The
// drive manager shares it after every pass, only when something in it changed; until
// then it stays empty and every lookup answers that the drive is not mounted.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/watch.h"

namespace ksd::drive {

struct VolumeStatus {
  double updated = 0;   // UNIX seconds
  uint64_t pending = 0;  // changes not yet uploaded
  bool failing = false;  // uploads wait to retry
  std::vector<std::string> holds;  // the state of each held deletion

  friend bool operator==(const VolumeStatus&, const VolumeStatus&) = default;
};

// One Space of a volume (a volume without Spaces shows once, with no repository).
struct ShownVolume {
  std::string id;
  std::string repository_id;  // the Space it holds
  std::string state;          // the volume's: "mounted", "needs_enable", "blocked", ...
  // Why the Space has no folder now: "the drive is not mounted (" and the volume's
  // message ")", or a parked volume's own message.
  std::string message;
  std::filesystem::path mount_point;  // the Space's folder on the volume
  bool mounted = false;               // the volume has a live mount
  uint64_t mount_identity = 0;        // how often the volume went live in this run
  std::optional<VolumeStatus> status;  // its latest followed status, fresh or not
  std::filesystem::path point;         // the volume's mount point

  friend bool operator==(const ShownVolume&, const ShownVolume&) = default;
};

struct Shown {
  std::vector<ShownVolume> volumes;
  std::string message;                 // "the drive is not mounted (" and the drive's message ")"
  std::vector<std::string> unmounted;  // Spaces that get no volume on this computer
  std::vector<std::string> waiting;    // Spaces whose volumes wait for a free mount
  std::string state;                   // the drive's own state word

  friend bool operator==(const Shown&, const Shown&) = default;
};

// Why a Space has no folder: 0 the drive waits for the user, 1 not there yet, 2
// unavailable.
struct Absent {
  int kind = 2;
  std::string message;
};

// At most this many Spaces have a volume mounted on this computer.
inline constexpr size_t kMountedSpaces = 10;

// The process-wide shown view.
kest::async::Watch<Shown>& SHOWN();
// Set while a preparation waits for a Space's folder.
extern std::atomic<bool> ASK;

// The folder of the Space on its ready volume (live and "mounted"), or why there is
// none: a Space waiting for a replaced volume or beyond the volume limit waits; otherwise
// the state word of its volume, of the drive (no volumes) or of the first volume says.
std::variant<std::filesystem::path, Absent> folder(const Shown& shown, std::string_view repository_id);
std::variant<std::filesystem::path, Absent> folder(std::string_view repository_id);

// A copy of the volume, if shown.
std::optional<ShownVolume> settled(std::string_view volume_id, const std::vector<ShownVolume>& volumes);

}  // namespace ksd::drive
