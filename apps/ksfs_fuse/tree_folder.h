// What the working-tree file-system tool reads of a node tree before it touches it: the
// tree folder beside its mount point, the repository its bindings.json names, the file
// service description handed over on a descriptor, a budget line and the mount point
// check. Pure checks and bounded reads; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksfs_tree {

namespace fs = std::filesystem;

// A node tree's places: the mount point `<state>/trees/<id>` and the tree folder
// `<state>/folders/<id>`.
struct TreePaths {
  fs::path mount;
  fs::path folder;
};

// The tree folder of an absolute or relative mount point whose parent folder is named
// "trees"; fails with a clear message otherwise.
kest::Result<TreePaths> tree_paths(const fs::path& mount_point);
// The control socket of a serving process: `<tree folder>/control.sock`.
fs::path control_socket(const fs::path& tree_folder);

// Whether a repository name is non-empty ASCII letters, digits and "-".
bool repository_name(std::string_view name);
// The text member "repository" of `<tree folder>/bindings.json` (a JSON object of at
// most 64 KiB), checked with repository_name.
kest::Result<std::string> bound_repository(const fs::path& tree_folder);

// Where the service is and how to sign in: one JSON object {"origin", "token",
// "workspace", and optionally "branch" and "client_key"}, read to the end of an
// inherited descriptor (64 KiB at most).
struct Service {
  std::string origin;
  std::string token;
  std::string workspace;
  std::optional<std::string> branch;
  std::optional<std::string> client_key;
};
kest::Result<Service> read_service(int fd);

// "budget <cache bytes> <backlog bytes> <disk per mille>\n": unsigned decimal numbers of
// at most 64 bits, single spaces, one line feed at the end.
struct Budget {
  uint64_t cache_bytes = 0;
  uint64_t backlog_bytes = 0;
  uint64_t disk_per_mille = 0;
};
kest::Result<Budget> parse_budget(std::string_view line);
// One unsigned decimal 64-bit number, digits only.
std::optional<uint64_t> decimal(std::string_view word);

// Success when the path is an existing, empty folder that nothing is mounted on.
kest::Result<void> empty_folder(const fs::path& mount_point);

}  // namespace ksfs_tree
