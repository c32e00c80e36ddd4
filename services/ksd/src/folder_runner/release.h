// Releasing a working tree: a drive tree is forgotten; a node tree's file-system
// process is stopped and, when it ends cleanly, its mount is removed, its cache parked
// for the next tree of its repository and its folder deleted ("released"); otherwise
// the folder stays and the tool counts what it still holds ("retained"). A release of a
// tree with a control socket shares the node's budgets again among the trees left.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/error/error.h"
#include "folder_runner/runners.h"
#include "kest/compute/v1/working_tree.pb.h"
#include "shell/stop.h"

namespace ksd::folder_runner {

namespace v1 = kest::compute::v1;

inline constexpr uint64_t kCacheBudget = 10737418240ull;
inline constexpr uint64_t kBacklogBudget = 4294967296ull;
inline constexpr uint64_t kDiskBudget = 500;
inline constexpr std::chrono::seconds kStopLimit{330};
inline constexpr std::chrono::seconds kTellLimit{5};

struct Released {
  bool released = false;
  std::optional<v1::KsfsUnsent> unsent;
};

// "budget <cache> <backlog> <disk>\n" for `trees` trees (1 when none).
std::string budget_line(size_t trees);

// Sends `message` on the Unix socket and reads one line back (at most 8 KiB), within
// `limit`. Blocking.
kest::Result<std::string> tell(const std::filesystem::path& socket, std::string_view message,
                               std::chrono::milliseconds limit = kTellLimit);

// Tells every control socket its share of the budgets; failures are logged.
void share(Runners& registry);

// Keeps the cache of a released node tree as `folders/.cache-<repository>` with its
// rows emptied; "no repository" when `bindings.json` names none that is usable.
kest::Result<void> park(const std::filesystem::path& state_folder, const std::filesystem::path& tree_folder);

// The tool's four counts of what a retained tree still holds, or none.
std::optional<v1::KsfsUnsent> unsent(const Runners& registry, const std::filesystem::path& tree_folder);

// The release body, blocking: released or retained, or an error.
kest::Result<Released> release(Runners& registry, const std::filesystem::path& state_folder,
                               const std::string& tree_id);

// The release command: marks the stop handle blocking, runs the body on the blocking
// pool and builds the command's result.
kest::async::Task<kest::Result<v1::WorkingTreeResult>> released(std::filesystem::path state_folder,
                                                                std::string tree_id,
                                                                v1::WorkingTreeCommand command,
                                                                std::shared_ptr<shell::Stop> stop);

}  // namespace ksd::folder_runner
