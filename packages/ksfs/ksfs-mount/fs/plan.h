// The mount layout the engine serves: its bindings (repository branches mounted at
// paths) and the plan folders that hold them, with synthetic inode numbers for those
// folders. A plain form until the layout planner with its folder rules lands; it
// classifies nothing as kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/errno.h"
#include "store/binding.h"
#include "store/store.h"

namespace ksfs_mount::fs {

// A layout folder's inode: 1 for the root (no components), else the first eight bytes
// of the SHA-256 of the components joined by "/", with the top three bits set to 001.
uint64_t synthetic_ino(std::span<const std::string> components);

struct PlanBinding {
  std::vector<std::string> path;  // mount path components; empty at the mount root
  store::Binding store_binding;   // workspace, repository, branch and root node
  bool resolved = true;           // the service answered a repository
  bool read_write = true;         // effective access
  std::string local_dir;          // the binding's folder name in the kept-file store
  // Names kept on this computer wherever they stand below the binding root: the plain
  // form of the binding's local rules until those land.
  std::vector<std::string> local_only;
};

struct PlanEntry {
  std::string name;   // the plan's form of the name
  bool folder = false;
  size_t index = 0;   // a folder index or a binding index
};

class Plan {
 public:
  // The plan of these bindings: folders for every path above a binding; none when a
  // binding is mounted at the root, which must then be the only one. `Invalid` for
  // bindings whose paths collide.
  static kest::expected<Plan, Errno> of(std::vector<PlanBinding> bindings);

  const std::vector<PlanBinding>& bindings() const { return bindings_; }
  // Whether the mount root is a plan folder (folder 0).
  bool root_is_folder() const { return !folders_.empty(); }
  size_t folder_count() const { return folders_.size(); }
  const std::vector<PlanEntry>& entries(size_t folder) const { return folders_[folder]; }
  // The entry of `folder` whose name has the comparison key of `name`.
  std::optional<PlanEntry> entry(size_t folder, std::string_view name) const;
  // Whether the binding's local rules keep the path (components below its root) on
  // this computer: some component has the comparison key of a local-only name.
  bool classify(size_t binding, std::span<const std::string> components, bool is_folder) const;
  // Binds every resolved binding to its root inode in the store, in plan order.
  store::Result<std::vector<std::optional<uint64_t>>> bind_roots(store::Store& store) const;

 private:
  std::vector<PlanBinding> bindings_;
  std::vector<std::vector<PlanEntry>> folders_;
};

}  // namespace ksfs_mount::fs
