// The drive's run-time volumes: one `Volume` per volume of the drive record, with the
// state word and message the user sees, the probe of a silent mount, the unexpected
// stops, and either its live mount (`Live`: the follow subscription, when it went live,
// its change back-off) or the instant of its next mount attempt. Owned by the Drive and
// changed only on the task that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "drive/basics.h"
#include "drive/follow.h"
#include "drive/mount_table.h"
#include "drive/reported.h"

namespace ksd::drive {

// The live mount of a volume. Dropping it drops `follow`, which ends the subscription.
struct Live {
  Follow follow;
  std::optional<std::string> hold_note;  // why a wanted change of the volume waits
  std::chrono::system_clock::time_point since;  // wall-clock time it went live
  Instant mounted;                              // the instant it went live
  Backoff change_backoff{std::nullopt, std::chrono::seconds(30), std::chrono::seconds(900), std::chrono::nanoseconds(0)};
  std::optional<Instant> absent_since;  // since when its resource is missing from the mount table
};

// Where a resource is mounted (Tools::mounted_at).
using MountedAt = std::function<kest::Result<std::optional<std::string>>(std::string_view resource)>;

struct Volume {
  std::string id;                  // as in the record entry
  std::filesystem::path point;     // the volume's mount point
  std::string_view state = "starting";  // a static state word
  std::string message;             // empty when there is none
  std::optional<Reported> reported;  // the last status before the live mount ended
  std::vector<Instant> stops;      // recent unexpected stops
  // The probe of a silent mount: it carries when the last probe started and, as its
  // `dead_since`, since when a probe has found the mount's listing dead.
  Probe probe;
  // Live, or the retry instant of the next mount (none: at the next pass).
  std::variant<std::optional<Instant>, Live> mount;
  bool update = false;      // the last mount failed on a program version mismatch
  uint64_t generation = 0;  // how many times the volume has gone live

  // A fresh volume: "starting", no message, mounted at the next pass.
  Volume(std::string id, std::filesystem::path point) : id(std::move(id)), point(std::move(point)) {}
  Volume(Volume&&) noexcept = default;
  Volume& operator=(Volume&&) noexcept = default;

  // Stores the state word and message; logs "Kest drive <point> <state>: <message>" when
  // either changed.
  void set(std::string_view state, std::string message);
  // Stores them without a log line: for the sign-out, whose standard error stays empty.
  void set_quietly(std::string_view state, std::string message);
  // Ends the live mount, if any, keeping its latest followed status as `reported`; then
  // waits for `retry` (none: mount at the next pass).
  void unmounted(std::optional<Instant> retry);
  // Whether the volume holds no work: live, its status fresh with nothing pending or
  // refused and not failing; not live, its resource mounted nowhere. A mount-table
  // error is not idle.
  bool idle(const MountedAt& mounted_at, std::string_view id) const;

  Live* live() { return std::get_if<Live>(&mount); }
  const Live* live() const { return std::get_if<Live>(&mount); }
  // The retry instant of a volume that is not live.
  std::optional<Instant> retry() const;
};

}  // namespace ksd::drive
