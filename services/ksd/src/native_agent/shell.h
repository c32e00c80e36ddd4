// The two modes on either side of the command broker: `ksd agent-shell command`, the
// client that hands a command and its own three standard streams to the broker and exits
// with the relayed status, and `ksd agent-guard`, which runs one brokered command confined
// by the tree's command profile and dies with the agent session. One-shot processes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/shell.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::native_agent {

inline constexpr std::string_view kShellUsage = "usage: ksd agent-shell command";
inline constexpr std::string_view kGuardUsage = "usage: ksd agent-guard driver tree scratch cwd profile argv";

// The body of `ksd agent-shell`: the words with the mode word first.
kest::Result<int> shell(const std::vector<std::string>& words);

// Sends one request with descriptors 0, 1 and 2 to the broker at `socket`; the relayed
// exit status, 1 for an empty or unreadable answer.
kest::Result<int> hand_over(const std::string& socket, const kest::json::Json& request);

// The body of `ksd agent-guard`: the words with the mode word first.
kest::Result<int> guard(const std::vector<std::string>& words);

// The text as one single-quoted shell word.
using kest::encoding::shell_quote;

}  // namespace ksd::native_agent
