// Environment collection: `used` marks an environment's use (refusing one whose
// programs were quarantined since it was sealed), and `collect`, run after an install
// under the install lock, keeps the store within its budget by removing the least
// recently used environments that no prepared or running command needs, environment
// folders without a manifest, unneeded package-cache entries and old unused locks.
// Blocking; the supervisor's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "answer.h"
#include "base/error/error.h"
#include "base/sqlite/connection.h"
#include "processes/logs/log.h"

namespace ksd::processes::packages {

struct CollectLimits {
  uint64_t budget = 8ull << 30;         // bytes of environments kept
  std::chrono::seconds lock_age{604'800};  // unused lock files older than this go
};

// No halt (the manifest's time is now the last use), a Halt "package_quarantined" (its
// line is in the log), or an error of the quarantine check.
kest::Result<std::optional<Halt>> used(const std::filesystem::path& state, std::string_view lock, logs::Log& log);

// Collects the store of `state`, sparing the environments of the operations that the
// journal holds as prepared or running and that of `installed`. A manifest that cannot
// be read, or whose environment is gone, is stale: it is removed and collection goes on.
kest::Result<> collect(const std::filesystem::path& state, kest::sqlite::Connection& journal,
                       std::string_view installed, const CollectLimits& limits = {});

}  // namespace ksd::processes::packages
