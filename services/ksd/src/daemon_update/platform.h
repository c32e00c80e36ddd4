// The checks a release passes before it is stored and again before it starts: every file
// has the mode its manifest promises and every executable is an ELF program for this
// machine; the release runtime answers a version query. Blocking; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "daemon_update/release.h"

namespace ksd::daemon_update {

inline constexpr std::string_view kModeChanged = "RELEASE_MODE_CHANGED";
inline constexpr std::string_view kRuntimeLabel = "RELEASE_KS_RUNTIME";
inline constexpr std::chrono::milliseconds kRuntimeDeadline{10000};
inline constexpr size_t kRuntimeOutputLimit = 65536;

// Each listed file in `payload` is a regular file; an executable one is an ELF program or
// shared object of this machine's class, byte order and architecture with an execute bit
// and no set-id or write bit ("RELEASE_PLATFORM_MISMATCH", "RELEASE_MODE_CHANGED"); any
// other has no execute bit ("RELEASE_MODE_CHANGED").
kest::Result<> verify_platform(const std::filesystem::path& payload, const Release& release);

// Runs `program` in a process group of its own with standard input and error on the null
// device and returns at most 65,536 bytes of its standard output once it exits with 0.
// Failures are "<label>_UNRUNNABLE" and, past `deadline` (the group is killed),
// "<label>_TIMEOUT". A program still being written (ETXTBSY) is retried for 2 seconds.
kest::Result<std::string> run_release_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, std::string_view label,
                                              std::chrono::milliseconds deadline = kRuntimeDeadline);

// Runs "ks-runtime/bin/ks --json --version" from `payload` and wants {"status":"ok",…}.
kest::Result<> check_runtime(const std::filesystem::path& payload,
                             std::chrono::milliseconds deadline = kRuntimeDeadline);

}  // namespace ksd::daemon_update
