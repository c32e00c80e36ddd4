// Recovery at every opening (`Store::recover`, recovery.cpp), and the list of the
// generations still pending that it checks against their spool files.
#pragma once

#include <vector>

#include "store/database.h"
#include "store/error.h"
#include "store/pending.h"

namespace ksfs_mount::store {

// Every generation not reclaimable, as (inode, generation, length), by inode and generation.
Result<std::vector<Captured>> pending(Connection& state);

}  // namespace ksfs_mount::store
