// Local work judged against a newer published state: clean working copies a changed
// file supersedes, refused files another client removed or overtook, and whether a
// remote node still has local work.
#pragma once

#include <string_view>

#include "store/database.h"
#include "store/error.h"

namespace ksfs_mount::store {

// Whether an intent, a dirty working copy or an unpublished capture still concerns the node.
Result<bool> pending_through_in(Connection& state, std::string_view repo_id, std::string_view node);

}  // namespace ksfs_mount::store
