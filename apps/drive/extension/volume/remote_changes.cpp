// Remote changes at the volume, and the names of the missing-name purge modes.
#include "drive_resource.h"
#include "volume_tasks.h"

namespace kest_drive {

// Only counts the batch by kind for one log line and changes nothing in the volume. An empty batch
// writes no line.
void DriveVolume::remote_changes(const std::vector<EngineMount::Change>& changes) {
  if (changes.empty()) return;
  long entries = 0, inodes = 0, all = 0;
  for (const auto& change : changes) {
    if (change.kind == 1) ++entries;
    if (change.kind == 2) ++inodes;
    if (change.kind == 3) ++all;
  }
  drive_log("volume", LogLevel::normal,
            "Drive changes id=" + upper(configuration_id) + " entries=" + std::to_string(entries) +
                " inodes=" + std::to_string(inodes) + " all=" + std::to_string(all));
}

std::string_view purge_word(DriveVolume::MissingNamePurge mode) {
  switch (mode) {
    case DriveVolume::MissingNamePurge::revoke:
      return "revoke";
    case DriveVolume::MissingNamePurge::invalidate:
      return "invalidate";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    // Having no default lets the compiler warn when a new mode is not handled.
    case DriveVolume::MissingNamePurge::off:
      break;
  }
  return "off";
}

}  // namespace kest_drive
