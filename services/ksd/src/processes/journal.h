// The operations journal, operations.sqlite, shared by the process manager and the
// supervisors: its schema and format guard, the paths of the manager's folder, and the
// reads and fact appends both sides use. A connection belongs to one thread at a time.
//
// operations.sqlite: `user_version` 4; WAL, synchronous FULL; every change in an immediate
// transaction. The supervisor commits "started" with synchronous NORMAL, so that the launch is
// reported without waiting for the disk, and synchronises the log right after the report; the
// manager synchronises the log (an `fdatasync` of `operations.sqlite-wal`) before `updates` hands
// on a started fact or `snapshots` a running snapshot, so nothing that a power loss could take
// back leaves the node. Its tables: `operations` (`id` TEXT PK, `command` the `BashCommand` JSON,
// `snapshot` the `Snapshot` JSON, `resolved` 0/1 once finished and acknowledged to the end,
// `lease_id`, `read_only` 0/1, `prepared_unix_ms`); `receipts` (`operation_id`, `sequence` from 1,
// `fact` the `Fact` JSON tagged by "type"; PK both); `leases` (`operation_id` PK,
// `expires_unix_ms`, `closed` 0/1, set when the operation finishes); `operation_profiles`
// (`operation_id` PK, `profile` the `Profile` JSON: its eleven members, never the egress URL);
// `services` (`id` PK, `operation_id` UNIQUE, `record` the `Service` JSON); `controllers`
// (`operation_id` PK, `epoch`, `sequence_floor`, `input_closed` 0/1); `input` (`operation_id`,
// `sequence`, `epoch`, `action` the `InputAction` JSON, `state` accepted, applied, superseded or
// abandoned, `written_bytes`; PK (operation_id, sequence)); `runtimes` (`id` PK, `kind`, `root`:
// the offered runtime installations).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/sqlite/connection.h"
#include "processes/profiles/profile.h"
#include "processes/records.h"

namespace ksd::processes {

// The code of the error a lookup gives when the journal has no such row.
inline constexpr std::string_view kNoRows = "NO_ROWS";
kest::Error no_rows();

// Opens a file for reading and writing, creating it 0600 when missing, without following
// a final link and closed on exec; it must be a regular file without group or other bits.
kest::Result<kest::files::Fd> private_file(const std::filesystem::path& path);

// The places in the process manager's folder ("processes" under the state directory).
struct Layout {
  std::filesystem::path root;
  std::filesystem::path journal() const { return root / "operations.sqlite"; }
  // The journal's write-ahead log, which SQLite keeps beside it.
  std::filesystem::path journal_log() const { return root / "operations.sqlite-wal"; }
  std::filesystem::path manager_lock() const { return root / "manager.lock"; }
  std::filesystem::path logs() const { return root / "logs"; }
  std::filesystem::path supervisors() const { return root / "supervisors"; }
  std::filesystem::path scratch() const { return root / "scratch"; }
  // The gateway relays of agent operations: a private folder of a secret name each,
  // holding "gateway.sock" and "operation" (the operation's id).
  std::filesystem::path relays() const { return root / "relays"; }
  // Held by an operation's supervisor for as long as it lives.
  std::filesystem::path supervisor_lock(std::string_view operation_id) const {
    return supervisors() / (std::string(operation_id) + ".lock");
  }
};

// Opens (creating when `create`) the journal, guards its format (a newer journal is
// refused untouched) and makes its tables.
kest::Result<kest::sqlite::Connection> open_journal(const Layout& layout, bool create);

// Puts on the disk every commit made so far: one made with synchronous=NORMAL (the
// supervisor's "started") survives a crash of any process at once, a power loss only
// from here on. A later FULL commit or a checkpoint does the same.
kest::Result<void> make_durable(const Layout& layout);

// The stored snapshot; "PROCESS_UNKNOWN" when the journal has no such operation.
kest::Result<Snapshot> snapshot(kest::sqlite::Connection& journal, std::string_view operation_id);
// The stored admitted command; "PROCESS_UNKNOWN" when the operation is unknown.
kest::Result<BashCommand> load_command(kest::sqlite::Connection& journal, std::string_view operation_id);
kest::Result<profiles::Profile> load_profile(kest::sqlite::Connection& journal, std::string_view operation_id);

// Appends the next numbered fact and moves the stored snapshot with it: started makes
// it running, outcome_unknown outcome_unknown, exited and not_started `final_phase`.
// Must run inside a transaction that the caller commits; `snapshot` is updated.
kest::Result<void> append_fact(kest::sqlite::Connection& journal, Snapshot& snapshot, const Fact& fact,
                               Phase final_phase = Phase::failed);
// Stores a changed snapshot (inside the caller's transaction).
kest::Result<void> store_snapshot(kest::sqlite::Connection& journal, const Snapshot& snapshot);

// Milliseconds since the UNIX epoch of a system time.
int64_t unix_ms(std::chrono::system_clock::time_point time);
// Whether the operation's process lease ended before `now` (a closed lease has not).
kest::Result<bool> lease_expired(kest::sqlite::Connection& journal, std::string_view operation_id,
                                 std::chrono::system_clock::time_point now);

}  // namespace ksd::processes
