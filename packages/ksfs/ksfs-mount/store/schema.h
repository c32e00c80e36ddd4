// The fixed SQL of the store's two databases: the state.db creation script, its
// migration steps from older releases, and the cache.db script, with their versions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ksfs_mount::store {

// The state.db schema version this build creates and migrates to.
inline constexpr int64_t SCHEMA = 43;
// Written into `opens.from_version`: builds of this schema or newer may open our databases.
inline constexpr int64_t OPENS_FROM = 42;
// The oldest state.db version that has a migration step.
inline constexpr int64_t OLDEST_MIGRATABLE = 18;
// The cache.db schema version.
inline constexpr int64_t CACHE_SCHEMA = 4;

// Creates every state.db table, index and seed row that is missing.
extern const std::string_view STATE_SCRIPT;

// One migration step: the script turning a database of version `from` into `from + 1`.
struct Migration {
  int64_t from;
  std::string_view script;
};
// The 25 steps, at index v - OLDEST_MIGRATABLE for version v.
const std::array<Migration, 25>& migrations();

// The batch that ends a fresh or migrated schema change and commits it.
std::string closing_batch();

// Creates every cache.db table and index that is missing.
extern const std::string_view CACHE_SCRIPT;

}  // namespace ksfs_mount::store
