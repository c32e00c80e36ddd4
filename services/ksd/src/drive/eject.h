// Ejecting the whole drive: for a restart or update of the daemon, the retirement of the
// computer and the user's sign-out. `Drive::eject_all` unmounts every volume at once,
// waits up to the tools' answer time for the host tool to confirm each close, and
// records the ejected volumes; `Drive::sign_out` first waits for uploads, printing its
// `Left` lines, and retries every 2 s while a volume is busy. On the task that owns the
// Drive; the per-volume ejects run as tasks of their own with copies of what they need.
//
// `Drive::eject_all` starts one task a volume before any is awaited, each ending
// `Ejected::Unmounted`, `Absent` or its error (busy: EBUSY); closes the host tool confirms become
// `Closed` and lose their mark. The sign-out counts a status for 10 s, is not held by an expired
// sign-in or a full storage, and shows "Ejecting the drive as you signed out…" in status.json. The
// retirement (`Drive::retirable`, `eject_retiring`) waits 10 s for mounted volumes to settle, then
// ejects and closes every volume, gives the mount-point folders back and removes the retired
// journals; the body of `ksd --retire` is `ksd::retire` in `main/retire_mode.h`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/error/error.h"
#include "drive/reported.h"
#include "drive/retired.h"
#include "drive/basics.h"

namespace ksd::drive {

// How one volume's eject succeeded.
enum class Ejected {
  Unmounted,  // the unmount tool ran on its mount point and exited 0
  Closed,     // the host tool reported the volume closed and the mount table no longer shows it
  Absent,     // nothing of this volume was mounted on its mount point
};

// One result per run-time volume, in volume order.
using EjectResults = std::vector<kest::Result<Ejected>>;

inline constexpr std::string_view kEjectUnfinished = "the eject did not finish";
inline constexpr std::string_view kEjectedToRestart =
    "Kest ejected the drive to restart, and mounts it again once it has.";
inline constexpr std::string_view kEjectingSignedOut = "Ejecting the drive as you signed out…";
inline constexpr std::string_view kEjectBusy =
    "Kest couldn’t eject the drive while something on this Mac uses it. Close what has files open in ~/Kest, and "
    "Kest tries again.";
inline constexpr std::chrono::milliseconds kClosingPoll{100};
inline constexpr std::chrono::milliseconds kUploadPoll{200};
inline constexpr std::chrono::seconds kBusyRetry{2};
// How long a status counts while the sign-out waits for uploads.
inline constexpr std::chrono::seconds kSignOutFresh{10};

// Why a retirement leaves the drive as it is.
inline constexpr std::string_view kRetireUploads = "drive uploads";
inline constexpr std::string_view kRetireUnchecked = "drive unchecked";
inline constexpr std::string_view kRetireInUse = "drive in use";
inline constexpr std::string_view kRetireKept = "drive files only on this Mac";
// How long the retirement waits for each mounted volume's status.
inline constexpr std::chrono::seconds kRetireStatusWait{10};

// What the retirement's drive check came to: ready (no reason), or one reason; for
// kRetireKept, `kept` says which files.
struct RetireCheck {
  std::optional<std::string> reason;
  Retirement kept;
};

class Drive;

// The retirement's eject of every volume: "drive in use" when one is busy, "drive
// uploads" when one failed, was not confirmed closed, or was not mounted though it was
// followed (`followed` ids) or marked; none when all are ejected.
kest::async::Task<kest::Result<std::optional<std::string>>> eject_retiring(Drive& drive,
                                                                           std::vector<std::string> followed);

// The message of a volume ejected at sign-out, from its last reported status.
std::string signed_out(const std::optional<Reported>& status);

// Opens the drive of the support folder with the host tool beside the running executable
// (none: no statuses) and ~/Kest, and signs out. An error from a busy volume carries
// EBUSY.
kest::async::Task<kest::Result<>> eject_signing_out(std::filesystem::path support);

// The restart's eject for the update supervisor: opens the drive of `root` (the host
// tool beside the running executable, ~/Kest), ejects every volume and writes the status
// file; holds the opened drive, with its owner lock, in what it returns. Fails with the
// first volume's error, or the status file's; a drive without a record is only held.
kest::async::Task<kest::Result<std::shared_ptr<void>>> eject_restarting(std::filesystem::path root);

// `ksd --drive-extension`: the answer line of a throw-away mount of a probe resource in a
// new temporary folder ({"extension":"on"|"off"|"missing"} or {"extension":"unknown",
// "detail":...}); fails when the folder cannot be made, the tool cannot start or it does
// not answer within 10 s ("mount didn't answer within 10 seconds").
kest::async::Task<kest::Result<std::string>> extension_probe(Tools tools);
// extension_probe with the standard tools, its line printed on standard output.
kest::async::Task<kest::Result<>> extension();

}  // namespace ksd::drive
