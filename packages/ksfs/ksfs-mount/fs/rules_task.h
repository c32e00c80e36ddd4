// The rules task of a mount: re-reads the rule files of stale spaces, sets aside synced
// items that arrive beside kept names, and saves the applied rules a second after the
// kept sets changed. Runs on the mount's runtime until cancelled; every engine call
// goes to the blocking pool.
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
