// The drive manager's tools and its retry delay: the programs every mount, unmount and
// host-tool run goes through with their limits and the replaceable mount-table lookups,
// and the back-off whose bounds each user sets. Plain values, copied freely; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::drive {

using Instant = std::chrono::steady_clock::time_point;

// The programs the drive manager runs and their limits. On this system a volume is
// mounted by starting the drive file system (`KestFileSystem URL MOUNTPOINT`), unmounted
// with `fusermount3 -u` and forced off with `fusermount3 -u -z`.
struct Tools {
  std::filesystem::path host;     // KestHost, always run with "--filesystem" first
  std::filesystem::path mount;    // KestFileSystem
  std::filesystem::path umount;   // fusermount3
  std::chrono::nanoseconds deadline = std::chrono::seconds(120);  // one tool run
  std::chrono::nanoseconds answer = std::chrono::seconds(10);     // a new mount must answer
  // The mount-table lookups (mount_table.h), replaceable; safe to call from any thread.
  std::function<kest::Result<std::optional<std::string>>(std::string_view resource)> mounted_at;
  std::function<kest::Result<std::optional<std::string>>(const std::filesystem::path& path)> mounted_on;

  // The tools for `host`: KestFileSystem beside the running executable, fusermount3
  // from PATH (or /usr/bin).
  static Tools standard(std::filesystem::path host);
};

// One retry delay: after a failure no retry before `until`; the delay doubles within
// min..max.
struct Backoff {
  std::optional<Instant> until;
  std::chrono::nanoseconds min = std::chrono::seconds(30);
  std::chrono::nanoseconds max = std::chrono::seconds(900);
  std::chrono::nanoseconds delay{0};

  // Doubles the delay, clamped to min..max, and waits that long from `now`; returns
  // the new `until`.
  Instant failed(Instant now);
  void reset();
  // Whether a retry may go ahead at `now`.
  bool ready(Instant now) const;
};

}  // namespace ksd::drive
