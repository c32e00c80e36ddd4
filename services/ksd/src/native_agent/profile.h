// The sandbox profile of a Claude Code run and the protected settings it is given:
// reads and writes only in its tree, state and scratch folders, runs only itself, the
// daemon and the agent shell, reaches only the command broker's socket and one
// localhost port. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::native_agent {

// The fixed head of every Claude Code profile: every place of other users' and
// temporary files hidden, writes, connections and programs denied.
inline constexpr std::string_view kClaudeProfileHead =
    "(version 1)\n"
    "(allow default)\n"
    "(deny file-read* (subpath \"/home\") (subpath \"/root\") (subpath \"/tmp\") (subpath \"/var/tmp\") "
    "(subpath \"/run/user\") (subpath \"/media\") (subpath \"/mnt\"))\n"
    "(deny file-write*)\n"
    "(deny network-outbound)\n";

// The folders the head hides.
inline constexpr std::string_view kHiddenRoots[] = {"/home", "/root", "/tmp", "/var/tmp", "/run/user", "/media", "/mnt"};

struct ClaudeProfileInputs {
  std::filesystem::path broker_socket;
  std::filesystem::path home;
  std::filesystem::path tree;
  std::filesystem::path state;
  std::filesystem::path scratch;
  std::filesystem::path program;
  std::filesystem::path daemon;
  std::filesystem::path shell_script;
  uint16_t port = 0;
  bool networked = true;
  // The gateway relay socket: when it lies outside the hidden roots its folder is
  // hidden as well, so that the agent cannot reach the gateway itself.
  std::optional<std::filesystem::path> relay_socket;
};

// A path as a profile string literal (JSON string escapes); "PATH_NOT_REPRESENTABLE"
// for a path that is not UTF-8.
kest::Result<std::string> quote(const std::filesystem::path& path);

kest::Result<std::string> claude_profile(const ClaudeProfileInputs& inputs);

// The head with the relay socket's folder added to the hidden ones when no hidden root
// holds it.
kest::Result<std::string> profile_head(const std::optional<std::filesystem::path>& relay_socket);

// The protected names, in the order the deny rules take them.
inline constexpr std::string_view kProtectedSettingNames =
    ".ksfs,.kest,.git,.ssh,.aws,.gnupg,.kube,.config,.env,.npmrc,.netrc,credentials,id_rsa,id_ed25519";

// The "--settings" JSON: Read and Edit denied on every protected name, read-only tools asking.
std::string protected_settings();

}  // namespace ksd::native_agent
