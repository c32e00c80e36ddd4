// The sandbox launcher `kest-sandbox`: runs a program under a profile,
//   kest-sandbox -p PROFILE_TEXT [--scratch FOLDER [--scratch-size SIZE]] -- PROGRAM ARG...
// (or -f PROFILE_FILE), reading the profile, enforcing it and executing the program,
// or exiting with status 71 and a message on standard error when it cannot confine
// the run. The scratch folder gets a file system of the run's own (bounds.h; SIZE as
// parse_size reads it, 1 GiB when not given).
#pragma once

#include <filesystem>

#include "base/error/error.h"

namespace kest::platform::sandbox {

inline constexpr int launcher_failure_status = 71;
// Set to "unavailable" to make the launcher behave as on a kernel without Landlock.
inline constexpr const char* probe_variable = "KEST_SANDBOX_PROBE";

// The body of the launcher program; returns only when it fails.
int launcher_main(int argc, char** argv);

// Where the launcher lives: beside the running executable, else (unless the executable
// runs from a stored release's "payload" folder) in this build's bin folder.
Result<std::filesystem::path> launcher_path();

}  // namespace kest::platform::sandbox
