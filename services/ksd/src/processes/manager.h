// The process manager: records admitted commands in operations.sqlite, launches one
// supervisor process (`ksd process-worker`) per operation and talks to it through its
// control pipe and the journal, and answers the transport's questions about
// operations, receipts, leases, services and input. Holds the manager lock of its
// folder. Methods block (SQLite, process spawning): call them from the blocking pool;
// they are serialised by an internal mutex.
//
// The manager keeps `<state>/processes/` (0700): `manager.lock` (held by the one manager),
// `operations.sqlite`, `logs/<operation>.log`, `supervisors/<operation>.lock` (held by that
// operation's supervisor for its whole life), `relays/<secret>/` (an agent run's `gateway.sock`
// and the file `operation` naming its run, served again by the next manager while the supervisor
// lives) and `scratch/<operation>/` (the command's temporary folder and home, removed after the
// run).
//
// A supervisor is started as `ksd process-worker --state-dir D --operation UUID` in a session of
// its own (through the fork server of `launcher/` when there is one), with descriptors 199 (the
// control pipe), 198 (the working tree's root), 197 (the tree lock, held shared) and 196 (a
// lifeline whose end tells that the manager went before "Start"); its standard output is a pipe on
// which it writes one byte once the launch is recorded, which is what `start` waits for. The
// supervisor writes the facts itself; cancel requests, input and lease changes reach it through
// the journal, which it reads every 20 ms, so it keeps working when the daemon restarts. `tick`
// turns an open operation whose supervisor lock is free into "outcome_unknown"
// ("supervisor_lost"). A manager that opens closes what an earlier one prepared and never launched
// as outcome_unknown "manager_lost_before_launch".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/sqlite/connection.h"
#include "authority.h"
#include "relay.h"
#include "egress/egress.h"
#include "processes/journal.h"
#include "processes/profiles/installation.h"
#include "processes/launcher/launcher.h"
#include "processes/profiles/profile.h"
#include "processes/records.h"

namespace ksd::processes {

// The agent runtimes, whose commands use the gateway relay.
inline constexpr std::string_view kRelayedRuntimes[] = {"claude-code.v1", "codex.v1"};
// Whether one of the runtime ids names an agent runtime.
bool relayed(const std::vector<std::string>& runtime_ids);

// The execution profiles a command may name, and whether each keeps the workspace read-only.
struct ProfileRow {
  std::string_view id;
  bool read_only;
};
inline constexpr ProfileRow kProfiles[] = {
    {"workspace.readonly.v1", true},
    {"workspace.writable.v1", false},
    {"workspace.readonly.local-development.v1", true},
    {"workspace.writable.local-development.v1", false},
    {"runtime-setup.chromium.v1", true},
    {"agent.claude-code.v1", false},
    {"agent.codex.v1", false},
};

// A runtime listed in the daemon's configuration.
using profiles::RuntimeInstallation;

struct ManagerOptions {
  // The supervisor program, started as `PROGRAM process-worker --state-dir D --operation ID`;
  // empty: this process's own executable.
  std::filesystem::path worker_program;
  // The clock for leases and deadlines.
  kest::async::Clock* clock = &kest::async::real_clock();
  // The supervisor fork server; null: the process-wide one, and without one the
  // supervisor program is started.
  std::shared_ptr<launcher::Launcher> launcher;
  // How long start() waits for the supervisor to report the launch.
  std::chrono::milliseconds start_wait{10000};
  // The gateway relay's authority, in which agent operations are bound; null: the
  // process-wide one.
  kest_gateway::Authority* relay = nullptr;
  // Makes the command-sync hook of a command in a tree (given the manager's folder and
  // the tree id), which the command's relay calls; null or none: the relay syncs nothing.
  std::function<std::optional<kest_gateway::CommandSync>(const std::filesystem::path&, std::string)> command_sync;
};

// The state and limits of input delivery.
inline constexpr uint64_t kInputLimit = 65536;           // bytes of one write or of initial stdin
inline constexpr uint64_t kInputBacklogLimit = 262144;   // accepted, not yet applied bytes
inline constexpr std::chrono::hours kLongestLease{24};

class Manager {
 public:
  // Opens or creates `directory` (the "processes" folder of the state directory) and its
  // journal, taking the manager lock ("PROCESS_MANAGER_ALREADY_RUNNING" when held).
  // Operations an earlier manager prepared and never launched (no supervisor holds
  // their lock) are closed as outcome_unknown "manager_lost_before_launch".
  static kest::Result<Manager> open(const std::filesystem::path& directory, ManagerOptions options = {});
  Manager(Manager&&) noexcept;
  Manager& operator=(Manager&&) noexcept;
  // Lets running supervisors live on; they are found again by the next manager.
  ~Manager();

  // When on, the lane check of prepare counts only operations of the same lease.
  bool lease_lanes = false;

  kest::Result<Snapshot> prepare(const BashCommand& command, std::chrono::nanoseconds lease);
  kest::Result<Snapshot> start(std::string_view operation_id, kest::files::Fd root, kest::files::Fd tree_lock);
  kest::Result<Snapshot> fail_unlaunched(std::string_view operation_id, std::string code);
  kest::Result<void> network(std::string_view operation_id, const egress::Network& policy);
  kest::Result<void> agent_network(std::string_view operation_id, const egress::Network& policy);

  kest::Result<std::vector<Receipt>> updates(std::string_view operation_id, int64_t cursor, int64_t limit);
  kest::Result<void> acknowledge(std::string_view operation_id, uint64_t sequence);
  kest::Result<void> reconcile_acknowledged(std::string_view operation_id, uint64_t sequence);
  // Binds an agent operation's attempt in the relay authority; a plain command has
  // nothing to bind.
  kest::Result<void> bind_inference(std::string_view operation_id, int64_t attempt_epoch);
  // The relay authority this manager binds agent operations in.
  kest_gateway::Authority& relay();
  // The path of the gateway relay socket served for an agent operation, while it runs.
  std::optional<std::filesystem::path> relay_socket(std::string_view operation_id);

  kest::Result<Snapshot> cancel(std::string_view operation_id);
  kest::Result<Snapshot> renew(std::string_view operation_id, std::chrono::nanoseconds duration);
  // Expired leases of unlaunched operations and supervisors that died.
  kest::Result<void> tick();

  kest::Result<std::vector<Snapshot>> snapshots(std::string_view cursor, int64_t limit);
  kest::Result<bool> idle();
  kest::Result<std::vector<std::string>> busy_lanes();

  kest::Result<void> offer_runtimes(const std::vector<RuntimeInstallation>& runtimes);
  kest::Result<void> register_runtime(std::string_view id, profiles::RuntimeKind kind, std::string_view root);

  kest::Result<std::vector<Service>> services(std::string_view cursor, int64_t limit);
  kest::Result<Service> service(std::string_view service_id);
  kest::Result<std::optional<Service>> service_for_operation(std::string_view operation_id);
  kest::Result<Service> promote_service(std::string_view service_id, std::string_view operation_id,
                                        std::string_view session_id, std::string_view expected_profile);

  kest::Result<Controller> controller(std::string_view operation_id);
  kest::Result<InputStatus> input_status(std::string_view operation_id, int64_t sequence);
  kest::Result<InputStatus> input(std::string_view operation_id, int64_t epoch, int64_t sequence,
                                  const InputAction& action);
  kest::Result<void> advance_controller_to(std::string_view operation_id, int64_t epoch, int64_t sequence_floor);

  kest::Result<std::filesystem::path> log_path(std::string_view operation_id);

  // The journal connection, for snapshot() and load_command().
  kest::sqlite::Connection& journal();

 private:
  struct State;
  explicit Manager(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ksd::processes
