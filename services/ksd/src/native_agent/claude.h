// The Claude Code session: the "--claude" branch of the native-agent mode. Prepares the
// folders, the agent shell script and the command broker, starts Claude Code under its
// generated sandbox profile in stream-json mode, answers its permission requests through
// the gateway, reports its events and prints one result line. Runs on one blocking thread.
//
// The generated profile's head hides "/home", "/root", "/tmp", "/var/tmp", "/run/user", "/media",
// "/mnt" (and the relay socket's folder when it lies outside them). The session talks stream-json
// on the program's pipes (lines of at most 8 MiB), decides every "can_use_tool" request by the
// gateway ("RequestPermission", then "GetPermission" each second while "pending"), reports events
// with "ReportEvents" and prints one "native_result" line. Claude Code's shell commands come back
// through the agent shell script, `ksd agent-shell`, and the command broker.
#pragma once

#include <filesystem>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::native_agent {

// Twelve ASCII characters the fixture server takes; it opens nothing.
inline constexpr std::string_view kFixtureApiKey = "sk-kest-fake";
inline constexpr size_t kMaxAgentLineBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kNotJsonNote = "Claude Code wrote a line that is not JSON\n";
inline constexpr std::string_view kUnfinished = "Claude Code ended without finishing its turn.";

struct ClaudeRun {
  std::filesystem::path program;  // canonical
  std::filesystem::path tree;     // canonical
  std::filesystem::path state;    // the --state path as given
  std::string commands_profile;
  std::filesystem::path home;
  kest::json::Json task;
  std::filesystem::path tmpdir;  // canonical
  std::filesystem::path relay;   // the gateway relay socket
};

kest::Result<void> claude_session(const ClaudeRun& run);

// Writes the value as compact JSON and a line feed, completely.
kest::Result<void> send(int fd, const kest::json::Json& value);

// The private per-user temporary folder: a 0700 folder "kest-tmp" in $XDG_RUNTIME_DIR,
// or "kest-tmp-<uid>" in /tmp without it; "TEMPORARY_FOLDER_UNKNOWN" when it cannot be had.
kest::Result<std::filesystem::path> user_temporary_folder();

// The port a URL names explicitly; nullopt without one; an error for text that is not a URL.
kest::Result<std::optional<uint16_t>> url_port(std::string_view url);

}  // namespace ksd::native_agent
