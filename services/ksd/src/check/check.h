// The self test `ksd --check [-- COMMAND ARG...]`: prints one JSON report line of
// the ways this machine can run commands and, with a command, runs it in the
// command jail as a workspace command would run. Blocking; run it on the blocking pool.
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"

namespace ksd::check {

inline constexpr const char* usage = "usage: ksd --check [-- <command> <argument>...]";

// Takes the words after "--check". Returns the status the process must exit with:
// 0 without a command, else the command's exit code (128 + signal when a signal
// ended it). Errors: "JAIL_UNAVAILABLE", "ARGUMENT_NOT_UTF8", system errors.
kest::Result<int> run(const std::vector<std::string>& words);

// The report line, newline included.
std::string report_line(bool jail, bool with_command);

}  // namespace ksd::check
