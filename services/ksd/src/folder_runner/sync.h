// Tree sync: whether a tree's changes have reached the service. A drive tree flushes
// its Space's volume and watches the drive's reports until two fresh clean ones; a
// node tree asks `ksfs-fuse sync --wait`. Answers: "published", "pending", "failed",
// "quota_held", "refused". Asynchronous, on the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/error/error.h"
#include "folder_runner/runners.h"
#include "shell/stop.h"

namespace ksd::folder_runner {

inline constexpr std::chrono::seconds kCommandSyncExtra{10};

// The sync of one tree within `timeout_seconds`; `extra` bounds a node tree's wait
// beyond it (the tool is killed and the answer is "pending").
kest::async::Task<kest::Result<std::string>> sync(Runners& registry, std::optional<std::chrono::seconds> extra,
                                                  std::filesystem::path state_folder, std::string tree_id,
                                                  uint32_t timeout_seconds);

// The KsfsSync action: marks the stop handle blocking, then syncs without an extra limit.
kest::async::Task<kest::Result<std::string>> execute_sync(std::filesystem::path state_folder, std::string tree_id,
                                                          uint32_t timeout_seconds, std::shared_ptr<shell::Stop> stop);

// The hook a command's relay calls with a time limit in seconds, from a thread outside
// the runtime; none without a runtime or a parent of `processes`. Never fails:
// errors are logged and answered "failed".
using CommandSync = std::function<std::string(uint64_t)>;
std::optional<CommandSync> command_sync(const std::filesystem::path& processes, std::string tree_id);

// The answer a tool exit gives.
std::string sync_word(const kest::process::ExitStatus& status);

}  // namespace ksd::folder_runner
