/*
 * Wraps SQLite connections, prepared statements and transactions in owning objects that report
 * failures as Result values. prepare takes an idle statement with the same text from the
 * connection's cache or compiles a new one; destroying that statement returns it to the cache, or
 * finalizes it once the connection is closed. Connection state sits in a heap object whose address
 * survives a move of the Connection, which the update hook relies on. A Transaction borrows its
 * Connection and rolls back on destruction unless already finished. Errors carry the primary
 * code's name, which is_busy maps back to a number.
 */
#include "base/sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace kest::sqlite {

namespace {

struct CodeName {
  int code;
  std::string_view name;
};

// The primary result codes and their names.
constexpr std::array<CodeName, 31> kCodeNames{{
    {SQLITE_OK, "SQLITE_OK"},           {SQLITE_ERROR, "SQLITE_ERROR"},
    {SQLITE_INTERNAL, "SQLITE_INTERNAL"}, {SQLITE_PERM, "SQLITE_PERM"},
    {SQLITE_ABORT, "SQLITE_ABORT"},     {SQLITE_BUSY, "SQLITE_BUSY"},
    {SQLITE_LOCKED, "SQLITE_LOCKED"},   {SQLITE_NOMEM, "SQLITE_NOMEM"},
    {SQLITE_READONLY, "SQLITE_READONLY"}, {SQLITE_INTERRUPT, "SQLITE_INTERRUPT"},
    {SQLITE_IOERR, "SQLITE_IOERR"},     {SQLITE_CORRUPT, "SQLITE_CORRUPT"},
    {SQLITE_NOTFOUND, "SQLITE_NOTFOUND"}, {SQLITE_FULL, "SQLITE_FULL"},
    {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"}, {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"},
    {SQLITE_EMPTY, "SQLITE_EMPTY"},     {SQLITE_SCHEMA, "SQLITE_SCHEMA"},
    {SQLITE_TOOBIG, "SQLITE_TOOBIG"},   {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"},
    {SQLITE_MISMATCH, "SQLITE_MISMATCH"}, {SQLITE_MISUSE, "SQLITE_MISUSE"},
    {SQLITE_NOLFS, "SQLITE_NOLFS"},     {SQLITE_AUTH, "SQLITE_AUTH"},
    {SQLITE_FORMAT, "SQLITE_FORMAT"},   {SQLITE_RANGE, "SQLITE_RANGE"},
    {SQLITE_NOTADB, "SQLITE_NOTADB"},   {SQLITE_NOTICE, "SQLITE_NOTICE"},
    {SQLITE_WARNING, "SQLITE_WARNING"}, {SQLITE_ROW, "SQLITE_ROW"},
    {SQLITE_DONE, "SQLITE_DONE"},
}};

// `detail` is the specific message when there is one; null falls back to the library's generic
// text for `code`. The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is
// 517, and 517 & 0xff is 5, so the error is named SQLITE_BUSY.
Error sqlite_error(std::string_view what, int code, const char* detail) {
  std::string message(what);
  message += ": ";
  message += detail ? detail : sqlite3_errstr(code);
  return Error(std::move(message)).set_code(std::string(code_name(code & 0xff)));
}

// sqlite3_errmsg describes the latest call on `db`, so this must run before anything else uses the
// connection. A null `db` leaves the generic text.
Error connection_error(sqlite3* db, std::string_view what, int code) {
  return sqlite_error(what, code, db ? sqlite3_errmsg(db) : nullptr);
}

// The library counts every allocation under one process-wide mutex unless told not to;
// nothing here reads those counts, and every thread's queries contended on it. Set once,
// before the library initializes (a later call is refused and changes nothing).
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

constexpr std::string_view synchronous_name(Synchronous s) {
  switch (s) {
    case Synchronous::off: return "OFF";
    case Synchronous::normal: return "NORMAL";
    case Synchronous::full: return "FULL";
    case Synchronous::extra: return "EXTRA";
  }
  // Reached just for a value outside the enumerators, since each of them returns above.
  return "FULL";
}

}  // namespace

// Matches primary codes exactly, so an extended code must be masked first: 5 gives "SQLITE_BUSY",
// 517 gives "SQLITE_UNKNOWN".
std::string_view code_name(int code) {
  for (const auto& row : kCodeNames) {
    if (row.code == code) return row.name;
  }
  return "SQLITE_UNKNOWN";
}

// Inverse of code_name, by the name stored in the error. An error whose name is not in the table,
// such as one made from a plain message, gives 0, the same value as SQLITE_OK.
int result_code(const Error& error) {
  for (const auto& row : kCodeNames) {
    if (row.name == error.code()) return row.code;
  }
  return 0;
}

bool is_busy(const Error& error) {
  int code = result_code(error);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Prepared statements waiting for reuse, by text. Shared with the statements it lent so
// that one outliving a moved or closed connection finalizes itself.
struct Statement::Cache {
  // A multimap because the same text can be lent out several times at once, and each of those
  // statements comes back as its own entry. The transparent comparator lets prepare look up a
  // string_view without building a string.
  std::multimap<std::string, sqlite3_stmt*, std::less<>> idle;
  bool open = true;
  ~Cache() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
  }
};

// Clearing the source's `stmt_` makes its destructor return early, so one object alone gives the
// statement back.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), cache_(std::move(other.cache_)), sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Destroying first returns or finalizes the statement held until now, then the move
    // constructor rebuilds the object in place. The self check matters: without it the statement
    // would be given away before being moved from itself.
    this->~Statement();
    new (this) Statement(std::move(other));
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_ && cache_->open) {
    // Reset ends a half-read query and the locks it holds, and clearing the bindings keeps one
    // user's values from reaching the next borrower of the same text.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->idle.emplace(std::move(sql_), stmt_);
  } else {
    // Taken by uncached statements, which have no cache, and by those that outlived their
    // connection.
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Error Statement::error(std::string_view what) const {
  // The connection is reached through the statement itself, so this works even after the
  // Connection object was moved.
  sqlite3* db = sqlite3_db_handle(stmt_);
  return connection_error(db, what, sqlite3_extended_errcode(db));
}

namespace {
// Turns a bind result into a Result, naming the parameter. Parameter indexes start at 1 in SQLite,
// so index 0 ends up here as SQLITE_RANGE.
Result<void> bound(int rc, const Statement& s, int index) {
  if (rc == SQLITE_OK) return {};
  sqlite3* db = sqlite3_db_handle(s.handle());
  return fail(connection_error(db, "bind parameter " + std::to_string(index), rc));
}
}  // namespace

Result<void> Statement::bind(int index, int64_t value) {
  return bound(sqlite3_bind_int64(stmt_, index, value), *this, index);
}
Result<void> Statement::bind(int index, double value) {
  return bound(sqlite3_bind_double(stmt_, index, value), *this, index);
}
Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes the library copy the bytes during the call, so the caller's text may go
  // away before the statement is stepped.
  return bound(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), *this,
               index);
}
Result<void> Statement::bind(int index, std::span<const uint8_t> blob) {
  // A zero-length blob is still a blob, not NULL.
  static const uint8_t empty = 0;
  // An empty span may have a null data pointer, which SQLite would bind as NULL, so a static byte
  // supplies a valid address for a length of 0.
  const void* data = blob.empty() ? &empty : blob.data();
  return bound(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT), *this, index);
}
Result<void> Statement::bind(int index, std::nullopt_t) { return bound(sqlite3_bind_null(stmt_, index), *this, index); }

// True means a row is ready for the column readers, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset because it reads the connection's last error, which later
  // calls can replace.
  Error e = error("step \"" + std::string(sqlite3_sql(stmt_)) + "\"");
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

// Discards any rows and runs to the end. On failure step has already reset the statement; on
// success it is reset here, so it can be run again with its bindings intact.
Result<void> Statement::run() {
  while (TRY(step())) {
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }
std::string_view Statement::column_text(int index) const {
  // The text is fetched before its length, because fetching may convert the value to UTF-8 and the
  // length must be that of the converted form. The view points into the statement and ends with
  // the next step, reset or destruction. NULL yields an empty view, so column_is_null is needed to
  // tell it from empty text.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}
std::span<const uint8_t> Statement::column_blob(int index) const {
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both become an
  // empty span. The span has the same short life as a text view.
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::span<const uint8_t>(p, static_cast<size_t>(n)) : std::span<const uint8_t>();
}

struct Connection::State {
  sqlite3* db = nullptr;
  std::shared_ptr<Statement::Cache> cache = std::make_shared<Statement::Cache>();
  UpdateHook hook;
  ~State() {
    // Closing the cache first makes statements still lent out finalize themselves instead of
    // coming back. The list is cleared after finalizing because ~Cache walks it again later, and a
    // leftover entry would be finalized twice.
    cache->open = false;
    for (auto& [sql, stmt] : cache->idle) sqlite3_finalize(stmt);
    cache->idle.clear();
    // close_v2 waits for statements still lent out to be finalized.
    if (db) sqlite3_close_v2(db);
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, const Options& options) {
  auto state = std::make_unique<State>();
  int flags = SQLITE_OPEN_EXRESCODE;
  switch (options.mode) {
    case OpenMode::read_only: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::read_write_create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  configure_library();
  std::string what = "open database " + path.string();
  int rc = sqlite3_open_v2(path.c_str(), &state->db, flags, nullptr);
  // SQLite can hand back a handle even when opening fails. The error message is read from it
  // first, then `state` closes it on the way out.
  if (rc != SQLITE_OK) return fail(connection_error(state->db, what, rc));
  sqlite3_extended_result_codes(state->db, 1);
  // Negative timeouts become 0, which means no waiting, and large ones stop at INT32_MAX so the
  // cast to int cannot overflow.
  auto busy_ms = std::clamp<int64_t>(options.busy_timeout.count(), 0, INT32_MAX);
  rc = sqlite3_busy_timeout(state->db, static_cast<int>(busy_ms));
  if (rc != SQLITE_OK) return fail(connection_error(state->db, what, rc));
  Connection connection(std::move(state));
  // A read-only connection cannot switch the journal mode, so it takes the database as it is.
  if (options.wal && options.mode != OpenMode::read_only) {
    auto stmt = TRY_CONTEXT(what, connection.prepare_uncached("PRAGMA journal_mode=WAL"));
    bool row = TRY_CONTEXT(what, stmt.step());
    if (!row || stmt.column_text(0) != "wal") {
      return fail(Error(what + ": the database refused write-ahead logging").set_code("SQLITE_ERROR"));
    }
  }
  std::string pragmas = "PRAGMA synchronous=" + std::string(synchronous_name(options.synchronous)) +
                        "; PRAGMA foreign_keys=" + (options.foreign_keys ? "ON" : "OFF") + ";";
  TRY_CONTEXT(what, connection.exec(pragmas));
  return connection;
}

Result<void> Connection::exec(std::string_view fixed_script) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string script(fixed_script);
  char* message = nullptr;
  int rc = sqlite3_exec(state_->db, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // `message` belongs to the library's allocator, so it is copied into the error before being
    // freed.
    Error e = sqlite_error("exec", rc, message);
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto& idle = state_->cache->idle;
  if (auto it = idle.find(sql); it != idle.end()) {
    sqlite3_stmt* stmt = it->second;
    std::string key(sql);
    // Removing the entry gives the borrower sole use of the statement. Preparing the same text
    // again meanwhile finds another idle copy or compiles one.
    idle.erase(it);
    return Statement(stmt, state_->cache, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return fail(connection_error(state_->db, "prepare \"" + std::string(sql) + "\"", rc));
  // Blank or comment-only text compiles without error to a null statement. It is refused here
  // because a null `stmt_` marks a moved-from Statement.
  if (!stmt) return fail(Error("prepare: empty statement").set_code("SQLITE_MISUSE"));
  return Statement(stmt, state_->cache, std::string(sql));
}

Result<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(connection_error(state_->db, "prepare \"" + std::string(sql) + "\"", rc));
  if (!stmt) return fail(Error("prepare: empty statement").set_code("SQLITE_MISUSE"));
  // The null cache makes the destructor finalize this statement, which suits text that is run
  // once.
  return Statement(stmt, nullptr, std::string());
}

Result<int64_t> Connection::user_version() {
  auto stmt = TRY(prepare("PRAGMA user_version"));
  if (!TRY(stmt.step())) return fail("user_version: no row");
  return stmt.column_int64(0);
}

Result<void> Connection::set_user_version(int64_t version) {
  // PRAGMA takes no bound parameters; the text is built from an integer only.
  if (version < INT32_MIN || version > INT32_MAX) return fail("user_version out of range: " + std::to_string(version));
  return exec("PRAGMA user_version=" + std::to_string(version));
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(state_->db); }
int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }
// SQLite leaves autocommit mode while an explicit transaction is open, so 0 means one is active.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }
sqlite3* Connection::handle() const { return state_->db; }

void Connection::set_update_hook(UpdateHook hook) {
  state_->hook = std::move(hook);
  // An empty hook unregisters the callback, so the lambda below does not call an empty function.
  if (!state_->hook) {
    sqlite3_update_hook(state_->db, nullptr, nullptr);
    return;
  }
  sqlite3_update_hook(
      state_->db,
      [](void* arg, int op, const char* database, const char* table, sqlite3_int64 rowid) {
        auto* state = static_cast<State*>(arg);
        // The operation that is neither an insert nor an update is a delete.
        Change change = op == SQLITE_INSERT ? Change::insert : op == SQLITE_UPDATE ? Change::update : Change::remove;
        state->hook(change, database, table, rowid);
      },
      state_.get());
}

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  const char* sql = mode == TransactionMode::immediate   ? "BEGIN IMMEDIATE"
                    : mode == TransactionMode::exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  auto stmt = TRY(connection.prepare(sql));
  TRY(stmt.run());
  // Keeps a plain pointer, so the Connection must outlive the Transaction and stay at the same
  // address until it is finished.
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A destructor has nobody to report to, so the rollback's result is dropped.
  if (connection_) (void)rollback();
}

Result<void> Transaction::commit() {
  if (!connection_) return fail("transaction already finished");
  auto stmt = TRY(connection_->prepare("COMMIT"));
  // A failed COMMIT (for example SQLITE_BUSY) leaves the transaction open: dropping the
  // Transaction then rolls it back.
  TRY(stmt.run());
  connection_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  // Cleared before any work, so the Transaction counts as finished whatever the outcome, and a
  // second rollback or a later commit reports an error.
  Connection* connection = std::exchange(connection_, nullptr);
  if (!connection) return fail("transaction already finished");
  // An error may have rolled the transaction back already.
  if (!connection->in_transaction()) return {};
  auto stmt = TRY(connection->prepare("ROLLBACK"));
  return stmt.run();
}

}  // namespace kest::sqlite
