// Enforcement of a sandbox Policy on the calling process: a private mount
// namespace for hidden folders, every capability dropped, no_new_privs, a socket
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
Result<void> enforce(const Policy& policy, const AbiProbe& probe = kernel_abi);

}  // namespace kest::platform::sandbox
