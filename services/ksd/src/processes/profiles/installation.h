// A runtime installed on this machine that the daemon may offer, and the grant that
// checks it: the kind's one id, an absolute root, and the kind's programs resolving
// inside that root to executable regular files. Pure checks of the file system; any
// thread (blocking).
//
// The kind's program is resolved with every link followed and must lie inside the resolved root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "processes/profiles/profile.h"

namespace ksd::processes::profiles {

// The programs each kind must hold, as paths below its root, and the folder of its
// programs. Every kind keeps its programs in "bin".
struct RuntimeProgramRow {
  RuntimeKind kind;
  std::string_view program;
};
inline constexpr std::string_view kRuntimeBin = "bin";
inline constexpr RuntimeProgramRow kRuntimePrograms[] = {
    {RuntimeKind::node, "bin/node"},         {RuntimeKind::blender, "bin/blender"},
    {RuntimeKind::ks, "bin/ks"},             {RuntimeKind::chromium, "bin/chromium"},
    {RuntimeKind::cuda, "bin/nvcc"},         {RuntimeKind::claude_code, "bin/claude"},
    {RuntimeKind::codex, "bin/codex"},
};

std::string_view program_of(RuntimeKind kind);
// Claude Code and Codex, the native coding agents.
bool agent_kind(RuntimeKind kind);

struct RuntimeInstallation {
  std::string id;
  RuntimeKind kind = RuntimeKind::node;
  std::string root;
  friend bool operator==(const RuntimeInstallation&, const RuntimeInstallation&) = default;

  // The grant of this installation, with the resolved root and its "bin" folder (for
  // an agent: its program, given as the root itself or found in the root's "bin", and
  // the program's folder), or an error whose code is "UNSUPPORTED_RUNTIME", "INVALID_RUNTIME_ROOT" or
  // "RUNTIME_NOT_EXECUTABLE" (a system error when the root cannot be resolved).
  kest::Result<RuntimeGrant> grant() const;
};

// What may be offered now: the configured installations whose grant passes (an agent
// also only when its program passes the agent search's rules, offered with the program
// as its root), in their order; then the Claude Code and Codex programs the agent search
// finds, unless one of the kind is offered already; then the Chromium runtime of the
// processes directory once it is installed (unless one is configured). Blocking: the
// agent probes take up to 10 seconds each.
std::vector<RuntimeInstallation> offered_runtimes(const std::filesystem::path& processes,
                                                  const std::vector<RuntimeInstallation>& configured);

}  // namespace ksd::processes::profiles
