// The rules task of a mount: re-reads the rule files of stale spaces (listing a binding
// root from the service when its listing has not come), sets aside synced items that
// arrive beside kept names, and saves the applied rules a second after the kept sets
// changed. Runs on the mount's runtime until cancelled; its turns run on a thread of the
// task's own, since they wait for work that needs the blocking pool, and its saves on
// that pool.
#pragma once

#include <chrono>
#include <memory>

#include "base/async/task.h"
#include "fs/fs.h"

namespace ksfs_mount::fs {

inline constexpr std::chrono::seconds kRulesRetry{10};
inline constexpr std::chrono::seconds kRulesSettle{1};
inline constexpr std::chrono::seconds kRulesSaveDelay{1};

kest::async::Task<void> rules_task(std::shared_ptr<Fs> engine);

}  // namespace ksfs_mount::fs
