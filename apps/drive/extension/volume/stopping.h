// Stopping: the process's one active drive volume, the one a SIGTERM marks stopping.
// Activation makes its volume the active one, deactivation clears it, and the signal
// handler asks it to stop. Thread-safe; the lock is never held while calling the volume.
#pragma once

#include <memory>
#include <mutex>

namespace kest_drive {

class DriveVolume;

class Stopping {
 public:
  // Makes `volume` the active one, releasing the one held before.
  static void set(std::shared_ptr<DriveVolume> volume);
  // No volume is active any more.
  static void clear();
  // The active volume, if any.
  static std::shared_ptr<DriveVolume> volume();
  // Marks the active volume stopping (DriveVolume::stop); false when none is active.
  static bool stop();

 private:
  static std::mutex& lock();
  static std::shared_ptr<DriveVolume>& held();
};

}  // namespace kest_drive
