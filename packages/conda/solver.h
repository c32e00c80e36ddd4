// The conda solver: records and virtual packages become a libsolv pool, in which each
// name's records are ranked in conda's preference order (fewer track features, then the
// version, the build number and the timestamp) and "depends" and "constrains" are
// namespace dependencies whose providers the match specs compute. libsolv only does the
// satisfiability search. It cannot be interrupted, so it runs on a thread of its own that
// owns the pool; a time limit or a stop abandons that thread, which ends by itself.
// `solve` blocks its caller; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "match_spec.h"
#include "record.h"

namespace kest_conda {

// Error codes of `solve`.
inline constexpr std::string_view kSolveStopped = "SOLVE_STOPPED";
inline constexpr std::string_view kSolveTimedOut = "SOLVE_TIMED_OUT";

struct Problem {
  std::vector<Record> available;
  // Installed and kept: the system's virtual packages.
  std::vector<Record> installed;
  std::vector<MatchSpec> specs;
};

// No set of records satisfies the specs; one line a problem, naming specs as written.
struct Unsolvable {
  std::vector<std::string> lines;
};

struct SolveOptions {
  std::chrono::milliseconds time_limit{60'000};
  // Asked every `poll`; true abandons the search.
  std::function<bool()> stopped;
  std::chrono::milliseconds poll{200};
  // Runs on the search thread before the pool is built (tests hold the search here).
  std::function<void()> on_search_thread;
};

// The chosen records (not the installed ones), in the search's order, or why none fit.
using Solution = std::variant<std::vector<Record>, Unsolvable>;

// Fails with code kSolveStopped when `stopped` said so and kSolveTimedOut after the limit.
kest::Result<Solution> solve(Problem problem, const SolveOptions& options = {});

// Where a search spent its time.
struct SolveTimings {
  std::chrono::nanoseconds pool{0};       // solvables, ranks and the name index
  std::chrono::nanoseconds providers{0};  // the match specs' providers
  std::chrono::nanoseconds sat{0};        // libsolv's rules and search
};

// The same search on the calling thread, without limits (the benchmark's and the tests').
Solution solve_here(const Problem& problem, SolveTimings* timings = nullptr);

}  // namespace kest_conda
