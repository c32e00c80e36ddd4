// The serving process of one node tree and the two questions asked of a tree from
// outside: its sync (through the serving process's control socket) and what it still
// owes the service (from the serving process, or from the store when none serves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ksfs_tree {

// Exit statuses of bad input, each after one line on standard error; the tree folder is
// left as it was.
inline constexpr int kUsage = 64;
inline constexpr int kBadInput = 65;
inline constexpr int kBadMountPoint = 66;
inline constexpr int kEngineFailed = 69;

// Serves the tree at `mount_point` with the service described on descriptor `service_fd`
// until SIGTERM (or an unmount); the exit status: 0 nothing left unsent, 5 files the
// service did not take are kept, 3 work still pending, 1 the engine failed.
int serve(const std::filesystem::path& mount_point, int service_fd);

// The sync of a served tree, as its exit status: 0 published, 1 failed, 2 no serving
// process could be asked, 3 pending, 4 quota held, 5 refused.
int sync(const std::filesystem::path& mount_point, uint64_t timeout_seconds);

// Prints "<changes> <bytes> <recovery files> <recovery bytes>" and answers 0, or a line
// on standard error and 1.
int unsent(const std::filesystem::path& state_dir, const std::filesystem::path& cache_dir);

}  // namespace ksfs_tree
