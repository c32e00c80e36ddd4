// The transaction steps of namespace intents that the view, the settling code and the
// delete guard share, each inside the caller's open state.db transaction, and the
// reads of the unsettled intents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/namespace/intent.h"
#include "store/reads.h"
#include "store/snapshot.h"

namespace ksfs_mount::store::view {

// The create of a new inode: its items row (from the directory's), the next sequence,
// its overlay row and the create intent, stamped `now_ns`.
Result<void> made(Connection& state, uint64_t ino, uint64_t dir, std::string_view name, std::string_view fold,
                  const Kind& kind, uint32_t mode, int64_t now_ns);
// Upserts one overlay row; no inode writes a tombstone.
Result<void> overlay(Connection& state, uint64_t dir, std::string_view fold, std::string_view name,
                     std::optional<uint64_t> ino, uint64_t seq);
Result<void> unlinked(Connection& state, uint64_t ino, uint64_t seq);
// The intents of one of the snapshot's two collections, accepted ones left out; an
// unknown op fails the whole read as a database error.
Result<std::vector<Intent>> intents_in(const Snapshot& snapshot,
                                       const pmap::Map<uint64_t, IntentRow>& collection);
// Success, or `Unportable` when the target would not resolve inside the repository.
Result<void> portable_symlink(Reads& reads, uint64_t dir, std::string_view target);

}  // namespace ksfs_mount::store::view
