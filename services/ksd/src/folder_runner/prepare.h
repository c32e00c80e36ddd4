// Preparing a drive tree: find the Space's folder on the mounted drive (waiting up to
// 60 s while the drive brings the Space up) and record it in the tree's `drive` file.
// A failed preparation puts the previous record back. Runs on the connection's
// runtime; the few file writes are small.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "base/async/task.h"
#include "base/error/error.h"
#include "drive/shown.h"
#include "folder_runner/runners.h"
#include "kest/compute/v1/working_tree.pb.h"

namespace ksd::folder_runner {

namespace v1 = kest::compute::v1;

inline constexpr std::chrono::seconds kPrepareWait{60};

// The Space's folder, recorded for the tree, or why there is none.
std::variant<std::filesystem::path, drive::Absent> place(const std::filesystem::path& state_folder,
                                                         const std::string& tree_id,
                                                         const std::string& repository_id);

// The tree's drive folder: "INVALID_KSFS_PREPARE", "LOCAL_FOLDER_RECOVERY_REQUIRED",
// "DRIVE_OFF" or "DRIVE_UNAVAILABLE" (with the drive's message beneath).
kest::async::Task<kest::Result<std::filesystem::path>> prepare(Runners& registry, std::filesystem::path state_folder,
                                                               std::string tree_id, v1::KsfsPrepare request);

}  // namespace ksd::folder_runner
