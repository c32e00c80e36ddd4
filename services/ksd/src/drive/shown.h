// The drive's shown view as the folder runners read it: the process-wide watch of the
// drive's volumes (one a Space), the lookup of a Space's folder, the flag that asks the
// drive task to bring a Space up, and a volume's settled copy. The drive manager, when
// it comes, sets the view; until then it stays empty and every lookup answers that the
// drive is not mounted. Thread-safe.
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
  std::vector<std::string> holds;
};

struct ShownVolume {
  std::string id;
  std::string repository_id;  // the Space it holds
  std::string state;          // "mounted", "mounting", "needs_enable", "blocked", ...
  std::string message;        // the volume's own message, or empty
  std::filesystem::path mount_point;
  bool mounted = false;
  uint64_t mount_identity = 0;
  std::optional<VolumeStatus> status;
};

struct Shown {
  std::vector<ShownVolume> volumes;
};

// Why a Space has no folder: 0 the drive waits for the user, 1 not there yet, 2
// unavailable.
struct Absent {
  int kind = 2;
  std::string message;
};

// The process-wide shown view.
kest::async::Watch<Shown>& SHOWN();
// Set while a preparation waits for a Space's folder.
extern std::atomic<bool> ASK;

// The folder of the Space on its mounted volume, or why there is none.
std::variant<std::filesystem::path, Absent> folder(const Shown& shown, std::string_view repository_id);
std::variant<std::filesystem::path, Absent> folder(std::string_view repository_id);

// A copy of the volume, if shown.
std::optional<ShownVolume> settled(std::string_view volume_id, const std::vector<ShownVolume>& volumes);

}  // namespace ksd::drive
