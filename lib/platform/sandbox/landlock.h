// Enforcement of a sandbox Policy on the calling process: a private mount
// namespace for hidden and private folders and, where writes are confined,
// read-only mounts outside the write grants (for modes, owners, times and
// extended attributes, which Landlock leaves alone), every capability dropped,
// no_new_privs, a system call filter, then a Landlock ruleset. The launcher's
// run (run.h) calls these in the processes of the run.
#pragma once

#include <functional>

#include "base/error/error.h"
#include "platform/sandbox/policy.h"

namespace kest::platform::sandbox {

// Returns the kernel's Landlock ABI version, or 0 when Landlock is unavailable.
using AbiProbe = std::function<int()>;
int kernel_abi();

// Checks that the kernel can enforce every class `policy` confines; returns the
// Landlock ABI to confine with.
Result<int> check_kernel(const Policy& policy, const AbiProbe& probe = kernel_abi);

// Makes the caller a user namespace that maps only its own user and group, for a
// caller without the rights to make the other namespaces.
Result<void> own_user_namespace();

// The mounts of the run, in a private mount namespace of the caller's (with a
// user namespace of its own when the caller has no mount rights): a /proc of the
// caller's PID namespace when `fresh_proc`, the private folders, the hidden
// folders, and where writes are confined, read-only mounts outside the write
// grants. Nothing is made when the policy needs none of it.
Result<void> build_mounts(const Policy& policy, bool fresh_proc);

// Confines the calling process (and everything it starts) to `policy` with the
// Landlock `abi`: every capability dropped, a fresh session keyring,
// no_new_privs, the system call filter, then the Landlock ruleset. A literal
// grant of a folder fails, since a rule on a folder reaches beneath it.
Result<void> confine(const Policy& policy, int abi);

// All of the above on the calling process, without PID or network namespace.
// Fails, leaving the caller to exit without running anything, when any part
// cannot be enforced: no Landlock, an ABI too old for a confined class, a mount
// refused.
Result<void> enforce(const Policy& policy, const AbiProbe& probe = kernel_abi);

}  // namespace kest::platform::sandbox
