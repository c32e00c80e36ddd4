// Tool runs: how the drive manager starts the host tool, the drive file system and
// fusermount3, under a deadline on the runtime's clock, with their input written while
// their output is drained; how a failed run is put into words (the sign-in token and
// anything after "Bearer " redacted); and how the words of a failed mount are sorted into
// the drive's states. Tasks on the runtime; several runs may be in flight at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/error/error.h"
#include "base/process/child.h"
#include "drive/drive.h"

namespace ksd::drive {

// A prepared command: the program and its arguments.
struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// A finished tool: its exit status and everything it wrote.
struct Run {
  kest::process::ExitStatus status;
  std::string out;
  std::string err;
};

inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";
inline constexpr std::string_view kRedacted = "[redacted]";

// Runs the command with the daemon's environment and working folder, in its process
// group: standard input a pipe holding `input` (closed after it), or the null device
// without input. The deadline counts from the start and covers writing the input;
// output is read while the input is written. Fails when the tool cannot start, its input
// cannot be written, or the deadline passes ("deadline has elapsed"; the tool is killed
// and its output dropped). A tool that exits non-zero is no failure here.
kest::async::Task<kest::Result<Run>> command_for(ToolCommand command, std::optional<std::string> input,
                                                 std::chrono::nanoseconds deadline);
// command_for with 120 s.
kest::async::Task<kest::Result<Run>> command(ToolCommand command, std::optional<std::string> input);

// `text` with every occurrence of `secret` (when not empty) and the token after each
// "Bearer " replaced by "[redacted]".
std::string redact(std::string_view text, std::string_view secret);

// The words of a failed run: its standard error decoded (invalid UTF-8 replaced),
// redacted, trimmed and cut to 500 characters; when that is empty, its exit status
// ("exit status: 3", "signal: 9").
std::string detail(const Run& run, std::string_view secret = {});

enum class OutcomeKind { success, disabled, missing, unavailable, update_required, failed };

struct Outcome {
  OutcomeKind kind = OutcomeKind::failed;
  std::string detail;  // for `failed`
};

// Sorts one run of the mount tool into the drive's states.
Outcome mount_outcome(const Run& run, std::string_view secret = {});

// The drive file system mounting `url` at `point`: `KestFileSystem URL POINT`.
ToolCommand mount_command(const Tools& tools, std::string_view url, const std::filesystem::path& point);
// `fusermount3 -u POINT`.
ToolCommand unmount_command(const Tools& tools, const std::filesystem::path& point);
// The forced form: `fusermount3 -u -z POINT`, which detaches the mount at once.
ToolCommand force_unmount_command(const Tools& tools, const std::filesystem::path& point);

// Runs the mount tool. A drive file system that cannot start answers as macOS does for
// a missing extension: a run that exited 1 saying "No extension with fsShortName kest".
kest::async::Task<kest::Result<Run>> mount(Tools tools, std::string url, std::filesystem::path point,
                                           std::chrono::nanoseconds deadline);

// Runs the host tool with "--filesystem" and `args` (the first names the host command)
// under 120 s; its standard output when it exits 0, else the error "<args[0]> failed:
// <detail>" with `secret` redacted.
kest::async::Task<kest::Result<std::string>> host(Tools tools, std::vector<std::string> args,
                                                  std::optional<std::string> input, std::string secret);

}  // namespace ksd::drive
