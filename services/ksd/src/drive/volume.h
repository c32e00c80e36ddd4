// The drive's volume flush: a Space's volume is a FUSE mount of the drive's type (its
// short name, "kest" by default), and an fsync of its root folder asks the drive file
// system to synchronise the volume (the kernel never passes syncfs on to a FUSE server).
// Blocking; any thread.
#pragma once

#include <chrono>
#include <filesystem>

namespace ksd::drive {

// Flushes the drive volume holding `path`; false when the path is not on a drive
// mount or the flush failed.
bool sync_volume(const std::filesystem::path& path);

// Seconds since the UNIX epoch, with fractions; 0 before the epoch.
double unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace ksd::drive
