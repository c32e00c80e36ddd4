/*
 * Judges from two SQLite journals under "processes" whether work is still held there.
 * inspect_custody goes through both files, checks each format before looking at tables, and clears
 * idle on the first sign of unfinished work while also collecting the journal version.
 * custody_idle asks a narrower question of operations.sqlite alone. A missing directory, file or
 * table counts as nothing held, while an SQLite error or a snapshot that cannot be read is
 * returned as an error and not as an answer.
 */
#include "daemon_update/custody.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace ksd::daemon_update {
namespace {

namespace fs = std::filesystem;

kest::unexpected<kest::Error> coded(std::string_view code) {
  return kest::fail(kest::Error::with_code(std::string(code)));
}

// One journal connection that only reads, without SQLite's mutex, closed on drop. It is
// opened for writing so that SQLite can roll back what a writer stopped in the middle of
// a transaction left behind (a read-only connection fails on that); it writes nothing else.
class Journal {
 public:
  static kest::Result<Journal> open(const fs::path& path) {
    sqlite3* db = nullptr;
    // Without the CREATE flag a missing file is an error and no empty database is made. NOFOLLOW
    // refuses a symbolic link, in line with the lstat check in journal_exists.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // SQLite usually hands out a handle even when opening fails, so it is wrapped before rc is
    // tested and gets closed on both paths.
    Journal journal(db);
    if (rc != SQLITE_OK) return kest::fail("open " + path.string() + ": " + sqlite3_errstr(rc));
    // Waits up to 100 ms for a writer's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 100);
    if (sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK)
      return journal.failure("query_only");
    return journal;
  }
  // The source is left with null, which sqlite3_close accepts as a no-op, so the handle is closed
  // once.
  Journal(Journal&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ~Journal() { sqlite3_close(db_); }

  // Whether the journal has the table yet: a journal whose writer was stopped before it
  // made its tables holds nothing.
  kest::Result<bool> has_table(std::string_view table) {
    bool found = false;
    // The name is pasted into the SQL text, so callers must pass a fixed name without quotes, as
    // those below do.
    const std::string sql = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='" + std::string(table) + "'";
    TRY(each(sql.c_str(), [&](sqlite3_stmt*) -> kest::Result<> {
      found = true;
      return {};
    }));
    return found;
  }

  // Runs `sql`, calling `row` for every result row; stops at the first error.
  kest::Result<> each(const char* sql, const std::function<kest::Result<>(sqlite3_stmt*)>& row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return failure("prepare");
    kest::Result<> result;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        // The message is taken before sqlite3_finalize, while it still describes this step. Errors
        // leave the loop by break so that the statement is finalized on every path.
        result = failure("step");
        break;
      }
      result = row(stmt);
      if (!result) break;
    }
    sqlite3_finalize(stmt);
    return result;
  }

 private:
  explicit Journal(sqlite3* db) : db_(db) {}
  kest::unexpected<kest::Error> failure(std::string_view what) const {
    return kest::fail(std::string(what) + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
};

// The journal at `path` when it exists; it must be a regular file itself.
kest::Result<bool> journal_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return kest::fail_errno("lstat " + path.string());
  }
  // lstat does not follow links, so a symbolic link is refused here even if it points to a regular
  // file.
  if (!S_ISREG(st.st_mode)) return coded(kInvalidJournalFile);
  return true;
}

struct Snapshot {
  std::string phase;
  uint64_t daemon_sequence = 0;
  uint64_t acknowledged_sequence = 0;
};

// The three fields the check needs; the rest of the snapshot belongs to the process manager.
kest::Result<Snapshot> read_snapshot(sqlite3_stmt* stmt) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // Asked for after sqlite3_column_text, so that the size is that of the UTF-8 text. A NULL column
  // gives a null pointer and size 0 and is parsed as empty text.
  const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
  // The limit is in bytes, and exactly 16384 is still accepted.
  if (size > 16384) return coded(kInvalidCustodySnapshot);
  auto value = TRY(kest::json::parse(std::string_view(text ? text : "", size)));
  if (!value.is_object()) return kest::fail("operation snapshot is not an object");
  Snapshot s;
  s.phase = TRY(kest::json::as<std::string>(value.contains("phase") ? value["phase"] : kest::json::Json(), "phase"));
  // Both sequence numbers are optional and stay 0 when absent; with neither present the
  // acknowledgement test is met as 0 >= 0.
  if (value.contains("daemon_sequence"))
    s.daemon_sequence = TRY(kest::json::as<uint64_t>(value["daemon_sequence"], "daemon_sequence"));
  if (value.contains("acknowledged_sequence"))
    s.acknowledged_sequence = TRY(kest::json::as<uint64_t>(value["acknowledged_sequence"], "acknowledged_sequence"));
  return s;
}

bool live(const Snapshot& s) { return s.phase == "prepared" || s.phase == "running"; }

}  // namespace

kest::Result<Custody> inspect_custody(const fs::path& root) {
  const auto processes = root / "processes";
  struct stat st {};
  if (::lstat(processes.c_str(), &st) == 0) {
    // An absent directory is no error: the lookups below then find neither journal.
    if (!S_ISDIR(st.st_mode)) return coded(kInvalidProcessDirectory);
  } else if (errno != ENOENT) {
    return kest::fail_errno("lstat " + processes.string());
  }
  Custody custody;
  bool any = false;
  uint32_t version = 0;
  for (const char* name : {"operations.sqlite", "wire.sqlite"}) {
    const auto path = processes / name;
    if (!TRY(journal_exists(path))) continue;
    any = true;
    auto journal = TRY(Journal::open(path));
    uint32_t user_version = 0;
    TRY(journal.each("PRAGMA user_version", [&](sqlite3_stmt* stmt) -> kest::Result<> {
      // The cast makes a negative version large: -1 becomes 4294967295 and is refused below as
      // unsupported.
      user_version = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
      return {};
    }));
    if (user_version >= 5) return kest::fail("JOURNAL_FORMAT_UNSUPPORTED: " + std::to_string(user_version));
    // An unstamped journal counts as version 1, and the higher of the two files wins: 0 and 3 give
    // 3, 0 alone gives 1.
    version = std::max(version, std::max(user_version, 1u));
    if (std::string_view(name) == "operations.sqlite") {
      if (!TRY(journal.has_table("operations"))) continue;
      TRY(journal.each("SELECT snapshot,resolved FROM operations", [&](sqlite3_stmt* stmt) -> kest::Result<> {
        const auto s = TRY(read_snapshot(stmt));
        const bool resolved = sqlite3_column_int64(stmt, 1) != 0;
        // Being finished is not enough. A phase that is not live, with daemon_sequence 7 and
        // acknowledged_sequence 6, is still unsettled, and "outcome_unknown" also needs its
        // resolved flag. Later rows are read even once idle is false, so a damaged one is still
        // reported.
        const bool settled = !live(s) && !(s.phase == "outcome_unknown" && !resolved) &&
                             s.acknowledged_sequence >= s.daemon_sequence;
        if (!settled) custody.idle = false;
        return {};
      }));
    } else {
      const bool resources = TRY(journal.has_table("resource_controls"));
      const bool inputs = TRY(journal.has_table("input_controls"));
      if (!resources && !inputs) continue;
      // A missing table is replaced by the constant 0, because naming it would make the statement
      // fail to prepare. With input_controls alone the query is "SELECT 0 OR EXISTS(...)".
      const std::string query =
          std::string("SELECT ") +
          (resources ? "EXISTS(SELECT 1 FROM resource_controls WHERE acknowledged=0)" : "0") + " OR " +
          (inputs ? "EXISTS(SELECT 1 FROM input_controls WHERE final_ack=0)" : "0");
      // Left empty until a row arrives, which keeps "no answer" apart from "nothing held".
      std::optional<bool> held;
      TRY(journal.each(query.c_str(),
          [&](sqlite3_stmt* stmt) -> kest::Result<> {
            held = sqlite3_column_int64(stmt, 0) != 0;
            return {};
          }));
      if (!held) return kest::fail("wire journal gave no answer");
      if (*held) custody.idle = false;
    }
  }
  // With neither file present, version is still 0, so the current format is reported instead.
  custody.journal = any ? version : kCurrentJournal;
  return custody;
}

// Looks at the phase alone: unacknowledged sequences, unresolved outcomes and the wire journal do
// not count, so this can be true while inspect_custody reports custody that is not idle.
kest::Result<bool> custody_idle(const fs::path& root) {
  const auto path = root / "processes" / "operations.sqlite";
  if (!TRY(journal_exists(path))) return true;
  auto journal = TRY(Journal::open(path));
  if (!TRY(journal.has_table("operations"))) return true;
  bool idle = true;
  TRY(journal.each("SELECT snapshot FROM operations", [&](sqlite3_stmt* stmt) -> kest::Result<> {
    // Rows after the first live one are not parsed, so a damaged snapshot there does not turn the
    // answer into an error.
    if (!idle) return {};  // answered by an earlier row
    const auto s = TRY(read_snapshot(stmt));
    if (live(s)) idle = false;
    return {};
  }));
  return idle;
}

}  // namespace ksd::daemon_update
