// Jailed probes: one program of a package environment or of the host started once
// inside the command jail, without network, with a time limit, its standard output
// handed back. Blocking; the supervisor's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/error/error.h"
#include "processes/profiles/profile.h"
#include "solve.h"

namespace ksd::processes::packages {

// The bare error of a probe that did not exit cleanly with 0 in time.
inline constexpr std::string_view kProbeFailed = "PACKAGE_PROBE_FAILED";
// The bare error of a program path that is not UTF-8.
inline constexpr std::string_view kPathNotRepresentable = "PATH_NOT_REPRESENTABLE";
// The most of a probe's output that is handed back.
inline constexpr size_t kMaxProbeOutput = 65'536;

struct ProbeSettings {
  std::chrono::milliseconds limit{30'000};
  std::chrono::milliseconds stop_every{200};
  std::chrono::milliseconds poll{20};
  // The clock the limit and the stop checks are measured on; null takes the real one.
  kest::async::Clock* clock = nullptr;
};

// The program's output (its first kMaxProbeOutput bytes), Stopped when `stop` said so
// (the probe is killed), or an error (kProbeFailed for a failed or overlong run).
using ProbeOutcome = std::variant<std::string, Stopped>;
kest::Result<ProbeOutcome> jailed(const profiles::PackagesGrant& grant, const std::filesystem::path& program,
                                  const std::vector<std::string>& args, const StopCheck& stop,
                                  const ProbeSettings& settings = {});

}  // namespace ksd::processes::packages
