// The update supervisor: the body of `ksd --managed`. It keeps one lifecycle worker
// running from the selected release, carries out update and restart requests when no
// work is held, and reports each step in status.json. One task with a 100 ms tick; every
// limit is on the runtime's clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/async/task.h"
#include "base/error/error.h"

namespace ksd::daemon_update {

inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::chrono::seconds kHealthLimit{30};
inline constexpr std::chrono::seconds kOfflineLimit{60};
inline constexpr std::chrono::seconds kProbeInterval{5};
inline constexpr std::chrono::seconds kEjectLimit{120};
inline constexpr std::chrono::seconds kEjectRetry{5};
inline constexpr std::chrono::seconds kReadyLimit{60};

// Ejects the drive for a restart and returns what keeps it held until the process ends.
using EjectDrive =
    std::function<kest::async::Task<kest::Result<std::shared_ptr<void>>>(const std::filesystem::path& root)>;

// Until the drive manager exists: takes "drive/owner.lock" under the root and, with no
// drive record to eject, holds the lock.
kest::Result<std::shared_ptr<void>> hold_drive(const std::filesystem::path& root);
// hold_drive as an EjectDrive, for a process without the drive manager.
kest::async::Task<kest::Result<std::shared_ptr<void>>> hold_drive_async(const std::filesystem::path& root);

struct SupervisorOptions {
  // The program the worker runs when no release is selected; the running executable when empty.
  std::filesystem::path own_program;
  EjectDrive eject = hold_drive_async;
};

// Returns only with an error, or with success when a restart ends it and `hold_restart`
// is false; a held restart ends with "KSD_RESTART: exiting so <path> starts again".
kest::async::Task<kest::Result<>> run_managed_at(const std::filesystem::path& config,
                                                 const std::filesystem::path& state_dir,
                                                 const std::filesystem::path& root, bool hold_restart);
kest::async::Task<kest::Result<>> run_managed_at(const std::filesystem::path& config,
                                                 const std::filesystem::path& state_dir,
                                                 const std::filesystem::path& root, bool hold_restart,
                                                 const SupervisorOptions& options);

}  // namespace ksd::daemon_update
