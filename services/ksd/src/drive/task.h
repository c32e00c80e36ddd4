// The drive task: the long-lived task that owns the drive manager inside the daemon on
// a desktop node. Once a second it runs one pass (Drive::step), then hands the user's
// decisions to the volumes, shares the shown view and writes the status file. The
// gateway's Drive call goes over the link the connection registers (services.h).
//
// `call` makes the unary `Drive` call with the link's bearer credential on the blocking pool
// within 30 s. `Drive::ask` asks at once for a new connection, then every 300 s, every 30 s while
// a sign-in is due, and at the next pass for a raised `ASK`, spaced by the back-off or the
// gateway's retry-after. `run` opens the drive again every 30 s until it opens. The reconnect loop
// starts the task on its own folder (`Subsystems::run_drive`), and the connection hands its whole
// link to `DriveManager::connected`.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "compute/client.h"
#include "drive/drive.h"
#include "drive/services.h"

namespace ksd::drive {

inline constexpr std::string_view kNotConnected = "Waiting for this Mac to connect to Kest.";
inline constexpr std::chrono::seconds kCallLimit{30};
inline constexpr std::chrono::seconds kPassEvery{1};
inline constexpr std::chrono::seconds kOpenAgain{30};
inline constexpr std::chrono::seconds kAskDue{30};
inline constexpr std::chrono::seconds kAskIdle{300};

// The gateway's Drive call on the link: node id, generation and `renew`, with the link's
// credential as its bearer ("invalid credential" when it cannot travel), within 30 s.
// The call blocks a thread of the runtime's blocking pool.
kest::async::Task<compute::CallResult<compute::v1::DriveResponse>> call(Link link, bool renew);

// The passes over an opened drive, forever: one a second on the runtime's clock, a pass
// that overruns followed at once by the next.
kest::async::Task<void> passes(Drive drive);
// The drive task: opens the drive of the support folder (again every 30 s while that
// fails, "Kest drive waiting: ..." logged) and runs its passes. Never returns.
kest::async::Task<void> run(std::filesystem::path support, std::filesystem::path host);

}  // namespace ksd::drive
