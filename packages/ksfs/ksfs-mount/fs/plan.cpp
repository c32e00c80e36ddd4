#include "fs/plan.h"

#include "base/crypto/sha256.h"
#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {

uint64_t synthetic_ino(std::span<const std::string> components) {
  if (components.empty()) return 1;
  std::string joined;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) joined += '/';
    joined += components[i];
  }
  auto digest = kest::crypto::sha256(std::string_view(joined));
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | digest[i];
  return (x & ((uint64_t{1} << 61) - 1)) | (uint64_t{1} << 61);
}

kest::expected<Plan, Errno> Plan::of(std::vector<PlanBinding> bindings) {
  Plan plan;
  plan.bindings_ = std::move(bindings);
  bool at_root = false;
  for (const auto& b : plan.bindings_) at_root |= b.path.empty();
  if (at_root) {
    if (plan.bindings_.size() != 1) return kest::unexpected(Errno(Errno::Invalid));
    return plan;
  }
  plan.folders_.emplace_back();
  for (size_t bi = 0; bi < plan.bindings_.size(); ++bi) {
    const auto& path = plan.bindings_[bi].path;
    size_t folder = 0;
    for (size_t ci = 0; ci < path.size(); ++ci) {
      const bool last = ci + 1 == path.size();
      auto found = plan.entry(folder, path[ci]);
      if (found) {
        if (last || !found->folder) return kest::unexpected(Errno(Errno::Invalid));
        folder = found->index;
        continue;
      }
      if (last) {
        plan.folders_[folder].push_back({path[ci], false, bi});
      } else {
        plan.folders_.emplace_back();
        const size_t child = plan.folders_.size() - 1;
        plan.folders_[folder].push_back({path[ci], true, child});
        folder = child;
      }
    }
  }
  return plan;
}

std::optional<PlanEntry> Plan::entry(size_t folder, std::string_view name) const {
  const std::string key = ksfs_format::name::comparison_key(name);
  for (const auto& e : folders_[folder])
    if (ksfs_format::name::comparison_key(e.name) == key) return e;
  return std::nullopt;
}

store::Result<std::vector<std::optional<uint64_t>>> Plan::bind_roots(store::Store& store) const {
  std::vector<std::optional<uint64_t>> roots;
  for (const auto& b : bindings_) {
    if (!b.resolved || b.store_binding.node_id.empty()) {
      roots.push_back(std::nullopt);
      continue;
    }
    roots.push_back(STORE_TRY(store.bind_root(b.store_binding)));
  }
  return roots;
}

bool Plan::classify(size_t binding, std::span<const std::string> components, bool /*is_folder*/) const {
  if (binding >= bindings_.size()) return false;
  for (const auto& kept : bindings_[binding].local_only) {
    const auto key = ksfs_format::name::comparison_key(kept);
    for (const auto& component : components)
      if (ksfs_format::name::comparison_key(component) == key) return true;
  }
  return false;
}

}  // namespace ksfs_mount::fs
