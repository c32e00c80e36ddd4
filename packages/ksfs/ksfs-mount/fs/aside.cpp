// Setting kept items aside: a synced item that arrives (or is found) beside a kept item
// of the same name moves to a free conflict name; the kept item keeps the name.
#include <set>

#include "fs/fs.h"
#include "fs/labelled.h"
#include "ksfs-format/name/name.h"
#include "store/namespace/intent.h"

namespace ksfs_mount::fs {

Answer<std::string> Fs::free_name(uint64_t parent, const layout::Path& path, const layout::LocalRules& rules,
                                  const std::string& space, local::Local& kept) {
  // What the kept-file store holds beside the item; a failure to list counts as nothing.
  std::set<std::string> on_disk;
  const layout::Path folder(path.begin(), path.end() - 1);
  if (auto host = kept.at(space, folder))
    if (auto listing = kept.readdir(*host))
      for (const auto& [name, attr] : *listing) on_disk.insert(name);
  layout::Path candidate_path = path;
  for (uint64_t n = 1;; ++n) {
    const std::string candidate = labelled(path.back(), kConflictLabel, n);
    candidate_path.back() = candidate;
    if (rules.keeps(candidate_path) || on_disk.contains(candidate)) continue;
    auto found = store_->find(parent, candidate);
    if (!found) return refuse(Errno::from(found.error()));
    if (!found->shown()) return candidate;
  }
}

Answer<> Fs::aside_arrival(uint64_t parent, std::string_view name, local::Local& kept) {
  auto mounted = this->mounted();
  if (!mounted) return {};
  auto binding = binding_of(*mounted, parent);
  if (!binding) return refuse(binding.error());
  if (!*binding) return {};
  const auto& bound = mounted->plan.bounds()[**binding];
  if (!bound.rules.may_keep(name) || !bound.writable()) return {};
  auto path = rel_of(*mounted, **binding, parent);
  if (!path) return refuse(path.error());
  path->push_back(ksfs_format::name::normalize(name));
  auto entry = store_->lookup(parent, name);
  if (!entry) return refuse(Errno::from(entry.error()));
  if (!*entry) return {};
  path->back() = (*entry)->name;  // the synced item's own name
  if (!bound.rules.keeps(*path)) return {};
  auto free = free_name(parent, *path, bound.rules, bound.local_dir, kept);
  if (!free) return refuse(free.error());
  auto moved = store_->rename(parent, (*entry)->name, parent, *free, store::kNoReplace);
  if (!moved) return refuse(Errno::from(moved.error()));
  // The host forgets the former name and learns the new one.
  store_->invalidate({store::Invalidation::entry(parent, (*entry)->name), store::Invalidation::entry(parent, *free)});
  // Published like a user's move: with durable sync, the service acknowledges it first.
  return acknowledge(false);
}

Answer<> Fs::aside_kept(const Mounted& mounted, size_t binding, local::Local& kept) {
  for (const auto& path : mounted.plan.bounds()[binding].rules.kept()) {
    const std::span<const std::string> folder(path.data(), path.size() - 1);
    auto at = view_at(mounted, binding, folder);
    if (!at) return refuse(at.error());
    if (!*at) continue;
    if (auto set = aside_arrival(**at, path.back(), kept); !set) return refuse(set.error());
  }
  return {};
}

}  // namespace ksfs_mount::fs
