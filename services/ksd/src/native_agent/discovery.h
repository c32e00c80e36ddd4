// Finding the agent programs the user installed: the user's account, a search of the
// fixed folders and then the login shell's PATH, each candidate probed with --version in
// a cleared environment, a process group of its own and a 10-second limit. Blocking; a
// Search belongs to one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/process/child.h"

namespace ksd::native_agent {

struct Account {
  std::string name;
  std::string home;
  std::string shell;
};

// The real user's password entry; "ACCOUNT_UNKNOWN" without one.
kest::Result<Account> account();

// The configuration's choices about agents.
struct Choice {
  std::vector<std::string> declined;
  std::vector<std::filesystem::path> path;
};

// The process-wide holder of the choice, set once by the reconnect loop; it reads as two
// empty lists until then.
class ChoiceCell {
 public:
  // Only the first call takes effect.
  void set(Choice choice);
  const Choice& get() const;

 private:
  mutable std::mutex lock_;
  std::optional<Choice> choice_;
};
extern ChoiceCell CHOSEN;

struct Found {
  std::filesystem::path program;  // canonical
  std::string version;            // the trimmed --version answer
  std::string probe_path;         // the PATH it was probed with
};

struct ProbeOutput {
  kest::process::ExitStatus status;
  std::string out;
  std::string err;
};

inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::string_view kPathMarker = "__KEST_PATH__";

// Decides on a candidate: its canonical path and version text.
using Acceptance = std::function<bool(const std::filesystem::path& program, const std::string& version)>;

class Search {
 public:
  // With `path` given the login shell is never asked: those folders take its place.
  Search(Account account, std::optional<std::vector<std::filesystem::path>> path);

  // The Claude Code search: "claude", accepted by claude_code().
  std::optional<Found> find();
  std::optional<Found> find(std::string_view name, const Acceptance& accept);
  // Probes one given program as a candidate of its own folder.
  std::optional<Found> probe(const std::filesystem::path& program, const Acceptance& accept);

  // The login shell's PATH folders (npm's global folder first, when it has one).
  std::optional<std::vector<std::filesystem::path>> login_path();
  // Runs a probe: cleared environment but for the account's variables and PATH,
  // standard input from the null device, within kProbeLimit; nullopt when it could not
  // start, did not end in time or its output could not be collected.
  std::optional<ProbeOutput> run(kest::process::Command command);

  // The login cell: filled when given or once asked.
  const std::optional<std::optional<std::vector<std::filesystem::path>>>& login() const { return login_; }
  const std::vector<std::filesystem::path>& folders() const { return folders_; }

 private:
  Account account_;
  std::vector<std::filesystem::path> folders_;
  std::optional<std::optional<std::vector<std::filesystem::path>>> login_;

  // Probes the canonical candidate reached through `folder`.
  std::optional<Found> probe_in(const std::filesystem::path& folder, const std::filesystem::path& program,
                                const Acceptance& accept);
};

// An ELF program for this machine; scripts never are.
bool native(const std::filesystem::path& path);

// The Claude Code test: native, and the version text says "(Claude Code)".
bool claude_code(const std::filesystem::path& program, const std::string& version);

// Whether an agent ("claude-code" or "codex") may be offered at all: its skip variable
// (KSD_SKIP_CLAUDE_CODE, KSD_SKIP_CODEX) is absent and the choice does not decline it.
bool offerable(std::string_view agent);

// The Claude Code program to offer, unless KSD_SKIP_CLAUDE_CODE is set or it is declined.
std::optional<std::filesystem::path> installed();
// The same rules for a Claude Code program the configuration names: its canonical path
// when it is offerable and its probe passes the Claude Code test.
std::optional<std::filesystem::path> installed(const std::filesystem::path& program);

// The runtime id an agent access name needs.
std::optional<std::string> runtime(std::string_view name);

}  // namespace ksd::native_agent
