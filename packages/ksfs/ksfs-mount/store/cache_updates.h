// Writes of the cached published tree: one listed or changed entry into cache.db, and
// the published generations the cache no longer selects.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kest/ksfs/v1/records.pb.h"
#include "store/store.h"

namespace ksfs_mount::store {

// Upserts one entries row; an older sequence never replaces a newer row.
Result<void> cache_entry(Connection& cache, std::string_view repo_id, const kest::ksfs::v1::Entry& entry,
                         uint64_t seq);
// Inodes of this mount's generations published after `lower` and up to the cursor whose
// admission the cache does not show, in first-seen order.
Result<std::vector<uint64_t>> passed_unselected(Store::Locked& locked, std::string_view repo_id,
                                                uint64_t lower);

}  // namespace ksfs_mount::store
