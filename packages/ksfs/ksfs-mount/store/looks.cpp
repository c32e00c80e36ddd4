// Looks kept for the published state: what a read view found of an inode without unsaved
// writes, given again while no change was published since, instead of another view.
#include "store/store.h"

namespace ksfs_mount::store {

std::optional<Store::Look> Store::looked(uint64_t ino) {
  const uint64_t epoch = publish_epoch();
  if (epoch % 2 == 1) return std::nullopt;
  const std::shared_ptr<const Snapshot> current = cell_.load();
  if (publish_epoch() != epoch) return std::nullopt;
  std::optional<Look> out;
  {
    std::lock_guard guard(looks_mutex_);
    if (!looks_on(current) || looks_epoch_ != epoch) return std::nullopt;
    auto it = looks_.find(ino);
    if (it == looks_.end()) return std::nullopt;
    out = it->second;
  }
  // A working copy made since holds the file's bytes now; its look is read anew.
  auto working = disk_->len(work(ino));
  if (!working || *working) return std::nullopt;
  return out;
}

}  // namespace ksfs_mount::store
