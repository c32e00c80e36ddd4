// The mount channel: how a drive is mounted and unmounted. Mounting starts the drive file
// system `PROGRAM URL MOUNTPOINT [-o ro]` by absolute path and waits for it; the program
// exits 0 once the mount stands, or prints its failure words and exits non-zero.
// Unmounting runs `fusermount3 -u` (with -z, lazily, for the forced form) and then looks
// at the mount table again. Blocking; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace kest::platform::mount {

// The failure text when the drive file system cannot be started.
inline constexpr std::string_view kNoExtension = "No extension with fsShortName kest";

struct MountRequest {
  std::filesystem::path program;  // the drive file system, an absolute path
  std::string url;                // the drive resource URL
  std::filesystem::path point;    // the mount point, an existing folder
  bool read_only = false;
  // Environment entries set for the program on top of this process's own.
  std::vector<std::pair<std::string, std::string>> env;
  // How long the program may take; then it gets SIGTERM (and SIGKILL 5 s later).
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Runs one mount request. Fails with kNoExtension (errno ENOENT, or the start's errno) when
// the program cannot be started; with ECANCELED and the program's own words (its output,
// trimmed, at most 4 KiB) when it exits non-zero; with ETIMEDOUT when a signal ended it or
// it outlived the timeout.
Result<void> request(const MountRequest& request);

struct JournalRequest {
  std::filesystem::path program;  // the drive file system, an absolute path
  std::string url;                // a request URL whose job is a journal job
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Where the request folder is made; empty takes $XDG_RUNTIME_DIR, or /tmp without it.
  std::filesystem::path temp;
};

// Sends one journal request: a mount request of `url` on a new empty folder
// "ksfs-request-<UUID>" (mode 0700), removed afterwards. A journal job mounts nothing, so
// its normal outcome is ECANCELED and its answer is in the drive's mailbox; a folder that
// cannot be made fails before anything starts.
Result<void> ask(const JournalRequest& request);

// The mount point of the first mount of `source` whose type is `type` ("kest" for
// "fuse.kest"), or nothing.
Result<std::optional<std::filesystem::path>> find(std::string_view source, std::string_view type = "kest");

enum class Unmount { normal, forced };

// Unmounts the drive mounted from `source` at `point` (a trailing slash makes no
// difference) with the mount type `type`: EINVAL when it is not mounted there;
// fusermount3's failure with its words; EBUSY when the mount still stands afterwards. The
// forced form detaches the mount at once and lets its users finish.
Result<void> eject(std::string_view source, const std::filesystem::path& point, Unmount how = Unmount::normal,
                   std::string_view type = "kest");

}  // namespace kest::platform::mount
