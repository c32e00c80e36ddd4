// Moving a desktop folder aside safely: what work the folder still holds (commands in
// its journals, working trees, drive uploads), the same asked under the folder's three
// locks, and the move itself, which happens only when nothing is pending. Blocking
// (file locks retried every 20 ms, journal reads); run on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace ksd::desktop {

// The folder's lock files in the order they are taken.
inline constexpr const char* kFolderLocks[] = {"updates/update.lock", "node/daemon.lock", "drive/owner.lock"};

// What moving the folder would drop: "commands", "working trees", "drive uploads".
kest::Result<std::vector<std::string>> pending(const std::filesystem::path& folder);
// `pending` under the folder's three locks, each waited for at most until now + `wait`.
kest::Result<std::vector<std::string>> unfinished(const std::filesystem::path& folder,
                                                  std::chrono::milliseconds wait);
// Renames the folder to `aside` (beside it) under its locks when nothing is pending;
// otherwise returns what is pending and moves nothing.
kest::Result<std::vector<std::string>> retire(const std::filesystem::path& folder, const std::filesystem::path& aside,
                                              std::chrono::milliseconds wait);

}  // namespace ksd::desktop
