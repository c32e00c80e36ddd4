/*
 * Keeps one process-wide volume pointer behind a mutex; readers copy it out and use it unlocked.
 */
#include "stopping.h"

#include "drive_volume.h"

namespace kest_drive {

std::mutex& Stopping::lock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<DriveVolume>& Stopping::held() {
  static std::shared_ptr<DriveVolume> v;
  return v;
}

void Stopping::set(std::shared_ptr<DriveVolume> volume) {
  // Declared outside the locked block, so the old volume's reference is dropped after the mutex is
  // released.
  std::shared_ptr<DriveVolume> before;
  {
    std::lock_guard g(lock());
    before = std::exchange(held(), std::move(volume));
  }
}

void Stopping::clear() { set(nullptr); }

std::shared_ptr<DriveVolume> Stopping::volume() {
  std::lock_guard g(lock());
  return held();
}

bool Stopping::stop() {
  auto v = volume();
  if (!v) return false;
  v->stop();
  return true;
}

}  // namespace kest_drive
