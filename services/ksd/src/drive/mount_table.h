// What is mounted where, as the drive manager asks it before it mounts, parks, unmounts
// or adopts a volume (the mount table of /proc/self/mountinfo, where the drive file
// system's "fuse.kest" reads as "kest"), how it judges a mount-point folder, and the
// probe: a thread of its own that lists a silent mount's root to tell whether it is dead,
// so that a listing that never returns costs one idle thread and never the drive task.
// The checks are plain blocking functions for the drive task; a Probe belongs to it.
//
// `dead_listing` counts ENOTCONN and ECONNABORTED beside EIO, ENXIO and ESTALE as a dead mount;
// the probe's thread is named "ksd-drive-probe".
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "drive/basics.h"
#include "drive/reported.h"
#include "drive/volume.h"

namespace ksd::drive {

// The mount point of the first "kest" mount of exactly `resource`, or none.
kest::Result<std::optional<std::string>> mounted_at(std::string_view resource);
// What the topmost mount on exactly `path` is: its resource for a "kest" mount, else its
// type and, in parentheses, its source ("ext4 (/dev/sda1)"); none when nothing is.
kest::Result<std::optional<std::string>> mounted_on(const std::filesystem::path& path);

// False when nothing is mounted at `point`, true when the volume's own `resource` is,
// and otherwise the error "<what> is mounted at <point>".
kest::Result<bool> owned(const std::optional<std::string>& on, std::string_view resource,
                         const std::filesystem::path& point);

// Whether a volume may be mounted at `point`: a missing folder is made (0777 less the
// mask, parents not) and is usable; a folder holding nothing but ".DS_Store" is; anything
// else is not.
kest::Result<bool> usable(const std::filesystem::path& point);

// The mode the drive gives its per-Space mount-point folders: fusermount3 mounts a user's
// volume only on a folder that user may write.
inline constexpr unsigned kPointMode = 0755;
// Whether `path` (not followed) is an empty folder of exactly the drive's mount-point
// mode, one the drive may remove or rename. Any error means no.
bool own_point(const std::filesystem::path& path);

// Whether listing the folder fails as a dead mount fails: EIO, ENXIO, ESTALE, or a FUSE
// mount whose server is gone (ENOTCONN, ECONNABORTED once aborted).
bool dead_listing(const std::filesystem::path& path);

// A status that arrived less than `limit` ago and whose `updated` is less than `limit`
// before the wall-clock time `now_wall`.
std::optional<Reported> within(const std::optional<std::pair<Instant, Reported>>& latest, std::chrono::nanoseconds limit,
                               Instant now, std::chrono::system_clock::time_point now_wall);
// Whether the status says the volume ended at or after `since`.
bool ejected(const std::optional<Reported>& status, std::chrono::system_clock::time_point since);

// The probe of one volume's mount.
class Probe {
 public:
  // False while a probe runs, and within 3 whole seconds of the last start.
  bool ready(Instant now) const;
  // Starts a thread "ksd-drive-probe" that lists `point`; logs when it cannot start.
  void start(const std::filesystem::path& point, Instant now);
  // Takes the answer if it has come: a dead listing marks the volume dead from the
  // probe's start, a live one clears the mark; a probe that ended without an answer
  // only ends. Returns whether the probe ended.
  bool take();
  bool running() const { return answer_.valid(); }
  // From when the volume's listing is known to be dead.
  std::optional<Instant> dead_since;

 private:
  std::future<bool> answer_;
  std::optional<Instant> started_;
};

}  // namespace ksd::drive
