// Settling, rejecting and forgetting namespace intents: the transaction steps the
// write-back's answers, the cached-tree updates and the pending-work settlement share,
// each inside the caller's open state.db transaction, and the free helpers that find
// what a settlement touched and what the kernel must forget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/error.h"
#include "store/invalidation/invalidation.h"
#include "store/namespace/listing.h"
#include "store/reads.h"
#include "store/store.h"

namespace ksfs_mount::store::view {

// The accepting or undoing writes of one answered intent.
Result<void> settle_intent_in(Connection& state, uint64_t seq, uint64_t ino,
                              std::optional<std::string_view> node, bool conflicted, uint64_t accepted_seq);
// Removes the intent and its overlay rows, rebuilding the rows earlier intents claim.
Result<void> forget(Connection& state, uint64_t seq);
// Undoes the unlinking the intent did.
Result<void> relink(Connection& state, uint64_t seq);
// Raises the read-your-writes mark of the inode's repository; it never goes down.
Result<void> acked(Connection& state, uint64_t ino, uint64_t accepted_seq);
// Every member leaves the frozen batch and the batch row goes.
Result<void> unfreeze_in(Connection& state, int64_t batch);
// The names and inodes that settling the repository's intents through `seq` touches.
Result<void> settling(Store::Locked& locked, std::string_view repo_id, uint64_t seq, Touched& touched);
// The invalidations between two views of one `Touched`.
std::vector<Invalidation> changed_view(const Touched& touched, const View& before, const View& after);

}  // namespace ksfs_mount::store::view
