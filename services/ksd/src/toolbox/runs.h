// The toolbox's outside programs (uv, and its own Python for the import checks) run
// under a hard time limit with all they print in one log file, and the one short line a
// failure becomes in the status files. `ended` and `finish` block their thread (callers
// run them on the blocking pool); `why` and `brief` are pure.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/error/error.h"
#include "base/process/child.h"

namespace ksd::toolbox {

// How often a running tool is looked at.
inline constexpr std::chrono::milliseconds kPoll{100};

// Runs `command` (its standard input as the caller mapped it) with standard output and
// error into `log` (truncated), through the helper guard, until it exits or `limit` has
// passed on `clock`; then its process group is killed and the run fails with
// "it took over {minutes} minutes".
kest::Result<kest::process::ExitStatus> ended(kest::process::Command command, const std::filesystem::path& log,
                                              std::chrono::seconds limit,
                                              kest::async::Clock& clock = kest::async::real_clock());

// `ended`, then a non-zero exit becomes the error "{last line of the log} ({status})".
// Every text in `secrets` is removed from what is taken from the log.
kest::Result<> finish(kest::process::Command command, const std::filesystem::path& log, std::chrono::seconds limit,
                      kest::async::Clock& clock = kest::async::real_clock(),
                      const std::vector<std::string>& secrets = {});

// The telling line of a failed Python run's output (a traceback's error line).
std::string why(std::string_view log);

// A reason for the status files: trimmed, without final dots, at most 300 characters
// and an ellipsis.
std::string brief(std::string_view text);

// The log as UTF-8 text (bytes that are not become U+FFFD), every secret replaced by
// "[redacted]"; an unreadable log reads as empty.
std::string read_log(const std::filesystem::path& log, const std::vector<std::string>& secrets = {});

// Removes every occurrence of each secret.
std::string redact(std::string text, const std::vector<std::string>& secrets);

// White space trimmed at both ends (ASCII and Unicode spaces).
std::string_view trim(std::string_view text);

}  // namespace ksd::toolbox
