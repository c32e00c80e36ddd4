// The statements that set refused bytes aside for recovery/, inside the caller's open
// state.db transaction: the rows are written first and the file moves later, once they
// are durable (`Store::finish_move`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "store/error.h"
#include "store/pending.h"

namespace ksfs_mount::store {

// The generation leaves its frozen batch, if any.
Result<void> unfreeze_member(Connection& state, uint64_t ino, uint64_t generation);
// The generation's rows go and a "rejected_write" incident describes its move.
Result<PendingMove> move_in(Connection& state, uint64_t ino, uint64_t generation, std::string_view detail,
                            std::optional<uint64_t> barrier_dir, std::optional<std::string_view> shown,
                            std::optional<std::string_view> path);
// Every refused generation of the inode below `below` is set for recovery/.
Result<std::vector<PendingMove>> recover_kept_in(Connection& state, uint64_t ino, uint64_t below);
// A rejection: earlier refused bytes, then this generation, set for recovery/.
Result<std::vector<PendingMove>> reject_in(Connection& state, uint64_t ino, uint64_t generation,
                                           std::string_view detail, std::optional<uint64_t> barrier_dir,
                                           std::optional<std::string_view> shown,
                                           std::optional<std::string_view> path);

}  // namespace ksfs_mount::store
