// Sealing an environment that the installer has just filled, and the checks before every
// launch that it is still what was sealed. `seal` walks the environment (links that lead
// out of it, anything not a file, folder or link, and quarantined files are refused),
// makes every file read-only, starts its ffmpeg and ffprobe once in the command jail and
// writes the manifest; `ready` compares the manifest with the environment. Blocking; the
// supervisor's thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <variant>

#include "base/error/error.h"
#include "lock.h"
#include "processes/logs/log.h"
#include "processes/profiles/profile.h"
#include "solve.h"

namespace ksd::processes::packages {

// The bare errors of a refused environment.
inline constexpr std::string_view kLinkEscapes = "PACKAGE_LINK_ESCAPES";
inline constexpr std::string_view kQuarantined = "PACKAGE_QUARANTINED";
inline constexpr std::string_view kUnexpectedFileType = "PACKAGE_UNEXPECTED_FILE_TYPE";
inline constexpr std::string_view kInvalidPackagePath = "INVALID_PACKAGE_PATH";

// The programs that are probed and listed in a manifest, in this order.
inline constexpr std::string_view kProbedPrograms[] = {"bin/ffmpeg", "bin/ffprobe"};

// Checks `path` and everything beneath it, without following links, against `root` (an
// environment); regular files become 0555 when any execute bit was set, else 0444.
kest::Result<void> walk(const std::filesystem::path& path, const std::filesystem::path& root);

// Writes `bytes` to `path` through a private temporary file renamed into place; missing
// parents are made with 0700.
kest::Result<void> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// Whether the lock's environment is complete and unchanged; a stale manifest is removed.
kest::Result<bool> ready(const std::filesystem::path& state, std::string_view lock);

struct Sealed {};
// Sealed, Stopped (a probe was stopped; no manifest), or an error.
using SealOutcome = std::variant<Sealed, Stopped>;
kest::Result<SealOutcome> seal(const std::filesystem::path& state, const profiles::PackagesGrant& grant,
                               logs::Log& log, const StopCheck& stop);

}  // namespace ksd::processes::packages
