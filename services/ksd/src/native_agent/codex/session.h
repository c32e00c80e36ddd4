// The Codex session driver: the "--codex" branch of the native-agent mode. Checks the
// sign-in, prepares the run's folders, starts the command broker with Codex's exec server
// as its one command, makes the private Codex home, starts Codex's app server under its
// generated sandbox profile and lets the conversation drive it; then one result line.
// Also the agent-exec mode, Codex's execution environment. One thread.
//
// The app server runs under the launcher with no rule for the tree, and every command it runs
// comes back through `agent-exec`, whose connection makes the broker start `codex exec-server
// --listen stdio` under the guard and the operation's own jail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "native_agent/gateway.h"
#include "processes/profiles/profile.h"

namespace ksd::native_agent::codex {

inline constexpr std::string_view kExecUsage = "usage: ksd agent-exec socket";
inline constexpr std::string_view kNoSignIn =
    "Codex is not signed in on this Mac, or keeps its sign-in in the keychain, which Kest can't use. Set "
    "cli_auth_credentials_store = \"file\" in ~/.codex/config.toml, run codex in Terminal and sign in, then ask again.";

struct SessionInputs {
  std::string commands_profile;
  std::filesystem::path program;  // canonical
  std::filesystem::path tree;     // canonical
  std::filesystem::path state;    // as given
  std::filesystem::path home;
  Json task;
  std::filesystem::path tmpdir;  // canonical
  Gateway gateway;
  std::optional<std::filesystem::path> relay;  // hidden from Codex when no hidden root holds it
};

struct CodexProfileInputs {
  std::filesystem::path user_codex;
  std::filesystem::path state;
  std::filesystem::path temporary;
  std::filesystem::path program;
  std::filesystem::path release_root;
  std::filesystem::path daemon;
  std::filesystem::path broker_socket;
  uint16_t port = 0;
  std::optional<std::filesystem::path> relay_socket;
};

kest::Result<void> drive(const SessionInputs& inputs);

// The exec server command and the profile with the Codex runtime grant added.
kest::Result<std::pair<std::vector<std::string>, processes::profiles::Profile>> exec_server(
    const std::filesystem::path& program, const std::filesystem::path& release_root,
    processes::profiles::Profile profile);

kest::Result<std::string> profile(const CodexProfileInputs& inputs);

// The body of `ksd agent-exec socket`.
kest::Result<int> exec(const std::vector<std::string>& words);

}  // namespace ksd::native_agent::codex
