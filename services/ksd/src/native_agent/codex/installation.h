// The Codex installation: whether a qualified Codex is installed, the version test, the
// release root a program belongs to, and the private Codex home every run gets with its
// settings and its one execution environment. Blocking file-system work; any thread.
//
// The private Codex home is the run's state folder: links to the user's "auth.json" and
// "auth.lock", a "config.toml" that turns off twenty features, and an "environments.toml" naming
// `ksd agent-exec <broker socket>` as its only environment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace ksd::native_agent::codex {

inline constexpr std::array<uint64_t, 3> kMinimumVersion = {0, 166, 0};

// The feature switches every run turns off, in their order.
inline constexpr std::string_view kDisabledFeatures[] = {
    "hooks",          "apps",           "plugins",          "remote_plugin",      "plugin_discovery_prefetch",
    "memories",       "goals",          "image_generation", "browser_use",        "browser_use_external",
    "computer_use",   "in_app_browser", "daemon_auto_start", "in_app_updates",    "guardian_approval",
    "shell_snapshot", "tool_suggest",   "skill_mcp_dependency_install", "unified_exec_tty", "secret_auth_storage",
};

// Lines 2 to 11 of "config.toml".
inline constexpr std::string_view kSettingsMiddle =
    "cli_auth_credentials_store = \"file\"\n"
    "mcp_oauth_credentials_store = \"file\"\n"
    "check_for_update_on_startup = false\n"
    "mcp_servers = {}\n"
    "\n"
    "[history]\n"
    "persistence = \"none\"\n"
    "\n"
    "[analytics]\n"
    "enabled = false\n";

// The Codex program to offer, unless KSD_SKIP_CODEX is set or Codex is declined.
std::optional<std::filesystem::path> installed();
// The same rules for a Codex program the configuration names: its canonical path when
// Codex is offerable and the program is qualified, native and has a release root.
std::optional<std::filesystem::path> installed(const std::filesystem::path& program);

// Whether a version text names "codex-cli" at least kMinimumVersion.
bool qualified(std::string_view version);

// The folder that holds the program's Codex release: ".../releases/V" for a program in
// its "bin", else the program's folder; none when it would grant the user's sign-in.
std::optional<std::filesystem::path> release(const std::filesystem::path& program, const std::filesystem::path& home);

// The texts of "config.toml" and "environments.toml".
std::string settings_text(std::string_view web_search_mode);
std::string environments_text(const std::filesystem::path& daemon, const std::filesystem::path& broker_socket);

// Makes the private Codex home: links to the user's sign-in files and the two texts.
kest::Result<void> home(const std::filesystem::path& private_home, const std::filesystem::path& user_codex,
                        const std::filesystem::path& daemon, const std::filesystem::path& broker_socket,
                        std::string_view web_search_mode);

}  // namespace ksd::native_agent::codex
