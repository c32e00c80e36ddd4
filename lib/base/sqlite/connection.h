// A thin RAII layer over SQLite: connections with WAL, explicit pragmas and an explicit
// busy timeout, statements with a per-connection cache, transactions, update hooks and
// `user_version`. A Connection and its Statements belong to one thread at a time; a
// Transaction must go before its Connection (a Statement may outlive it). Every statement
// is fixed text; values are bound, never spliced into the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kest::sqlite {

// Errors from SQLite carry the primary result code's name as their code ("SQLITE_BUSY",
// "SQLITE_CONSTRAINT", ...); result_code() gives it back as a number (0 when not SQLite).
int result_code(const Error& error);
// True iff the error is SQLITE_BUSY or SQLITE_LOCKED: another connection holds the lock.
bool is_busy(const Error& error);
// The name of a primary result code ("SQLITE_BUSY"), or "SQLITE_UNKNOWN".
std::string_view code_name(int code);

enum class OpenMode { read_only, read_write, read_write_create };
enum class Synchronous { off, normal, full, extra };

struct Options {
  OpenMode mode = OpenMode::read_write_create;
  // How long a statement waits for another connection's lock before SQLITE_BUSY.
  std::chrono::milliseconds busy_timeout{5000};
  // journal_mode=WAL (not applied to read-only connections).
  bool wal = true;
  Synchronous synchronous = Synchronous::full;
  bool foreign_keys = true;
  // Refuse a database path that is a symbolic link.
  bool no_follow = false;
};

class Connection;

// A prepared statement. Parameters and columns are numbered as SQLite numbers them:
// parameters from 1, columns from 0. Texts and blobs read from a row are valid until the
// next step or reset.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();  // a cached statement is reset and handed back to its connection's cache

  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::span<const uint8_t> blob);
  Result<void> bind(int index, std::nullopt_t);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Binds every argument in order, from parameter 1.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Steps once: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows (rows are skipped).
  Result<void> run();
  // Resets to run again; bindings stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  bool column_is_null(int index) const;
  int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string_view column_text(int index) const;
  std::span<const uint8_t> column_blob(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  struct Cache;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<Cache> cache, std::string sql)
      : stmt_(stmt), cache_(std::move(cache)), sql_(std::move(sql)) {}
  Error error(std::string_view what) const;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<Cache> cache_;  // null for uncached statements
  std::string sql_;
};

enum class Change { insert, update, remove };
// Called after a row changes, on the connection's thread, inside the changing statement:
// it must not use the connection. SQLite skips it for a DELETE without WHERE on a table
// without triggers (its truncate shortcut), and for WITHOUT ROWID tables.
using UpdateHook = std::function<void(Change change, std::string_view database, std::string_view table, int64_t rowid)>;

class Connection {
 public:
  // Opens the database and applies the options' pragmas; fails with the SQLite code.
  static Result<Connection> open(const std::filesystem::path& path, const Options& options = {});
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs a fixed script of statements (schema, pragmas). Never pass outside input here.
  Result<void> exec(std::string_view fixed_script);
  // A statement from the cache, prepared on first use; reset and with cleared bindings.
  Result<Statement> prepare(std::string_view sql);
  // A statement outside the cache, finalized when dropped.
  Result<Statement> prepare_uncached(std::string_view sql);

  Result<int64_t> user_version();
  Result<void> set_user_version(int64_t version);

  int64_t last_insert_rowid() const;
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t changes() const;
  bool in_transaction() const;

  // Registers the update hook (replacing the earlier one); an empty function removes it.
  void set_update_hook(UpdateHook hook);

  sqlite3* handle() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

enum class TransactionMode { deferred, immediate, exclusive };

// A transaction that is rolled back when dropped without commit().
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, TransactionMode mode = TransactionMode::deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace kest::sqlite
