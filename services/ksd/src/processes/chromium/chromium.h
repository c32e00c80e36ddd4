// The Chromium runtime: the host's own browser, checked and copied into a private
// runtime folder of the process manager's directory, with an ".installed" marker
// written last. Blocking; any thread.
//
// `ksd install-runtime chromium.v1 --state-dir D` copies to
// `D/processes/chromium.partial/bin/chromium`, runs `chromium --version` on the copy inside the
// jail (20 s, 4096 bytes), renames the folder to `D/processes/chromium/` and writes the
// `.installed` marker (the version line) last.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error/error.h"
#include "processes/profiles/installation.h"

namespace ksd::processes::chromium {

inline constexpr std::string_view kFolder = "chromium";  // in the processes directory
inline constexpr std::string_view kMarker = ".installed";

// The runtime folder (processes/chromium) and its installation record.
std::filesystem::path root(const std::filesystem::path& processes);
profiles::RuntimeInstallation installation(const std::filesystem::path& processes);

// Whether the runtime is installed: its marker exists.
bool installed(const std::filesystem::path& processes);

// Whether the runtime setup can be offered: KSD_SKIP_CHROMIUM is not set, no offered
// installation is of kind chromium and the runtime is not installed.
bool installable(const std::filesystem::path& processes, const std::vector<profiles::RuntimeInstallation>& offered);

// Installs "chromium.v1" under the state directory: takes the first "chromium" of the
// PATH, copies it into the runtime folder, checks that the copy is an ELF executable
// for this machine and that it tells its version when run inside the jail, then writes
// the marker atomically. An installed runtime is left as it is; a failure leaves no
// marker.
kest::Result<> install(const std::filesystem::path& state_dir);

// The ELF check on the first bytes of a program: 64-bit, this machine's byte order and
// architecture, an executable or position-independent executable.
kest::Result<> check_elf(std::string_view header);

}  // namespace ksd::processes::chromium
