/*
 * Builds a mount's settings from the defaults in `Options`, shrinking the three size limits by the
 * drive's share; `options` does not check the share, for which `valid_share` is the test.
 */
#include "fs/options.h"

#include <cmath>

namespace ksfs_mount::fs {

store::DeleteGuardSettings guard_settings() {
  store::DeleteGuardSettings settings;
  settings.hold_files = 500;
  settings.min_files = 50;
  settings.min_per_mille = 200;
  settings.emptied_files = 10;
  settings.settle = std::chrono::seconds(3);
  settings.window = std::chrono::seconds(60);
  return settings;
}

uint64_t scaled(uint64_t value, double share) {
  double product = static_cast<double>(value) * share;
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(product > 0)) return 0;
  // The literal rounds to 2^64 as a double, and casting a product that large to `uint64_t` would
  // be undefined.
  if (product >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

uint64_t scaled_disk_share(double share) {
  uint64_t value = scaled(Options{}.disk_share, share);
  // A share of 0.001 gives 0.5, truncated to 0 and raised to 1.
  return value < 1 ? 1 : value;
}

bool valid_share(double share) { return share > 0 && share <= 1; }

Options options(double share, bool guard, bool plain_read_only_roots) {
  Options defaults;
  Options o = defaults;
  o.cache_bytes = scaled(defaults.cache_bytes, share);
  o.backlog_bytes = scaled(defaults.backlog_bytes, share);
  o.disk_share = scaled_disk_share(share);
  if (guard) o.delete_guard = guard_settings();
  o.durable_sync = false;
  o.sizes_through_reader = true;
  o.hand_over_on_rename = false;
  o.plain_read_only_roots = plain_read_only_roots;
  return o;
}

}  // namespace ksfs_mount::fs
