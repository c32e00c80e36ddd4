/*
 * Builds the command that runs this same executable again in its native-agent mode; starting it is
 * left to the caller. The words follow the fixed order that drive checks, and the environment is
 * put together from the account, the run's folders and a few variables copied from the daemon.
 */
#include "native_agent/driver.h"

#include <cstdlib>

#include "egress/egress.h"
#include "native_agent/discovery.h"

namespace ksd::native_agent {

namespace fs = std::filesystem;
using kest::Result;
using processes::profiles::RuntimeKind;

Result<kest::process::Command> driver(const processes::profiles::RuntimeGrant& grant, const fs::path& tree,
                                      const fs::path& temporary, const fs::path& state,
                                      const std::optional<fs::path>& gateway_socket,
                                      const std::optional<fs::path>& logs, const processes::profiles::Profile& profile) {
  Account who = TRY(account());
  fs::path root(grant.root);
  fs::path folder = root.parent_path();
  // The root must have a folder above it. "/" is its own parent and a bare "codex" has an empty
  // one, so both are refused.
  if (folder.empty() || folder == root) return kest::fail(kest::Error::with_code("INVALID_RUNTIME_ROOT"));
  processes::profiles::Profile commands = profile;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return kest::fail("find the daemon executable: " + ec.message());
  bool codex = grant.kind == RuntimeKind::codex;

  kest::process::Command command;
  command.program = self.string();
  command.args = {"native-agent", codex ? "--codex" : "--claude", grant.root, "--tree", tree.string(), "--state",
                  state.string(), "--commands", TRY(processes::profiles::serialize(commands))};
  std::string path;
  for (const std::string& part : {folder.string(), std::string("/usr/bin"), std::string("/bin"),
                                  std::string("/usr/sbin"), std::string("/sbin"), std::string("/opt/homebrew/bin"),
                                  std::string("/usr/local/bin")}) {
    // Checked because a colon inside a folder would be read as two PATH entries. The agent's own
    // folder comes first and so wins over the system ones.
    if (part.find(':') != std::string::npos) return kest::fail("a PATH folder contains a colon: " + part);
    if (!path.empty()) path += ':';
    path += part;
  }
  auto& env = command.env;
  // TMPDIR is required: drive refuses to run without it.
  env = {{"PATH", path},       {"HOME", who.home},         {"USER", who.name},
         {"LOGNAME", who.name}, {"SHELL", "/bin/bash"},     {"LANG", "en_US.UTF-8"},
         {"TMPDIR", temporary.string()}, {"KEST_WORKSPACE", tree.string()}};
  // Without a socket the variable is left out, and drive then ends with GATEWAY_UNAVAILABLE.
  if (gateway_socket) env.emplace_back("KS_GATEWAY_SOCKET", gateway_socket->string());
  if (logs) env.emplace_back("KEST_LOGS", logs->string());
  egress::inherit(command);
  if (profile.egress_url) env.emplace_back("KSD_EGRESS_URL", *profile.egress_url);
  auto copy = [&](const char* name) {
    // A variable the daemon lacks stays absent instead of becoming empty, which matters to readers
    // that test for presence.
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  };
  if (codex) {
    for (const char* name : {"KSD_AGENT_EGRESS_URL", "KSD_EGRESS_REACHES", "KSD_CODEX_REFRESH_LOGIN", "KSD_CODEX_FIXTURE"})
      copy(name);
  } else {
    copy("KSD_CLAUDE_CODE_FIXTURE");
  }
  return command;
}

}  // namespace ksd::native_agent
