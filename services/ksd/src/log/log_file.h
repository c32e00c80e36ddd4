// The desktop log file: standard output and error sent into "ksd.log", and the rotation
// thread "ksd-log" that keeps it under 4 MiB with one older copy "ksd.1.log".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/error/error.h"

namespace ksd::log {

inline constexpr uint64_t kRotationLimitBytes = 4'194'304;
inline constexpr uint64_t kCopyPieceBytes = 65'536;
inline constexpr std::chrono::seconds kRotationPeriod{1};

enum class Rotation { rotated, nothing_to_do };

// Sends descriptors 1 and 2 into "ksd.log" in `directory` (created 0700 with its parents)
// and starts the rotation thread. Called once, early in the desktop mode.
kest::Result<> to_file(const std::filesystem::path& directory);

// One rotation pass over the open log `fd`: when it is larger than `limit_bytes` and its
// lock is free, copies it to `copy_path` (through a scratch file) and empties it.
kest::Result<Rotation> rotate(int fd, const std::filesystem::path& copy_path, uint64_t limit_bytes);

}  // namespace ksd::log
