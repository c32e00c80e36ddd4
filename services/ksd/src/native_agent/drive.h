// The native-agent mode, `ksd native-agent --claude|--codex program --tree path --state
// path --commands profile`, with the agent task as JSON on standard input: checks its
// words and what every run needs, then runs the agent's session. Blocking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace ksd::native_agent {

inline constexpr std::string_view kDriveUsage =
    "usage: ksd native-agent --claude|--codex path --tree path --state path --commands profile";

kest::Result<void> drive(const std::vector<std::string>& words);

}  // namespace ksd::native_agent
