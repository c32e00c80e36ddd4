// The custody check: reads the worker's journals read-only from outside to learn whether
// a stop would lose anything, and their format version. Blocking; never writes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error/error.h"

namespace ksd::daemon_update {

inline constexpr std::string_view kInvalidProcessDirectory = "INVALID_PROCESS_DIRECTORY";
inline constexpr std::string_view kInvalidJournalFile = "INVALID_JOURNAL_FILE";
inline constexpr std::string_view kInvalidCustodySnapshot = "INVALID_CUSTODY_SNAPSHOT";
inline constexpr uint32_t kCurrentJournal = 4;

struct Custody {
  uint32_t journal = kCurrentJournal;
  bool idle = true;
};

// Both journals under root/processes: no operation held, nothing unacknowledged.
kest::Result<Custody> inspect_custody(const std::filesystem::path& root);
// The operations journal only: no operation prepared or running.
kest::Result<bool> custody_idle(const std::filesystem::path& root);

}  // namespace ksd::daemon_update
