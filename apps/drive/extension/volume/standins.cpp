// Stand-ins for the volume's activation, status, remote-change and repair operations,
// until those land beside their tasks: activation only marks the volume active and makes
// it the process's active volume; the end of a mount is not recorded; no repair request
// is ever open. Each definition here goes when its real one comes.
#include "drive_resource.h"
#include "drive_volume.h"
#include "stopping.h"

namespace kest_drive {

void DriveVolume::activate() {
  {
    std::lock_guard g(lock);
    active = true;
  }
  Stopping::set(shared_from_this());
  log(LogLevel::normal, log_text("Drive activate id=%s readOnly=%d missingNamePurge=off",
                                 upper(configuration_id).c_str(), read_only ? 1 : 0));
}

void DriveVolume::remote_changes(const std::vector<EngineMount::Change>&) {}

kest::Result<void> DriveVolume::save_end(const kest::encoding::Uuid&) { return {}; }

void DriveVolume::want_refresh(const std::string&, uint64_t, bool) {}

std::optional<DriveRepairRequest> DriveVolume::refresh_out(const std::string&, uint64_t) { return std::nullopt; }

bool DriveVolume::refresh_is_out(const kest::encoding::Uuid&) { return false; }

}  // namespace kest_drive
