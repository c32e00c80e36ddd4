// Enforcement of a sandbox Policy on the calling process: a private mount
// namespace for hidden folders and, where writes are confined, read-only mounts
// outside the write grants (for modes, owners, times and extended attributes,
// which Landlock leaves alone), every capability dropped, no_new_privs, a socket
// filter where the network is confined, then a Landlock ruleset. Called by the
// launcher just before it executes the confined program.
#pragma once

#include <functional>

#include "base/error/error.h"
#include "platform/sandbox/policy.h"

namespace kest::platform::sandbox {

// Returns the kernel's Landlock ABI version, or 0 when Landlock is unavailable.
using AbiProbe = std::function<int()>;
int kernel_abi();

// Confines the calling process (and everything it starts) to `policy`. Fails,
// leaving the caller to exit without running anything, when any part cannot be
// enforced: no Landlock, an ABI too old for a confined class, a mount refused.
// Without mount rights of its own the caller gets a user namespace mapping only
// its own user and group, and the run fails where that is not allowed either.
Result<void> enforce(const Policy& policy, const AbiProbe& probe = kernel_abi);

}  // namespace kest::platform::sandbox
