// Mounting a volume: one mount of a drive volume at a time (the `MOUNTING` permit, held
// until the mount tool has ended, even after the drive stopped waiting for it), every
// failed mount sorted into a state and a message, and the probe mount that tells a drive
// file system that cannot start from one that starts and fails. `Drive::mount` itself is
// declared with the Drive. Tasks on the runtime.
//
// A volume is mounted only on ~/Kest or one folder in it. The drive waits 120 s for a mount tool;
// every failure becomes a state and message with a retry 30 s later, 4 s while the follow stream
// releases the volume. The probe mount is "kest-drive://probe/<uuid>" on a fresh temporary folder.
// `Drive::live` writes the mark and makes a new follow subscription.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/error/error.h"
#include "drive/basics.h"
#include "drive/tool.h"

namespace ksd::drive {

// The one permit of a running mount tool, process-wide.
kest::async::Semaphore& MOUNTING();

// The probe resource: "kest-drive://probe/" and a new lower-case UUID.
std::string probe_resource();

// Runs the mount tool for `url` at `point` to its end, holding `permit` until then, and
// hands its run to whoever still waits.
kest::async::Task<kest::Result<Run>> run_to_end(Tools tools, std::string url, std::filesystem::path point,
                                               kest::async::Permit permit);

// After a mount that found no drive file system: a probe mount in a new empty temporary
// folder, given the tools' answer time (10 s). When the file system answers the probe in its own words (or mounts it), it is
// there and broken: `unavailable`; otherwise the outcome stays `missing`.
kest::async::Task<OutcomeKind> extension(Tools tools);

}  // namespace ksd::drive
