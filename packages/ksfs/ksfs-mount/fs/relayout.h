// The relayout loop of a mounted drive: resolves the chosen bindings again when the
// repository watch records a refusal or the engine reports an access change (at most
// once an interval for the latter, and every interval after a failed resolution), and
// serves and records a new plan when the answer differs from the served one. Runs as
// one task on the mount's runtime until cancelled; engine and store calls go to the
// blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/async/notify.h"
#include "base/async/task.h"
#include "fs/fs.h"
#include "kest/ksfs/v1/management.pb.h"
#include "layout/rule.h"
#include "remote/status.h"

namespace ksfs_mount::fs {

struct Relayout {
  // One resolution of the mount's chosen bindings (`resolve_bindings` with the remote).
  using Resolver = std::function<kest::async::Task<remote::Outcome<kest::ksfs::v1::ResolvedLayout>>()>;

  std::shared_ptr<Fs> engine;
  Resolver resolve;
  // The machine rules read when the drive was opened, for every new plan.
  std::vector<layout::Rule> machine;
  // Signalled when the repository watch records a refusal of the service.
  std::shared_ptr<kest::async::Notify> refused;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
};

// Whether the served plan shows exactly this resolved layout.
bool serves(const Mounted& mounted, const kest::ksfs::v1::ResolvedLayout& layout);

// The loop; ends only when cancelled.
kest::async::Task<void> relayout_loop(Relayout relayout);

}  // namespace ksfs_mount::fs
