/*
 * Turns a command's package specs into one approved lock, or into a refusal with its line in the
 * log. Specs are checked first, then offered to the machine's own tools; if those do not serve the
 * whole list, all of it is pinned and solved against the channel's repodata. Either way the result
 * goes through `answer`, which yields the text or a halt. The stop check is asked along the way,
 * and its first stop or error is remembered, so that an interrupted step can be told apart from a
 * failed one.
 */
#include "solve.h"

#include <algorithm>
#include <optional>

#include "fetch.h"
#include "host_tools.h"
#include "repodata.h"
#include "solver.h"
#include "store.h"
#include "virtual_packages.h"

namespace ksd::processes::packages {
namespace {

// Why a spec is not one conda-forge package, or nothing.
std::optional<std::string> refusal(const kest_conda::MatchSpec& spec) {
  // The name is looked at first, so `py*` gets the message about names. A spec with any channel is
  // refused, even `conda-forge::tool`.
  if (!spec.exact_name()) return "it must name one package exactly";
  if (spec.channel || spec.subdir || spec.url || spec.file_name) return "packages come from conda-forge only";
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items, std::string_view by) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(by) : "") + items[i];
  return out;
}

}  // namespace

// A build given in the spec wins over the pin. Plain `ffmpeg` gets `lgpl_*`, which takes a build
// `lgpl_h0` and passes over `gpl_h0` even when that one has the higher version.
kest::Result<kest_conda::MatchSpec> pin(kest_conda::MatchSpec spec) {
  static constexpr std::pair<std::string_view, std::string_view> kPins[] = {{"ffmpeg", "lgpl_*"},
                                                                            {"imagemagick", "imagemagick_*"}};
  if (spec.build || !spec.exact_name()) return spec;
  for (const auto& [name, build] : kPins)
    if (spec.name.text() == name) spec.build = TRY(kest_conda::StringMatcher::parse(build));
  return spec;
}

kest::Result<SolveOutcome> solve(const std::filesystem::path& state, const std::vector<std::string>& specs,
                                 logs::Log& log, const StopCheck& stop, const SolveSettings& settings) {
  // 1. Every spec parses and names one conda-forge package.
  std::vector<kest_conda::MatchSpec> parsed;
  // The first bad spec ends the solve, before the host is searched or anything is fetched.
  for (const std::string& text : specs) {
    auto spec = kest_conda::MatchSpec::parse(text);
    std::optional<std::string> why;
    if (!spec)
      why = spec.error().chain();
    else
      why = refusal(*spec);
    if (why) {
      (void)log.write(text + " is not a conda-forge package spec: " + *why + "\n");
      return SolveOutcome(Halt{"package_unsolvable"});
    }
    parsed.push_back(std::move(*spec));
  }
  // 2. This machine's own tools, spec by spec until one is not served.
  HostLock host;
  const HostSearch search = settings.host ? *settings.host : host_search();
  for (const auto& spec : parsed) {
    auto served = existing(state, spec, log, stop, search);
    if (!served) {
      Failure f = failure(served.error());
      (void)log.write("Could not check packages: " + f.message + "\n");
      return SolveOutcome(Halt{f.reason});
    }
    if (std::holds_alternative<Stopped>(*served)) return SolveOutcome(Stopped{});
    // Host tools serve the whole list or none of it: with three specs and the second not served,
    // the tool found for the first is dropped and all three go to the channel.
    if (std::holds_alternative<NotServed>(*served)) break;
    host.tools.push_back(std::get<HostTool>(std::move(*served)));
  }
  // 3. Every spec served by a host tool: nothing is fetched.
  if (host.tools.size() == parsed.size()) {
    // An empty spec list also gets here, as 0 equals 0.
    if (TRY(stop())) return SolveOutcome(Stopped{});
    auto answered = TRY(answer(state, log, Lock(std::move(host))));
    if (auto* h = std::get_if<Halt>(&answered)) return SolveOutcome(*h);
    return SolveOutcome(std::get<std::string>(answered));
  }
  // 4. Pins.
  for (auto& spec : parsed) spec = TRY(pin(std::move(spec)));
  // 5. The channel.
  std::string channel = TRY(configured_channel());

  auto could_not_check = [&](const kest::Error& e) -> SolveOutcome {
    Failure f = failure(e);
    (void)log.write("Could not check packages: " + f.message + "\n");
    return Halt{f.reason};
  };

  // The stop check, remembered once it said stop or failed.
  bool stop_said = false;
  std::optional<kest::Error> stop_error;
  // Fetching, reading and solving take a plain yes or no, so an error from the stop check counts
  // as yes and is kept in `stop_error`. After the first yes the check is not asked again.
  auto poll = [&]() -> bool {
    if (stop_said || stop_error) return true;
    auto s = stop();
    if (!s)
      stop_error = s.error();
    else
      stop_said = *s;
    return stop_said || stop_error;
  };

  // The body: fetch and read the repodata, detect the virtual packages, solve.
  auto body = [&]() -> kest::Result<kest_conda::Solution> {
    auto subdir = TRY(kest_conda::platform_subdir());
    kest_conda::Problem problem;
    std::filesystem::path cache = store(state) / "repodata";
    for (const std::string& sub : {subdir, std::string("noarch")}) {
      auto file = TRY(repodata(channel, sub, cache, poll));
      TRY(kest_conda::load_records(file, {channel, sub, kNewestPackageMs, poll}, problem.available));
      // This text is not shown to anyone: whenever `poll` is true, one of the two flags is set,
      // and both are looked at before the body's own error.
      if (poll()) return kest::fail("stopped");
    }
    problem.installed = TRY(kest_conda::detect_virtual_packages());
    problem.specs = parsed;
    kest_conda::SolveOptions options;
    options.time_limit = settings.time_limit;
    options.poll = settings.poll;
    options.stopped = poll;
    return kest_conda::solve(std::move(problem), options);
  };
  auto solved = body();
  // The flags come before the result, since a stopped step fails with an error of its own, which
  // would otherwise be logged as a failed check.
  if (stop_error) return could_not_check(*stop_error);
  if (stop_said) return SolveOutcome(Stopped{});
  if (!solved) {
    // Running out of time goes back to the caller as an error, without a line in the log; other
    // errors become a halt with a line.
    if (solved.error().code() == kest_conda::kSolveTimedOut) return kest::fail(std::move(solved).error());
    return could_not_check(solved.error());
  }
  // The line quotes the specs as the command gave them, so a pinned build does not appear there.
  if (auto* none = std::get_if<kest_conda::Unsolvable>(&*solved)) {
    (void)log.write("conda-forge has no packages that satisfy " + joined(specs, ", ") + ":\n" +
                    joined(none->lines, "\n") + "\n");
    return SolveOutcome(Halt{"package_unsolvable"});
  }
  auto records = std::get<std::vector<kest_conda::Record>>(std::move(*solved));
  // Order by name keeps the lock's text, and with it the digest that names it, independent of the
  // order in which the solver lists its records.
  std::stable_sort(
      records.begin(), records.end(),
      [](const kest_conda::Record& a, const kest_conda::Record& b) { return a.name() < b.name(); });
  // Last chance to stop before `answer` is called, so a stop that arrives during the sort leaves
  // no lock.
  if (TRY(stop())) return SolveOutcome(Stopped{});
  auto answered = TRY(answer(state, log, Lock(CondaLock{std::move(records)})));
  if (auto* h = std::get_if<Halt>(&answered)) return SolveOutcome(*h);
  return SolveOutcome(std::get<std::string>(answered));
}

}  // namespace ksd::processes::packages
