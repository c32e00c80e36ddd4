// The native agent driver command: what the supervisor of an agent operation runs in
// place of a shell command, `ksd native-agent ...` with a cleared environment that
// carries exactly what the session needs. Pure but for the account lookup; any thread.
//
// The driver command is `ksd native-agent --claude|--codex program --tree T --state S --commands
// PROFILE`; the state folder is `<root>/native-agents/claude-code/<session or operation id>`.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error/error.h"
#include "base/process/child.h"
#include "processes/profiles/profile.h"

namespace ksd::native_agent {

kest::Result<kest::process::Command> driver(const processes::profiles::RuntimeGrant& grant,
                                            const std::filesystem::path& tree,
                                            const std::filesystem::path& temporary,
                                            const std::filesystem::path& state,
                                            const std::optional<std::filesystem::path>& gateway_socket,
                                            const std::optional<std::filesystem::path>& logs,
                                            const processes::profiles::Profile& profile);

}  // namespace ksd::native_agent
