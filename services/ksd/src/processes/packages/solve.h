// Solving a command's package specs: each spec is checked to name one conda-forge
// package exactly, pinned, and solved against the channel for this machine (its subdir
// and noarch, this machine's virtual packages, nothing published after the newest
// package date, at most 60 s); the result is the approval answer or a refusal with its
// line in the command's log. Blocking; the supervisor's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "answer.h"
#include "base/error/error.h"
#include "match_spec.h"
#include "processes/logs/log.h"

namespace ksd::processes::packages {

// Packages published after this instant (2026-10-15T00:00:00Z) are not considered.
inline constexpr int64_t kNewestPackageMs = 1'792'022'400'000;

// Sets the build matcher of ffmpeg ("lgpl_*") and imagemagick ("imagemagick_*") specs
// that give none.
kest::Result<kest_conda::MatchSpec> pin(kest_conda::MatchSpec spec);

// Asked between steps and every 200 ms while the solver runs: true ends the solve (the
// caller keeps why); an error ends it too.
using StopCheck = std::function<kest::Result<bool>()>;

struct Stopped {};

struct HostSearch;

struct SolveSettings {
  std::chrono::milliseconds time_limit{60'000};
  std::chrono::milliseconds poll{200};
  // Where this machine's own tools are looked for; null: its usual folders.
  std::shared_ptr<const HostSearch> host;
};

// The answer text (already in the log), a Halt (its line in the log), Stopped, or an error.
using SolveOutcome = std::variant<std::string, Halt, Stopped>;
kest::Result<SolveOutcome> solve(const std::filesystem::path& state, const std::vector<std::string>& specs,
                                 logs::Log& log, const StopCheck& stop, const SolveSettings& settings = {});

}  // namespace ksd::processes::packages
