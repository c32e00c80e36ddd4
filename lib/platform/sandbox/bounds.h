// The bounds of one run, so that a run that takes all it can hurts only itself: its
// tasks (processes and threads) are counted by a pids cgroup of its own where one
// can be made, else, for a launcher that is not root, by RLIMIT_NPROC in a user
// namespace of the run's own (which counts that run alone); its scratch folder is a
// memory file system of its own with a size limit, so that a full scratch folder
// gives ENOSPC to that run alone.
//
// A run may have 1024 tasks; its scratch folder's size is `KSD_SCRATCH_SIZE` (1 GiB by default).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kest::platform::sandbox {

// Tasks a run may have at once, the launcher and the run's init included.
inline constexpr uint64_t run_task_limit = 1024;
// The size of a run's scratch file system unless the caller gives one.
inline constexpr uint64_t default_scratch_bytes = uint64_t(1) << 30;
inline constexpr uint64_t max_scratch_bytes = uint64_t(1) << 40;

// A size in bytes: decimal digits, optionally followed by one of K, M, G or T
// (binary multiples); at least one byte and at most max_scratch_bytes.
Result<uint64_t> parse_size(std::string_view text);

// A pids cgroup that holds the calling process and all it starts from now on.
class TaskGroup {
 public:
  // Makes the group beneath the caller's own group of a pids hierarchy (cgroup v1,
  // or v2 where pids is enabled for its children), with `limit`, and moves the
  // caller into it; first removes the empty groups there of launchers that are gone
  // (killed before they removed theirs). Fails when no such group can be made here.
  static Result<TaskGroup> make(uint64_t limit);

  TaskGroup() = default;
  TaskGroup(TaskGroup&& other) noexcept;
  TaskGroup& operator=(TaskGroup&& other) noexcept;
  // Moves the caller back to the group it came from and removes the group; call
  // when the run's processes are gone.
  ~TaskGroup();

  const std::string& path() const { return path_; }

 private:
  std::string path_;    // the group's folder; empty when none
  std::string parent_;  // the folder of the group the caller came from
};

// Limits the caller's user (in the caller's user namespace) to `limit` tasks.
Result<void> limit_user_tasks(uint64_t limit);

// Mounts a memory file system of `bytes` over `scratch` (owned by the caller, mode
// 0700) with an empty folder "home" in it; the mount lives in the caller's mount
// namespace only.
Result<void> mount_scratch(const std::string& scratch, uint64_t bytes);

}  // namespace kest::platform::sandbox
