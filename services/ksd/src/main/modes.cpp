/*
 * Turns the raw command words into one typed invocation or one error text. The first word must be
 * in the mode table; it then picks a branch that compares the word count and the flag positions
 * before it reads a value. The accepted words are converted to paths, text, numbers or lists as
 * the branch builds its struct. Nothing is opened or run here, and no state is kept between calls.
 * The table and the variant share one order, which lets an invocation be mapped back to its mode
 * word.
 */
#include "main/modes.h"

#include "main/words.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace ksd::modes {
namespace {

// The result of find is dereferenced unchecked, so the word must be in the table; parse makes sure
// of that before its first branch.
kest::unexpected<kest::Error> usage(std::string_view word) {
  return kest::fail(std::string(find(word)->usage));
}
kest::unexpected<kest::Error> text(std::string_view message) { return kest::fail(std::string(message)); }

// True when every (position, word) pair matches byte for byte.
bool at(const Words& w, std::initializer_list<std::pair<size_t, std::string_view>> checks) {
  // A position past the end counts as a mismatch, so a short list is no danger here. Extra words
  // go unnoticed, which is why callers compare the count as well.
  for (auto [i, expected] : checks)
    if (i >= w.size() || w[i] != expected) return false;
  return true;
}

using words::path;

// A hold's number: a decimal signed 64-bit integer with one optional leading '+' or '-'.
std::optional<int64_t> hold_number(std::string_view word) {
  bool negative = !word.empty() && word.front() == '-';
  if (negative) word.remove_prefix(1);
  else if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  // After one sign is taken off, a second one is refused here, so "+-3" and "--3" fail before the
  // digits are read.
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  auto magnitude = words::unsigned_number(word);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive. Magnitude 9223372036854775808 is
    // kMax + 1 and is returned as the minimum directly, because negating it as an int64_t would
    // overflow.
    if (*magnitude > kMax + 1) return std::nullopt;
    if (*magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run. The match is
// exact, and the first equal row wins.
const Mode* find(std::string_view word) {
  for (const auto& mode : kModes)
    if (mode.word == word) return &mode;
  return nullptr;
}

kest::Result<Invocation> parse(const Words& w) {
  // An empty list and an unknown first word both get the usage of `--config`. Past this line w[0]
  // exists and has a row, which usage() relies on.
  if (w.empty() || find(w[0]) == nullptr) return text(kConfigUsage);
  const std::string_view mode = w[0];
  const size_t n = w.size();

  if (mode == "--config") {
    if (n == 4 && at(w, {{2, "--state-dir"}})) return Config{path(w[1]), path(w[3])};
    return usage(mode);
  }
  if (mode == "--managed") {
    if (n != 5) return usage(mode);
    // A wrong count gets the usage, while five words with a wrong flag get this fixed text.
    if (!at(w, {{1, "--config"}, {3, "--state-dir"}})) return text(kInvalidManaged);
    return Managed{path(w[2]), path(w[4])};
  }
  if (mode == "--lifecycle-worker") {
    if (n == 11 && at(w, {{1, "--config"},
                          {3, "--state-dir"},
                          {5, "--filesystem-dir"},
                          {7, "--update-dir"},
                          {9, "--instance"}}))
      return LifecycleWorker{path(w[2]), path(w[4]), path(w[6]), path(w[8]), w[10]};
    // This mode's usage in the table is empty, so a wrong count and a wrong flag both get the
    // fixed text.
    return text(kInvalidLifecycleWorker);
  }
  if (mode == "--desktop") {
    if (n == 1) return Desktop{};
    if (n == 3 && at(w, {{1, "--support-dir"}})) return Desktop{path(w[2]), std::nullopt, false};
    // `--lifeline` takes no value, which makes the longest form six words: the mode, two flag and
    // value pairs, and the bare flag.
    if (n == 6 && at(w, {{1, "--support-dir"}, {3, "--log-dir"}, {5, "--lifeline"}}))
      return Desktop{path(w[2]), path(w[4]), true};
    return usage(mode);
  }
  if (mode == "--sign-out") {
    if (n == 3 && at(w, {{1, "--support-dir"}})) return SignOut{path(w[2])};
    return usage(mode);
  }
  if (mode == "--retire") {
    if (n == 5 && at(w, {{1, "--support-dir"}, {3, "--to"}}))
      return Retire{path(w[2]), path(w[4]), std::nullopt};
    if (n == 7 && at(w, {{1, "--support-dir"}, {3, "--to"}, {5, "--discard-kept"}}))
      return Retire{path(w[2]), path(w[4]), words::lossy(w[6])};
    return usage(mode);
  }
  if (mode == "--decide-kept") {
    if (n == 5 && at(w, {{1, "--support-dir"}}))
      return DecideKept{path(w[2]), words::lossy(w[3]), words::lossy(w[4])};
    return usage(mode);
  }
  if (mode == "--decide-deletes") {
    // A hold that does not parse leaves both ifs and ends at the usage, just like a wrong count.
    if (n == 6 && at(w, {{1, "--support-dir"}}))
      if (auto hold = hold_number(w[4]))
        return DecideDeletes{path(w[2]), words::lossy(w[3]), *hold, words::lossy(w[5])};
    return usage(mode);
  }
  if (mode == "--request-update") {
    if (n == 7) {
      if (!at(w, {{1, "--state-dir"}, {3, "--manifest"}, {5, "--artifact"}})) return text(kInvalidUpdate);
      return RequestUpdate{path(w[2]), path(w[4]), path(w[6])};
    }
    // Three words leave manifest and artifact unset together; no accepted form sets just one of
    // them.
    if (n == 3) {
      if (!at(w, {{1, "--state-dir"}})) return text(kInvalidUpdate);
      return RequestUpdate{path(w[2]), std::nullopt, std::nullopt};
    }
    return usage(mode);
  }
  if (mode == "--request-restart") {
    if (n != 3) return usage(mode);
    if (!at(w, {{1, "--state-dir"}})) return text(kInvalidRestart);
    return RequestRestart{path(w[2])};
  }
  if (mode == "--release-info") {
    if (n == 1) return ReleaseInfo{};
    return usage(mode);
  }
  if (mode == "--load") {
    if (n == 1) return Load{Path(".")};
    if (n == 2) return Load{path(w[1])};
    return usage(mode);
  }
  if (mode == "--check") {
    if (n == 1) return Check{};
    // The "--" stays as the first word of the result: `--check -- true` gives {"--", "true"}. A
    // "--" with no command after it is two words and gets the usage.
    if (n >= 3 && w[1] == "--") return Check{Words(w.begin() + 1, w.end())};
    return usage(mode);
  }
  if (mode == "--toolbox") {
    if (n == 3 && at(w, {{1, "--support-dir"}})) return Toolbox{path(w[2])};
    return usage(mode);
  }
  if (mode == "--install-toolbox") {
    if (n == 5 && at(w, {{1, "--support-dir"}, {3, "--hosts"}}))
      if (auto hosts = words::host_list(w[4])) return InstallToolbox{path(w[2]), std::move(*hosts)};
    return usage(mode);
  }
  if (mode == "--agents") {
    // Without `--path` the folders stay unset, which differs from a list that is present but
    // empty.
    if (n == 1) return Agents{};
    if (n == 3 && at(w, {{1, "--path"}})) return Agents{words::path_list(w[2])};
    return usage(mode);
  }
  // Whatever follows the mode word is ignored here, so no count is checked.
  if (mode == "--drive-extension") return DriveExtension{};
  if (mode == "helper-guard") {
    if (n == 1) return HelperGuard{};
    return usage(mode);
  }
  if (mode == "process-worker") {
    if (n == 5 && at(w, {{1, "--state-dir"}, {3, "--operation"}})) {
      auto operation = words::strict(w[4]);
      // A refused operation word has its own text, unlike the words read with lossy, which are
      // converted and not refused.
      if (!operation) return text(kInvalidOperation);
      return ProcessWorker{path(w[2]), std::move(*operation)};
    }
    return usage(mode);
  }
  if (mode == "jail-command") {
    if (n == 3 && at(w, {{1, "--root"}})) return JailCommand{path(w[2])};
    return usage(mode);
  }
  if (mode == "image-thumbnail") {
    if (n == 3 && at(w, {{1, "--directory"}})) return ImageThumbnail{path(w[2])};
    return usage(mode);
  }
  if (mode == "install-runtime") {
    if (n == 4 && at(w, {{1, "chromium.v1"}, {2, "--state-dir"}})) return InstallRuntime{path(w[3])};
    return usage(mode);
  }
  if (mode == "native-agent") return NativeAgent{w};
  if (mode == "agent-exec") return AgentExec{w};
  if (mode == "agent-shell") return AgentShell{w};
  // No comparison is needed: each other row of the table has returned above, so `agent-guard` is
  // what remains. A new row without its own branch would end up here.
  return AgentGuard{w};
}

// The variant's index is used as the row number, so Invocation and kModes must keep the same
// order. Load, for example, is alternative 11 and row 11.
std::string_view word_of(const Invocation& invocation) { return kModes[invocation.index()].word; }

}  // namespace ksd::modes
