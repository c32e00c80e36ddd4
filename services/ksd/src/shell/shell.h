// The shell runner of working-tree commands: the request check, the confined
// run through `ksd jail-command --root TREE` (root at descriptor 199, lease at
// 198), and that mode's body. Blocking; call these on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error/error.h"
#include "kest/compute/v1/working_tree.pb.h"
#include "shell/root.h"
#include "shell/stop.h"

namespace ksd::shell {

using kest::compute::v1::ExecuteWorkingTree;
using kest::compute::v1::WorkingTreeExecutionResult;

inline constexpr int root_descriptor = 199;
inline constexpr int lease_descriptor = 198;
inline constexpr uint32_t max_request_bytes = 73'728;
inline constexpr size_t max_result_bytes = 132'096;
inline constexpr size_t max_stream_bytes = 65'536;
inline constexpr size_t max_argv_entries = 256;
inline constexpr size_t max_argv_bytes = 65'536;
inline constexpr int32_t max_timeout_ms = 120'000;

// Checks a request before it runs; "INVALID_COMMAND" for anything out of bounds.
kest::Result<void> validate(const ExecuteWorkingTree& request);

// Runs `request` in a confined child of this executable and returns its result.
// "JAIL_UNAVAILABLE" when the child cannot start or fails. The caller keeps and
// closes `root_fd` and `lease_fd`.
kest::Result<WorkingTreeExecutionResult> execute(const std::filesystem::path& root, int root_fd,
                                                 const ExecuteWorkingTree& request, int lease_fd, Stop& stop);

// Runs the argument vector in the jail inside the pinned root, keeping up to
// 65,536 bytes of each output stream; ends it after `timeout`, or when `stopped`
// becomes readable (its writer closed), as "cancelled".
WorkingTreeExecutionResult run_pinned(const root::Root& root, const std::filesystem::path& cwd,
                                      const ExecuteWorkingTree& request, std::chrono::milliseconds timeout,
                                      int stopped);

// The body of the `jail-command --root TREE` mode: reads the length-prefixed
// request on standard input and writes the encoded result on standard output.
kest::Result<void> jail_command(const std::filesystem::path& tree);

}  // namespace ksd::shell
