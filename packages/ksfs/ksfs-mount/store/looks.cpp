// Looks kept for the published state: what a read view found of an inode without unsaved
// writes, given again while no change was published since, instead of another view.
#include "store/store.h"

namespace ksfs_mount::store {

template <class Part>
std::optional<Part> Store::looked(uint64_t ino, std::optional<Part> Look::*part) {
  const uint64_t epoch = publish_epoch();
  if (epoch % 2 == 1) return std::nullopt;
  const std::shared_ptr<const Snapshot> current = cell_.load();
  if (publish_epoch() != epoch) return std::nullopt;
  std::optional<Part> out;
  uint64_t works = 0;
  {
    std::lock_guard guard(looks_mutex_);
    if (!looks_on(current) || looks_epoch_ != epoch) return std::nullopt;
    auto it = looks_.find(ino);
    if (it == looks_.end()) return std::nullopt;
    out = it->second.*part;
    works = looks_works_;
  }
  // A working copy made since holds the file's bytes now; its look is read anew.
  if (works_made() != works) return std::nullopt;
  return out;
}

template std::optional<std::pair<Attributes, std::optional<uint64_t>>> Store::looked(
    uint64_t, std::optional<std::pair<Attributes, std::optional<uint64_t>>> Look::*);
template std::optional<Store::RemoteLook> Store::looked(uint64_t, std::optional<RemoteLook> Look::*);

}  // namespace ksfs_mount::store
