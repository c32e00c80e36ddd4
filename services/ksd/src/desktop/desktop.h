// The desktop runtime: the body of `ksd --desktop`, which prepares the desktop support
// folder, stays stopped while the user is signed out or the machine is not enrolled, and
// otherwise runs the update supervisor on the folder, which ejects the drive before a
// restart; and the folder helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/async/task.h"
#include "base/error/error.h"
#include "base/files/fd.h"

namespace ksd::desktop {

inline constexpr std::string_view kSignedOutLine = "Kest desktop runtime stays stopped: the app is signed out";
inline constexpr std::string_view kNotEnrolledLine = "Kest desktop runtime stays stopped: this Mac isn't enrolled";

// Runs until the supervisor ends; the caller races it against shutdown and the lifeline.
kest::async::Task<kest::Result<>> run(std::filesystem::path support);

// $HOME, which must be absolute.
kest::Result<std::filesystem::path> home();
// ${XDG_DATA_HOME:-~/.local/share}/kest/ksd
kest::Result<std::filesystem::path> default_directory();
// ${XDG_STATE_HOME:-~/.local/state}/kest/logs
kest::Result<std::filesystem::path> log_directory();

// Creates the folder (and missing parents) with mode 0700 and accepts only a private one.
kest::Result<> prepare_directory(const std::filesystem::path& path);
// The sibling "<path>-<name>".
std::filesystem::path beside(const std::filesystem::path& path, std::string_view name);
// The lock file, locked exclusively; retried every 20 ms until `deadline`. Blocking.
kest::Result<kest::files::Fd> hold(const std::filesystem::path& lock, std::chrono::steady_clock::time_point deadline);

}  // namespace ksd::desktop
