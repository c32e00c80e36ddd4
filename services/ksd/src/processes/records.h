// The process manager's records as they are stored in operations.sqlite: the admitted
// command, the operation's snapshot and phase, the numbered facts, accepted input
// actions, services and input controllers. Each has one JSON form whose keys and
// order never change. Pure values; any thread.
//
// Phases: prepared, running, completed, failed, cancelled, timed_out, outcome_unknown. Exit
// reasons (in the receipts' words): "exited" (any end of the command's own), "cancelled",
// "timed_out" (`max_runtime_ms`), "hard_deadline_expired" (the deadline),
// "lease_or_deadline_expired" (the lease); facts stored by older builds keep their words
// ("signaled", "deadline_exceeded", "lease_expired"). Not-started reasons:
// "cancelled_before_launch", "lease_expired_before_launch", the caller's code (`fail_unlaunched`),
// and the supervisor's own "JAIL_UNAVAILABLE", "WORKING_TREE_MISSING",
// "WORKING_DIRECTORY_MISSING", "spawn_failed", "native_agent_unavailable" (or the code word of a
// driver error such as "ACCOUNT_UNKNOWN"), and the package reasons of a solve or install
// ("package_lock_missing", "package_digest_mismatch", "package_install_failed", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "processes/logs/log.h"

namespace ksd::processes {

struct TerminalSize {
  uint32_t rows = 24;
  uint32_t columns = 80;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The admitted command, as admission builds it.
struct BashCommand {
  std::string operation_id;
  std::string tree_id;
  std::string lease_id;
  std::string workspace_id;
  std::string session_id;
  std::string command_bytes;   // the received command payload (JSON: base64)
  std::string command_sha256;  // its 32-byte digest (JSON: lower-case hex)
  std::string source;
  std::string cwd;             // relative to the working tree's root; empty for the root
  std::string root;
  std::string initial_stdin;   // bytes (JSON: base64)
  std::string profile_id;
  std::vector<std::string> runtime_ids;
  std::vector<std::string> packages;
  std::optional<std::string> package_lock;
  int64_t deadline_unix_ms = 0;
  uint64_t max_runtime_ms = 0;
  uint32_t excerpt_tail_bytes = 0;
  std::optional<TerminalSize> terminal;
  bool stdin_open = false;
  friend bool operator==(const BashCommand&, const BashCommand&) = default;
};

kest::json::Json to_json(const BashCommand& command);
kest::Result<BashCommand> command_from_json(const kest::json::Json& value);

enum class Phase { prepared, running, completed, failed, cancelled, timed_out, outcome_unknown };
inline constexpr std::string_view kPhaseWords[] = {"prepared",  "running",   "completed",      "failed",
                                                   "cancelled", "timed_out", "outcome_unknown"};
std::string_view word(Phase phase);
std::optional<Phase> phase_from_word(std::string_view word);
// True for the phases after running.
inline bool finished(Phase phase) { return phase > Phase::running; }

struct Snapshot {
  std::string operation_id;
  std::optional<std::string> process_id;
  Phase phase = Phase::prepared;
  bool cancel_requested = false;
  std::string command_sha256;  // lower-case hex
  uint64_t daemon_sequence = 0;
  uint64_t acknowledged_sequence = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

kest::json::Json to_json(const Snapshot& snapshot);
kest::Result<Snapshot> snapshot_from_json(const kest::json::Json& value);

namespace facts {
struct Prepared {
  friend bool operator==(const Prepared&, const Prepared&) = default;
};
struct Started {
  std::string process_id;
  int64_t os_pid = 0;
  friend bool operator==(const Started&, const Started&) = default;
};
struct Exited {
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  std::string reason;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct OutputClosed {
  bool incomplete = false;
  std::optional<logs::Excerpt> excerpt;
  friend bool operator==(const OutputClosed&, const OutputClosed&) = default;
};
struct NotStarted {
  std::string reason;
  friend bool operator==(const NotStarted&, const NotStarted&) = default;
};
struct OutcomeUnknown {
  std::string reason;
  friend bool operator==(const OutcomeUnknown&, const OutcomeUnknown&) = default;
};
}  // namespace facts

// One numbered fact of an operation, tagged inside itself by "type".
using Fact = std::variant<facts::Prepared, facts::Started, facts::Exited, facts::OutputClosed,
                          facts::NotStarted, facts::OutcomeUnknown>;
inline constexpr std::string_view kFactTypes[] = {"prepared",    "started",     "exited",
                                                  "output_closed", "not_started", "outcome_unknown"};

kest::json::Json to_json(const Fact& fact);
kest::Result<Fact> fact_from_json(const kest::json::Json& value);

struct Receipt {
  uint64_t sequence = 0;
  Fact fact;
};

namespace actions {
struct Write {
  std::string bytes;  // JSON: base64
  bool eof = false;
  friend bool operator==(const Write&, const Write&) = default;
};
struct Resize {
  TerminalSize size;
  friend bool operator==(const Resize&, const Resize&) = default;
};
}  // namespace actions

// One accepted input action, tagged inside itself by "type" ("write" or "resize").
using InputAction = std::variant<actions::Write, actions::Resize>;
kest::json::Json to_json(const InputAction& action);
kest::Result<InputAction> input_action_from_json(const kest::json::Json& value);

enum class InputState { accepted, applied, superseded, abandoned, delivery_unknown };
inline constexpr std::string_view kInputStateWords[] = {"accepted", "applied", "superseded", "abandoned",
                                                        "delivery_unknown"};
std::string_view word(InputState state);

struct InputStatus {
  int64_t epoch = 0;
  uint64_t written_bytes = 0;
  InputState state = InputState::accepted;
  friend bool operator==(const InputStatus&, const InputStatus&) = default;
};

// A running operation bound as a long-lived service.
struct Service {
  std::string service_id;
  std::string operation_id;
  std::string session_id;
  std::string profile_id;
  std::string process_id;
  bool confirmed = false;
  bool running = false;
  bool read_only = false;
  bool mutation_lane_released = false;
  friend bool operator==(const Service&, const Service&) = default;
};
kest::json::Json to_json(const Service& service);
kest::Result<Service> service_from_json(const kest::json::Json& value);

// The input controller of an operation: who may write its input, from which sequence on.
struct Controller {
  int64_t epoch = 1;
  int64_t sequence_floor = 0;
  friend bool operator==(const Controller&, const Controller&) = default;
};
kest::json::Json to_json(const Controller& controller);
kest::Result<Controller> controller_from_json(const kest::json::Json& value);

// Compact JSON text of a record.
template <class T>
kest::Result<std::string> dump(const T& record) {
  return kest::json::dump(to_json(record));
}

}  // namespace ksd::processes
