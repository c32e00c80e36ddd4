// Admission of a pulled command: checks its digest under its domain tag, refuses
// protobuf fields it does not know, decodes the command and its BashAction, checks
// every identifier, binding, limit and feature, records the working-tree lease, and
// has the process manager prepare and start it. Blocking: one step inside
// Runtime::with, with the custody locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "egress/egress.h"
#include "operation_transport/delivery.h"
#include "operation_transport/runtime.h"

namespace ksd::operation_transport {

inline constexpr size_t kMaxCommandBytes = 0x120000;
inline constexpr size_t kMaxSourceBytes = 0x100000;
inline constexpr size_t kMaxStdinBytes = 65536;
inline constexpr size_t kMaxPackages = 16;
inline constexpr size_t kMaxPackageBytes = 200;
inline constexpr size_t kMaxRuntimeIds = 4;
inline constexpr size_t kMaxCwdBytes = 4096;
inline constexpr int64_t kMaxWallTimeMs = 86'400'000;

// The runtimes a command may name.
inline constexpr std::string_view kRuntimeIds[] = {"ks.v1",      "node.v1",     "cuda.v1",       "codex.v1",
                                                   "blender.v1", "chromium.v1", "claude-code.v1"};
// The agent profiles and the runtime each must name first.
inline constexpr std::pair<std::string_view, std::string_view> kAgentProfiles[] = {
    {"agent.codex.v1", "codex.v1"}, {"agent.claude-code.v1", "claude-code.v1"}};

// Walks the top level of a message: every field number 1 to `highest` and no group,
// else "FEATURE_UNAVAILABLE". With `nested` (the admitted command), fields 11 (budget,
// numbers 1 to 4) and 12 (deadline, 1 to 2) are checked inside too and must be
// length-delimited within the message ("MALFORMED_ACTION"). Malformed keys and
// truncated fields are decode errors.
kest::Result<void> known_fields(std::string_view bytes, uint32_t highest, bool nested);

struct AdmissionRequest {
  std::string node_id;
  std::string operation_id;
  std::string command_payload;
  std::string command_digest;
  int64_t attempt_epoch = 0;
  std::filesystem::path filesystem_dir;
  std::optional<egress::Network> network;
  std::optional<egress::Network> agent_network;
  std::chrono::nanoseconds lease_left{0};
  Instant pull_sent{};
  uint64_t lease_duration_ms = 0;
};

// True when the operation was newly prepared (and started or closed as not started),
// false when the manager already holds it with the same digest; refusals are errors
// whose text is the code.
kest::Result<bool> admit(Custody& custody, const AdmissionRequest& request, Instant now);

}  // namespace ksd::operation_transport
