/*
 * Finds the drive mount that holds a path by comparing it with the mount table and fsyncs the root
 * folder of that mount; also turns wall-clock times into fractional seconds.
 */
#include "drive/volume.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files/fd.h"
#include "drive_configuration.h"
#include "platform/mount/mountinfo.h"

namespace ksd::drive {

namespace fs = std::filesystem;

bool sync_volume(const fs::path& path) {
  const std::string_view drive_type = kest_drive::DriveType::short_name;
  auto type = kest::platform::mount::filesystem(path);
  if (!type || *type != drive_type) return false;
  auto mounts = kest::platform::mount::mounts();
  if (!mounts) return false;
  std::error_code ec;
  // Links are resolved first, because the mount points are compared with the path name by name.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  // The volume's root: the innermost drive mount point holding the path.
  fs::path root;
  // A later match replaces an earlier one: for /a/b/c, a table listing /a and then /a/b ends with
  // /a/b.
  for (const auto& m : *mounts) {
    if (m.type != drive_type) continue;
    auto p = canonical.begin();
    bool within = true;
    // Whole names are compared, so /a/bc is not within /a/b.
    for (auto q = m.point.begin(); q != m.point.end(); ++q, ++p)
      if (!q->empty() && (p == canonical.end() || *p != *q)) {
        within = false;
        break;
      }
    if (within) root = m.point;
  }
  if (root.empty()) return false;
  kest::files::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

double unix_seconds(std::chrono::system_clock::time_point time) {
  if (time.time_since_epoch().count() < 0) return 0;
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace ksd::drive
