// The runtimes that may be offered now.
#include "native_agent/codex/installation.h"
#include "native_agent/discovery.h"
#include "processes/chromium/chromium.h"
#include "processes/profiles/installation.h"

namespace ksd::processes::profiles {

namespace {

// The agent program the installation names, when the agent rules let it be offered.
std::optional<std::filesystem::path> agent_program(RuntimeKind kind, const std::filesystem::path& program) {
  return kind == RuntimeKind::codex ? native_agent::codex::installed(program) : native_agent::installed(program);
}

}  // namespace

std::vector<RuntimeInstallation> offered_runtimes(const std::filesystem::path& processes,
                                                  const std::vector<RuntimeInstallation>& configured) {
  std::vector<RuntimeInstallation> out;
  bool chromium = false, claude_code = false, codex = false;
  for (const auto& runtime : configured) {
    auto grant = runtime.grant();
    if (!grant) continue;
    RuntimeInstallation offered = runtime;
    if (agent_kind(runtime.kind)) {
      // A configured agent is held to the rules of a found one; it is offered with its
      // program as the root.
      auto program = agent_program(runtime.kind, grant->root);
      if (!program) continue;
      offered.root = program->string();
      (runtime.kind == RuntimeKind::codex ? codex : claude_code) = true;
    }
    chromium = chromium || runtime.kind == RuntimeKind::chromium;
    out.push_back(std::move(offered));
  }
  // The agents found on this machine, unless one of the kind is configured and offered.
  auto found = [&](RuntimeKind kind, std::optional<std::filesystem::path> program) {
    if (!program) return;
    RuntimeInstallation installation{std::string(runtime_id(kind)), kind, program->string()};
    if (installation.grant()) out.push_back(std::move(installation));
  };
  if (!claude_code) found(RuntimeKind::claude_code, native_agent::installed());
  if (!codex) found(RuntimeKind::codex, native_agent::codex::installed());
  if (!chromium && chromium::installed(processes)) {
    auto installed = chromium::installation(processes);
    if (installed.grant()) out.push_back(std::move(installed));
  }
  return out;
}

}  // namespace ksd::processes::profiles
