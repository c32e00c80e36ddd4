/*
 * Compares recorded rule versions and keeps, for each space, a bounded list of made paths.
 */
#include "fs/spaces.h"

#include "ksfs-format/name/name.h"

namespace ksfs_mount::fs {

bool same_version(const std::optional<RuleVersion>& a, const std::optional<RuleVersion>& b) {
  if (!a || !b) return !a && !b;
  if (a->ino != b->ino || a->size != b->size || a->mtime_ns != b->mtime_ns) return false;
  // Content decides only when both sides know it; a missing one counts as a match.
  return !a->content || !b->content || *a->content == *b->content;
}

bool within(const layout::Path& inner, const layout::Path& outer) {
  if (inner.size() < outer.size()) return false;
  // Compares whole components by key: a/b lies within a, ab does not, and an empty `outer`
  // contains every path.
  for (size_t i = 0; i < outer.size(); ++i)
    if (ksfs_format::name::comparison_key(inner[i]) != ksfs_format::name::comparison_key(outer[i])) return false;
  return true;
}

void Spaces::record_made(const std::string& space, layout::Path path) {
  auto& list = made[space];
  // Once the list holds `kMadeLimit` paths, further ones are not recorded.
  if (list.size() < kMadeLimit) list.push_back(std::move(path));
}

void Spaces::drop_made(const std::string& space, const layout::Path& path) {
  auto found = made.find(space);
  if (found == made.end()) return;
  std::erase_if(found->second, [&](const layout::Path& p) { return within(p, path); });
  if (found->second.empty()) made.erase(found);
}

}  // namespace ksfs_mount::fs
