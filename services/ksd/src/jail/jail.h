// The command jail: builds the command that runs a workspace command under a
// generated sandbox profile through the sandbox launcher, with a cleared
// environment of its own making. Also the comparison key of names and the
// protected names. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/process/child.h"

namespace ksd::shell::jail {

// What a run may reach beyond its workspace and scratch folder.
struct RunProfile {
  std::string name;                       // the run's name, written into the profile
  std::optional<std::string> egress_url;  // the run's proxy pass; absent: no network
  std::optional<std::filesystem::path> toolbox;
  std::vector<std::filesystem::path> readable;    // runtime, agent and package folders
  std::vector<std::filesystem::path> executable;  // folders whose programs may run
  bool read_only_workspace = false;               // the workspace readable, not writable
  std::vector<uint16_t> loopback_ports;           // loopback TCP ports the run may connect to
};

struct Extras {
  bool terminal = false;
  std::optional<std::filesystem::path> log_folder;      // writable, named in KEST_LOGS
  std::optional<std::filesystem::path> gateway_socket;  // named in KS_GATEWAY_SOCKET
};

inline constexpr std::string_view command_path =
    "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";

// The profile text for a run: deny by default; system folders readable and
// executable; the scratch folder readable and writable, the workspace too unless
// the run's workspace is read-only (then it must not overlap the scratch or log
// folder); network only to the port of the run's egress URL and its loopback ports.
kest::Result<std::string> generate_profile(const std::filesystem::path& root,
                                           const std::filesystem::path& scratch, const Extras& extras,
                                           const RunProfile& profile);

// The setting of the size of each run's scratch file system, as the launcher reads
// sizes (a number of bytes, or with a suffix K, M, G or T); 1 GiB when unset.
inline constexpr std::string_view scratch_size_variable = "KSD_SCRATCH_SIZE";
kest::Result<uint64_t> scratch_size();

// The confined command. `root`, `cwd` and `scratch` must be absolute; the home is
// scratch/"home" and TMPDIR the scratch folder itself. Inside the run the scratch
// folder is a file system of the run's own of scratch_size() (empty but for
// "home"): what the caller left in it is not seen, and what the run leaves there
// goes with the run.
kest::Result<kest::process::Command> command_with_profile(const std::filesystem::path& root,
                                                          const std::filesystem::path& cwd,
                                                          const std::filesystem::path& scratch,
                                                          const std::vector<std::string>& words,
                                                          const Extras& extras, const RunProfile& profile);

// Ends a command started from command_with_profile: the launcher is told to end
// the run and is waited for, which it survives until the last process of the
// run is gone; after `grace` its whole process group is killed instead.
kest::Result<kest::process::ExitStatus> end_command(kest::process::Child& child,
                                                    std::chrono::milliseconds grace);

// Sets (or replaces) one variable of a command's environment.
void set_env(kest::process::Command& command, std::string name, std::string value);

// The comparison key of one path component: NFD, default case folding, NFC.
std::string name_key(std::string_view name);

// The names no command may create or reach by name, as comparison keys.
inline constexpr std::string_view protected_names[] = {
    ".git",   ".ssh",   ".aws",   ".env",    ".ksfs",  ".kest",      ".kube",
    ".gnupg", ".npmrc", ".netrc", ".config", "id_rsa", "id_ed25519", "credentials",
};
inline constexpr std::string_view protected_prefix = ".env.";

// True when the component's key is a protected name or begins with ".env.".
bool is_protected(std::string_view name);

// The quoted form of a path inside a profile (JSON string escapes);
// "PATH_NOT_REPRESENTABLE" for a path that is not UTF-8.
kest::Result<std::string> quote(std::string_view path);

}  // namespace ksd::shell::jail
