/*
 * Keeps the operations, their receipts and their leases in an SQLite journal, and turns the stored
 * JSON back into records. Opening the journal prepares the file and its tables; the load functions
 * then read one row by operation id. Progress goes through append_fact, which numbers a fact,
 * derives the new phase from it and stores the changed snapshot. The functions work on the
 * connection they are given and start no transaction of their own.
 */
#include "processes/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files/private.h"
#include "daemon_lifecycle/journal_guard.h"

namespace ksd::processes {

namespace {

// The tables, written down in ARCHITECTURE.md.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS operations(
  id TEXT PRIMARY KEY,
  command TEXT NOT NULL,
  snapshot TEXT NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0,
  lease_id TEXT NOT NULL,
  read_only INTEGER NOT NULL,
  prepared_unix_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS receipts(
  operation_id TEXT NOT NULL REFERENCES operations(id),
  sequence INTEGER NOT NULL,
  fact TEXT NOT NULL,
  PRIMARY KEY(operation_id, sequence)
);
CREATE TABLE IF NOT EXISTS leases(
  operation_id TEXT PRIMARY KEY REFERENCES operations(id),
  expires_unix_ms INTEGER NOT NULL,
  closed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS operation_profiles(
  operation_id TEXT PRIMARY KEY REFERENCES operations(id),
  profile TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS services(
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL UNIQUE REFERENCES operations(id),
  record TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS controllers(
  operation_id TEXT PRIMARY KEY REFERENCES operations(id),
  epoch INTEGER NOT NULL,
  sequence_floor INTEGER NOT NULL,
  input_closed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS input(
  operation_id TEXT NOT NULL REFERENCES operations(id),
  sequence INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  action TEXT NOT NULL,
  state TEXT NOT NULL,
  written_bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(operation_id, sequence)
);
CREATE TABLE IF NOT EXISTS runtimes(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  root TEXT NOT NULL
);
)";

// The answer of the load functions when no row has the operation's id.
kest::Error unknown() { return kest::Error::with_code("PROCESS_UNKNOWN"); }

}  // namespace

kest::Error no_rows() { return kest::Error("query returned no rows").set_code(std::string(kNoRows)); }

kest::Result<kest::files::Fd> private_file(const std::filesystem::path& path) {
  return kest::files::open_private_file(path, O_RDWR | O_CREAT, 0600);
}

// With `create` false, neither the folder nor the file is made here, so both are expected to
// exist.
kest::Result<kest::sqlite::Connection> open_journal(const Layout& layout, bool create) {
  if (create) {
    TRY_CONTEXT("create the process manager's folder", kest::files::ensure_private_directory(layout.root));
    // Only the creation with owner-only access matters; the descriptor is closed at once and
    // SQLite opens the file by its path afterwards.
    TRY_CONTEXT("create operations.sqlite", private_file(layout.journal()));
  }
  kest::sqlite::Options options;
  options.mode = kest::sqlite::OpenMode::read_write;
  // Full synchronisation makes SQLite flush at its critical points, at the price of slower writes,
  // so that the journal can be relied on after a crash or power loss.
  options.synchronous = kest::sqlite::Synchronous::full;
  options.no_follow = true;
  auto journal = TRY_CONTEXT("open operations.sqlite", kest::sqlite::Connection::open(layout.journal(), options));
  // The guard comes before the schema, so a journal it refuses gets no tables from here.
  TRY(daemon_lifecycle::guard_journal(journal));
  // Every table is created only if it is missing, so this can run on each open. It does not alter
  // a table that exists: a column added to the schema text would not reach an older journal.
  TRY(journal.exec(kSchema));
  return journal;
}

kest::Result<void> make_durable(const Layout& layout) {
  // Without a log every commit is already in the journal file, synchronised by the
  // checkpoint that removed the log.
  kest::files::Fd log(::open(layout.journal_log().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!log) {
    if (errno == ENOENT) return {};
    return kest::fail_errno("open the journal's log");
  }
  // fdatasync works on the file, not on one descriptor's writes, so this separate read-only
  // descriptor also flushes what SQLite wrote to the log.
  if (::fdatasync(log.get()) != 0) return kest::fail_errno("synchronise the journal's log");
  return {};
}

kest::Result<Snapshot> snapshot(kest::sqlite::Connection& journal, std::string_view operation_id) {
  auto stmt = TRY(journal.prepare("SELECT snapshot FROM operations WHERE id = ?1"));
  TRY(stmt.bind(1, operation_id));
  // A missing row gives PROCESS_UNKNOWN, while a row whose text cannot be turned into a snapshot
  // gives a different error, so callers can tell the two apart.
  if (!TRY(stmt.step())) return kest::fail(unknown());
  auto value = TRY(kest::json::parse(stmt.column_text(0)));
  return TRY_CONTEXT("stored snapshot", snapshot_from_json(value));
}

kest::Result<BashCommand> load_command(kest::sqlite::Connection& journal, std::string_view operation_id) {
  auto stmt = TRY(journal.prepare("SELECT command FROM operations WHERE id = ?1"));
  TRY(stmt.bind(1, operation_id));
  if (!TRY(stmt.step())) return kest::fail(unknown());
  auto value = TRY(kest::json::parse(stmt.column_text(0)));
  return TRY_CONTEXT("stored command", command_from_json(value));
}

// Profiles have their own table, so PROCESS_UNKNOWN here can also mean that the operation exists
// but has no stored profile.
kest::Result<profiles::Profile> load_profile(kest::sqlite::Connection& journal, std::string_view operation_id) {
  auto stmt = TRY(journal.prepare("SELECT profile FROM operation_profiles WHERE operation_id = ?1"));
  TRY(stmt.bind(1, operation_id));
  if (!TRY(stmt.step())) return kest::fail(unknown());
  return TRY_CONTEXT("stored profile", profiles::parse(stmt.column_text(0)));
}

// Updates the row named by the snapshot's own operation id and never inserts one, so the operation
// must already be in the journal.
kest::Result<void> store_snapshot(kest::sqlite::Connection& journal, const Snapshot& snapshot) {
  auto text = TRY(dump(snapshot));
  auto stmt = TRY(journal.prepare("UPDATE operations SET snapshot = ?2 WHERE id = ?1"));
  TRY(stmt.bind_all(snapshot.operation_id, text));
  return stmt.run();
}

// Writes the receipt, closes the lease if the operation has finished, and stores the snapshot.
// These are separate statements, so they take effect together only inside a transaction held by
// the caller. The caller's snapshot is changed in place before the last write; after an error it
// may be ahead of the journal and should be read again.
kest::Result<void> append_fact(kest::sqlite::Connection& journal, Snapshot& snapshot, const Fact& fact,
                               Phase final_phase) {
  // A snapshot at sequence 4 gets receipt 5. The primary key on operation and sequence refuses a
  // second receipt 5, so an outdated snapshot fails at the insert before it changes anything.
  uint64_t sequence = snapshot.daemon_sequence + 1;
  auto text = TRY(dump(fact));
  auto insert = TRY(journal.prepare("INSERT INTO receipts(operation_id, sequence, fact) VALUES(?1, ?2, ?3)"));
  TRY(insert.bind_all(snapshot.operation_id, static_cast<int64_t>(sequence), text));
  TRY(insert.run());
  snapshot.daemon_sequence = sequence;
  // Only these facts move the phase; another fact adds a receipt and leaves the phase alone.
  // `final_phase` is used just for an exit or a start that did not happen, since the fact's type
  // alone does not choose the final phase.
  if (const auto* started = std::get_if<facts::Started>(&fact)) {
    snapshot.phase = Phase::running;
    snapshot.process_id = started->process_id;
  } else if (std::holds_alternative<facts::OutcomeUnknown>(fact)) {
    snapshot.phase = Phase::outcome_unknown;
  } else if (std::holds_alternative<facts::Exited>(fact) || std::holds_alternative<facts::NotStarted>(fact)) {
    snapshot.phase = final_phase;
  }
  // A closed lease no longer counts as expired in lease_expired, so a finished operation is not
  // reported there when its time runs out.
  if (finished(snapshot.phase)) {
    auto close = TRY(journal.prepare("UPDATE leases SET closed = 1 WHERE operation_id = ?1"));
    TRY(close.bind(1, snapshot.operation_id));
    TRY(close.run());
  }
  return store_snapshot(journal, snapshot);
}

// Wall-clock time is used because the stored values must keep their meaning across restarts, which
// a steady clock does not promise.
int64_t unix_ms(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

kest::Result<bool> lease_expired(kest::sqlite::Connection& journal, std::string_view operation_id,
                                 std::chrono::system_clock::time_point now) {
  auto stmt = TRY(journal.prepare("SELECT expires_unix_ms, closed FROM leases WHERE operation_id = ?1"));
  TRY(stmt.bind(1, operation_id));
  // An operation without a lease row has nothing that can run out, so it is reported as not
  // expired, like one whose lease is closed.
  if (!TRY(stmt.step())) return false;
  if (stmt.column_int64(1) != 0) return false;
  // The limit itself counts as expired: with a stored value of 1000, a time of 999 gives false and
  // 1000 gives true.
  return stmt.column_int64(0) <= unix_ms(now);
}

}  // namespace ksd::processes
