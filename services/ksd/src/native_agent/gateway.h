// The agent run's calls to the gateway through the operation's relay socket, the
// tool-permission flow of a Claude Code run, and the tree paths that tell the gateway
// where a tool wants to read or write. Blocking; one call at a time per run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::native_agent {

using kest::json::Json;

// The longest relay answer read; a longer one fails the attempt.
inline constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;
inline constexpr int kCallAttempts = 5;
inline constexpr std::chrono::seconds kCallReadLimit{30};
inline constexpr std::chrono::milliseconds kFirstPause{250};
inline constexpr std::chrono::seconds kPermissionPoll{1};

// Waits between attempts and polls; tests replace it.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds pause);

// One gateway call bound to a relay socket: the method and its params; the answer's body.
using Gateway = std::function<kest::Result<Json>(std::string_view method, const Json& params)>;

// Sends {"method", "params"} over the relay socket, up to five attempts with pauses of
// 0.25 s doubling; an answer whose status is 400 to 499 is not retried. Returns the
// answer's "body" (null when missing) when its status is 200.
kest::Result<Json> call_again(const std::filesystem::path& relay, std::string_view method, const Json& params,
                              const Pause& pause = sleep_for);

// call_again bound to one relay socket.
Gateway bind_gateway(std::filesystem::path relay, Pause pause = sleep_for);

// The place of `path` in the tree rooted at the canonical `root`: "." for the root, a
// relative path below it, "" for a place outside or one that cannot be resolved.
std::string tree_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The tree paths of a tool's input: its "file_path", "notebook_path" and "path" (relative
// ones joined to `base`), then one "" for a Glob pattern or Grep glob that leaves the tree.
std::vector<std::string> tree_paths(const std::filesystem::path& root, const std::filesystem::path& base,
                                    std::string_view tool, const Json& input);

// The permission flow of one "can_use_tool" control request: asks the gateway, polls while
// it answers "pending", and returns the control response to write back to Claude Code.
kest::Result<Json> permission(const Gateway& gateway, const std::filesystem::path& tree, const Json& message,
                              const Pause& pause = sleep_for);

}  // namespace ksd::native_agent
