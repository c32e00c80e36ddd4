// Small helpers over the SQLite layer for the store: its failures as `DbError`, the
// first column of a query, and the file modes of the store's database files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.h"
#include "store/error.h"

namespace ksfs_mount::store {

using kest::sqlite::Connection;
using kest::sqlite::Statement;

DbError db_error(const kest::Error& error);

template <class T>
DbResult<T> db(kest::Result<T>&& result) {
  if (!result) return kest::unexpected(db_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(result).value();
}

// Opens `path` with the store's own settings applied afterwards (none of the layer's).
DbResult<Connection> open_database(const std::filesystem::path& path, kest::sqlite::OpenMode mode);

// Runs a query without parameters and reads its first row's first column as an
// integer; none when there is no row.
DbResult<std::optional<int64_t>> query_int(Connection& connection, std::string_view sql);
// The same for a text column.
DbResult<std::optional<std::string>> query_text(Connection& connection, std::string_view sql);

// Runs a query without parameters and reads every row with `read`; the first failing
// row ends it with that error.
template <class T, class Read>
DbResult<std::vector<T>> collect(Connection& connection, std::string_view sql, Read&& read) {
  auto statement = db(connection.prepare(sql));
  if (!statement) return kest::unexpected(statement.error());
  std::vector<T> rows;
  for (;;) {
    auto more = db(statement->step());
    if (!more) return kest::unexpected(more.error());
    if (!*more) break;
    auto row = read(*statement);
    if (!row) return kest::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Prepares `sql`, binds `args` in order and runs it; the number of rows it changed.
template <class... Args>
DbResult<int64_t> run(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = db(connection.prepare(sql));
  if (!statement) return kest::unexpected(statement.error());
  if (auto bound = db(statement->bind_all(args...)); !bound) return kest::unexpected(bound.error());
  if (auto ran = db(statement->run()); !ran) return kest::unexpected(ran.error());
  return connection.changes();
}

// Creates the file with mode 0600 when missing and takes group and other access away
// from an existing one, so that SQLite (and its -wal and -shm files) stays private.
IoResult<void> ensure_private_file(const std::filesystem::path& path);

}  // namespace ksfs_mount::store
