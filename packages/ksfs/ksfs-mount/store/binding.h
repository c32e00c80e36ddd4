// One items row seen as a whole: which repository branch and remote node a store inode
// is, the admission the mount last showed and its kind.
#pragma once

#include <cstdint>
#include <string>

namespace ksfs_mount::store {

struct Binding {
  std::string workspace_id;
  std::string repo_id;
  std::string branch_id;
  std::string node_id;  // empty while unpublished or after the removal settled
  std::string admission_id;
  int64_t kind = 1;  // 1 file, 2 directory, 3 symbolic link

  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace ksfs_mount::store
