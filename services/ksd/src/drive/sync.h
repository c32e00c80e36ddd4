// The drive's shared volume flush: each flush of a mounted volume runs on a thread
// "ksd-drive-sync", at most four at once; every waiter for the same volume and mount
// shares one flush. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace ksd::drive {

enum class Flush { flushed, not_flushed, busy };

inline constexpr size_t kFlushThreads = 4;

// Starts (or joins) the flush of the volume; the future ends with its outcome.
std::shared_future<Flush> sync(const std::string& volume_id, const std::filesystem::path& mount_point,
                               std::function<bool(const std::filesystem::path&)> sync_volume,
                               uint64_t mount_identity);

}  // namespace ksd::drive
