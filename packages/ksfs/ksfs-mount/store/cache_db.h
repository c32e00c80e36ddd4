// Opening of the disposable cache.db beside the chunk files: a damaged, foreign or
// outdated database is deleted with every chunk file and built anew, never migrated.
// Runs on the opening thread.
#pragma once

#include <filesystem>

#include "store/database.h"
#include "store/error.h"

namespace ksfs_mount::store {

// Opens (or rebuilds) cache.db in `cache_dir`; after an unclean run (`unclean`) a
// database that fails its quick check is rebuilt too.
Result<Connection> open_cache(const std::filesystem::path& cache_dir, bool unclean);

// Deletes the chunk files (and stray entries) under `chunks/` that have no row.
Result<void> forget_unlisted_chunks(Connection& cache, const std::filesystem::path& cache_dir);

}  // namespace ksfs_mount::store
