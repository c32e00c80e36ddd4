// Durable folder commands: a command that changes a tree runs once whatever number of
// times it is delivered. Its request (the command with attempt epoch, lease and tree
// blanked) is stored as `<id>.request` before it runs and its result as `<id>.result`
// after, both in the tree's operations folder; a second delivery gets the stored
// result. Reads and listings run every time. Blocking; call from the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "kest/compute/v1/working_tree.pb.h"
#include "shell/stop.h"

namespace ksd::folder_runner {

namespace v1 = kest::compute::v1;

// Writes `bytes` through `<path minus its extension>.partial` (mode 0600), syncs it,
// renames it over `path` and syncs the folder; "INVALID_TREE" without a folder.
kest::Result<void> record(const std::filesystem::path& path, std::string_view bytes);

// Whether the command's action changes the tree (and so is stored).
bool durable(const v1::WorkingTreeCommand& command);

// Runs the command's `execute` or `file_operation` in the tree at `root`, or answers
// a redelivery with its stored result ("OPERATION_CHANGED" when the stored request
// differs, "OPERATION_OUTCOME_UNKNOWN" when it ran without a stored result).
kest::Result<v1::WorkingTreeResult> operate(const std::filesystem::path& root,
                                            const std::filesystem::path& operations,
                                            const v1::WorkingTreeCommand& command, shell::Stop& stop);

// Creates the missing folders of `path`, each mode 0700.
kest::Result<void> make_private_folders(const std::filesystem::path& path);

}  // namespace ksd::folder_runner
