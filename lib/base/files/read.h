// Bounded reads of small files (records, configuration, identity), never through a final
// symbolic link. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error/error.h"

namespace kest::files {

// The whole file, opened with O_NOFOLLOW (a final link fails with ELOOP; open errors keep
// their errno). A file that is not regular fails with code kNotRegularFile; one larger than
// `max_bytes` (also when it grows while read) with code kTooLarge ("... too large").
Result<std::string> read_bounded(const std::filesystem::path& path, uint64_t max_bytes);
// The same from an open descriptor, read from its current offset.
Result<std::string> read_bounded(int fd, uint64_t max_bytes);

}  // namespace kest::files
