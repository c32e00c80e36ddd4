// The command line of `ksd`: the table of its modes with their usage texts, and the
// reading of the command words into one mode's invocation. Pure, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace ksd::modes {

using Path = std::filesystem::path;
// The process arguments after the program name, as raw bytes.
using Words = std::vector<std::string>;

struct Config {
  Path config;
  Path state_dir;
};
struct Managed {
  Path config;
  Path state_dir;
};
// The instance word stays raw: it is checked after the state directory is open.
struct LifecycleWorker {
  Path config, state_dir, filesystem_dir, update_dir;
  std::string instance;
};
struct Desktop {
  std::optional<Path> support_dir;
  std::optional<Path> log_dir;
  bool lifeline = false;
};
struct SignOut {
  Path support_dir;
};
struct Retire {
  Path support_dir;
  Path to;
  std::optional<std::string> discard_kept;
};
struct DecideKept {
  Path support_dir;
  std::string key;
  std::string action;
};
struct DecideDeletes {
  Path support_dir;
  std::string repository;
  int64_t hold = 0;  // a signed number: "-3" names the hold -3
  std::string answer;
};
// manifest and artifact are both present (seven words) or both absent (three words).
struct RequestUpdate {
  Path state_dir;
  std::optional<Path> manifest;
  std::optional<Path> artifact;
};
struct RequestRestart {
  Path state_dir;
};
struct ReleaseInfo {};
struct Load {
  Path state_dir;
};
// The words after `--check`: none, or "--" and the command.
struct Check {
  Words words;
};
struct Toolbox {
  Path support_dir;
};
struct InstallToolbox {
  Path support_dir;
  std::vector<std::string> hosts;
};
struct Agents {
  std::optional<std::vector<Path>> folders;
};
struct DriveExtension {};
struct HelperGuard {};
struct ProcessWorker {
  Path state_dir;
  std::string operation;
};
struct JailCommand {
  Path root;
};
struct ImageThumbnail {
  Path directory;
};
struct InstallRuntime {
  Path state_dir;
};
// The agent modes get every word, the mode word included.
struct NativeAgent {
  Words words;
};
struct AgentExec {
  Words words;
};
struct AgentShell {
  Words words;
};
struct AgentGuard {
  Words words;
};

using Invocation =
    std::variant<Config, Managed, LifecycleWorker, Desktop, SignOut, Retire, DecideKept, DecideDeletes,
                 RequestUpdate, RequestRestart, ReleaseInfo, Load, Check, Toolbox, InstallToolbox, Agents,
                 DriveExtension, HelperGuard, ProcessWorker, JailCommand, ImageThumbnail, InstallRuntime,
                 NativeAgent, AgentExec, AgentShell, AgentGuard>;

// One row of the mode table: the mode word and its usage text (empty for the modes that
// have none).
struct Mode {
  std::string_view word;
  std::string_view usage;
};

inline constexpr std::string_view kConfigUsage =
    "usage: ksd --config private-config.json --state-dir private-directory";
inline constexpr std::string_view kToolboxUsage =
    "usage: ksd --toolbox --support-dir private-directory, or ksd --install-toolbox --support-dir "
    "private-directory --hosts host,\u2026";

inline constexpr std::array<Mode, 26> kModes{{
    {"--config", kConfigUsage},
    {"--managed", "usage: ksd --managed --config private-config.json --state-dir private-directory"},
    {"--lifecycle-worker", ""},
    {"--desktop", "usage: ksd --desktop [--support-dir private-directory [--log-dir directory --lifeline]]"},
    {"--sign-out", "usage: ksd --sign-out --support-dir private-directory"},
    {"--retire",
     "usage: ksd --retire --support-dir private-directory --to path [--discard-kept confirmation]"},
    {"--decide-kept", "usage: ksd --decide-kept --support-dir private-directory key remove"},
    {"--decide-deletes",
     "usage: ksd --decide-deletes --support-dir private-directory repository hold delete|restore"},
    {"--request-update",
     "usage: ksd --request-update --state-dir private-directory --manifest release.json --artifact "
     "directory"},
    {"--request-restart", "usage: ksd --request-restart --state-dir private-directory"},
    {"--release-info", "usage: ksd --release-info"},
    {"--load", "usage: ksd --load [state-directory]"},
    {"--check", "usage: ksd --check [-- <command> <argument>...]"},
    {"--toolbox", kToolboxUsage},
    {"--install-toolbox", kToolboxUsage},
    {"--agents", "usage: ksd --agents [--path folders]"},
    {"--drive-extension", ""},
    {"helper-guard", "usage: ksd helper-guard"},
    {"process-worker", "usage: ksd process-worker --state-dir private-directory --operation UUID"},
    {"jail-command", "usage: ksd jail-command --root working-tree"},
    {"image-thumbnail", "usage: ksd image-thumbnail --directory private-directory"},
    {"install-runtime", "usage: ksd install-runtime chromium.v1 --state-dir private-directory"},
    {"native-agent", ""},
    {"agent-exec", ""},
    {"agent-shell", ""},
    {"agent-guard", ""},
}};

// Special failure texts of the modes whose wrong words at checked positions are not
// answered with their usage.
inline constexpr std::string_view kInvalidLifecycleWorker = "invalid lifecycle worker arguments";
inline constexpr std::string_view kInvalidManaged = "invalid managed arguments";
inline constexpr std::string_view kInvalidUpdate = "invalid update arguments";
inline constexpr std::string_view kInvalidRestart = "invalid restart arguments";
inline constexpr std::string_view kInvalidOperation = "invalid operation ID";

// The row of a mode word, or nullptr.
const Mode* find(std::string_view word);

// Reads the command words into an invocation, or the usage or failure text as an error
// without causes.
kest::Result<Invocation> parse(const Words& words);

// The mode word of an invocation.
std::string_view word_of(const Invocation& invocation);

}  // namespace ksd::modes
