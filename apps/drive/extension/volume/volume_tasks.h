// What the tasks of an activated drive volume share: the runtime they run on and the
// pauses that pace them. The tasks themselves
// are members of DriveVolume (activation.cpp, status.cpp, repair.cpp,
// remote_changes.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "drive_volume.h"

namespace kest_drive {

// The runtime of every drive volume's tasks in this process: made on first use, two
// workers on the real clock, never destroyed.
kest::async::Runtime& volume_task_runtime();

// The credential refresh rereads the drive's configuration this often.
inline constexpr std::chrono::seconds kCredentialRefreshPause{5};
// A status is published about this often; a failed poll waits this long.
inline constexpr std::chrono::seconds kStatusInterval{1};
inline constexpr std::chrono::seconds kPollFailurePause{1};
// While repair requests are open the engine is asked at least this often.
inline constexpr std::chrono::milliseconds kRepairPollBound{100};

// How long a poll may wait for a first change: until the next status is due, at most
// kRepairPollBound while requests are open, else kStatusInterval.
uint32_t poll_wait_ms(std::chrono::steady_clock::time_point last_status, std::chrono::steady_clock::time_point now,
                      size_t open_requests);

// "off", "revoke", "invalidate".
std::string_view purge_word(DriveVolume::MissingNamePurge mode);

}  // namespace kest_drive
