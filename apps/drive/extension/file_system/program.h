// The KestFileSystem program: its command line, the fork that lets the caller return
// once the drive is mounted, and the run of one drive (or of the test fixture) in the
// process that stays. The parent exits 0 once the mount stands; otherwise it prints the
// words its callers sort failures by and exits 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "file_system/drive_file_system.h"

namespace kest_drive {

// The parent's words when the load failed: "Loading resource: " and the error.
inline constexpr std::string_view kLoadingWords = "Loading resource: ";
// The parent's words when the load succeeded but the mount did not come to stand.
inline constexpr std::string_view kFinalStepWords = "Final mount step ended with error";

struct ProgramArguments {
  // The drive resource URL, or, with `fixture`, the fixture's engine folder.
  std::string resource;
  std::filesystem::path mount_point;
  bool fixture = false;
  // The load's task options: "--rdonly" for "-o ro", "-f" when asked.
  std::vector<std::string> options;
};

// "KestFileSystem URL MOUNTPOINT [-o ro]" or "KestFileSystem --fixture DIR MOUNTPOINT
// [-o ro]"; "-o" takes a comma-separated list in which "ro" and "rdonly" ask for a
// read-only mount and "rw" is the default. Fails with the usage text.
kest::Result<ProgramArguments> parse_arguments(const std::vector<std::string>& args);
std::string usage();
// Whether the task options ask for a read-only mount.
bool has_read_only(const std::vector<std::string>& options);

// The folder of the program's logs: ${XDG_STATE_HOME:-~/.local/state}/kest/logs.
kest::Result<std::filesystem::path> log_folder();

// Runs the program: forks at once (before any thread), the parent waits for the child's
// word and answers the caller; the child loads, mounts, serves until the unmount and
// exits. Returns the parent's exit status; the child never returns.
int run_program(const ProgramArguments& arguments, VolumeMaker make_volume, std::function<bool()> stop_active);

}  // namespace kest_drive
