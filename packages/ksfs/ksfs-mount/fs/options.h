// The settings of one drive engine, fixed when it is built; the share-dependent
// limits and the delete guard are changed later on the engine's own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "store/delete_guard/guarding.h"

namespace ksfs_mount::fs {

struct Options {
  // How long the engine waits for the file service (watch, listings, list-ahead).
  std::chrono::nanoseconds wait_deadline = std::chrono::seconds(35);
  // How long opening a remote file for reading keeps retrying.
  std::chrono::nanoseconds open_deadline = std::chrono::seconds(5);
  // A written file left idle this long is captured.
  std::chrono::nanoseconds capture_idle_time = std::chrono::seconds(2);
  // The mass-delete guard's settings; absent means the guard is off.
  std::optional<store::DeleteGuardSettings> delete_guard;
  uint64_t cache_bytes = 10737418240ull;   // chunk cache budget
  uint64_t backlog_bytes = 4294967296ull;  // write backlog ceiling before writers are paced
  uint64_t disk_share = 500;               // per mille of free disk plus bytes held
  bool durable_sync = false;
  bool sizes_through_reader = false;
  bool hand_over_on_rename = true;
  bool plain_read_only_roots = false;
};

// The guard settings the system uses whenever the guard is on.
store::DeleteGuardSettings guard_settings();

// `value` times `share`, truncated toward zero.
uint64_t scaled(uint64_t value, double share);
// 500 per mille times `share`, truncated, and at least 1.
uint64_t scaled_disk_share(double share);
// Whether `share` is a usable share: in (0, 1], not NaN.
bool valid_share(double share);

// The options of a mount: the defaults scaled by the drive's `share`, the guard
// when `guard`, and the extension's `plain_read_only_roots`.
Options options(double share, bool guard, bool plain_read_only_roots);

}  // namespace ksfs_mount::fs
