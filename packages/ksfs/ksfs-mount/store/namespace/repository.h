// The unit a mount binds: a branch of a repository in a workspace. It keys watch
// cursors, repository feeds, delete bursts and holds.
#pragma once

#include <compare>
#include <string>

namespace ksfs_mount::store {

struct Repository {
  std::string workspace_id;
  std::string repo_id;
  std::string branch_id;
  friend bool operator==(const Repository&, const Repository&) = default;
  friend auto operator<=>(const Repository&, const Repository&) = default;
};

}  // namespace ksfs_mount::store
