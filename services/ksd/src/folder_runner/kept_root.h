// The tree a command is admitted into: the tree state folder ("filesystem" of the
// daemon's root) keeps `folders/<tree id>/` for each tree and, for node trees, the
// mount point `trees/<tree id>`. Blocking file-system calls; any thread that may block.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"

namespace ksd::folder_runner {

// A kept tree's canonical root with its open root descriptor and its tree lock.
struct KeptRoot {
  std::filesystem::path root;
  kest::files::Fd root_fd;
  kest::files::Fd tree_lock;
};

// The folder of a drive tree on the drive (`folders/<tree id>/drive`), if recorded.
std::optional<std::filesystem::path> on_drive(const std::filesystem::path& state_folder,
                                              std::string_view tree_id);

// None when the tree's folder is missing (the tree is not kept); otherwise its root
// (the drive folder, or `trees/<tree id>`) opened, and `tree.lock` opened (created
// 0600, never truncated). The tree id must be a UUID in one of its four forms.
kest::Result<std::optional<KeptRoot>> kept_root(const std::filesystem::path& state_folder, std::string_view tree_id);

}  // namespace ksd::folder_runner
