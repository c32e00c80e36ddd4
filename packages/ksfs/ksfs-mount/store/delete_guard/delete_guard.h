// The mass-delete guard's steps on state.db: finding a repository's open hold, counting
// a delete on it, opening a hold for a burst, rebuilding bursts after a start, and the
// emptiness test of a folder. The store's methods (`Store::seen`, `defer_delete`, ...)
// call them under the store lock and the guard's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "store/delete_guard/guarding.h"
#include "store/reads.h"

namespace ksfs_mount::store::delete_guard {

// A hold in state held for the repository and branch (the workspace is not compared).
Result<std::optional<int64_t>> open_hold(Connection& state, const Repository& repository);
// A file delete kept back by the hold: its files and bytes grow.
Result<void> count(Connection& state, int64_t hold, bool files, uint64_t bytes);
// Opens a hold for the burst inside the caller's transaction and empties the burst.
Result<int64_t> start(Connection& state, const Repository& repository, Burst& burst, int64_t now_ns);
// Rebuilds the bursts from the settling deletes made within the window.
Result<void> recount(Connection& state, std::map<Repository, Burst>& bursts,
                     const DeleteGuardSettings& settings, int64_t now_ns);
// Whether the folder still shows an entry other than the deleted one; keeps a witness.
Result<bool> shows_another(Reads& locked, Connection& state, std::optional<std::string>& witness,
                           uint64_t folder, uint64_t deleted);

}  // namespace ksfs_mount::store::delete_guard
