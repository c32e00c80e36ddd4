/*
 * Opens the store's databases, runs single-value queries and keeps the database files private to
 * their owner. Failures of the SQLite layer become DbError through db(), which calls db_error.
 */
#include "store/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/files/fd.h"

namespace ksfs_mount::store {

DbError db_error(const kest::Error& error) {
  // An error without a SQLite code reads as 0, which is SQLITE_OK; it becomes 1, SQLITE_ERROR, so
  // that a failure never looks like success.
  int code = kest::sqlite::result_code(error);
  return DbError(code == 0 ? 1 : code, error.chain());
}

DbResult<Connection> open_database(const std::filesystem::path& path, kest::sqlite::OpenMode mode) {
  kest::sqlite::Options options;
  options.mode = mode;
  options.wal = false;
  options.foreign_keys = false;
  options.synchronous = kest::sqlite::Synchronous::normal;
  return db(Connection::open(path, options));
}

DbResult<std::optional<int64_t>> query_int(Connection& connection, std::string_view sql) {
  auto statement = db(connection.prepare(sql));
  if (!statement) return kest::unexpected(statement.error());
  auto row = db(statement->step());
  if (!row) return kest::unexpected(row.error());
  // An aggregate such as max() over an empty table gives one row holding NULL, which reads as none
  // here, not as 0.
  if (!*row || statement->column_is_null(0)) return std::optional<int64_t>();
  return std::optional<int64_t>(statement->column_int64(0));
}

DbResult<std::optional<std::string>> query_text(Connection& connection, std::string_view sql) {
  auto statement = db(connection.prepare(sql));
  if (!statement) return kest::unexpected(statement.error());
  auto row = db(statement->step());
  if (!row) return kest::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  // Copied, since the column's text does not outlive the statement.
  return std::optional<std::string>(std::string(statement->column_text(0)));
}

IoResult<void> ensure_private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the path fail. The mode counts only when the file is
  // created.
  kest::files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return kest::unexpected(IoError::os(errno, "open " + path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return kest::unexpected(IoError::os(errno, "stat " + path.string()));
  // Only the owner's bits are kept: 0644 becomes 0600. Working on the descriptor changes the very
  // file that was looked at.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0)
    return kest::unexpected(IoError::os(errno, "chmod " + path.string()));
  return {};
}

}  // namespace ksfs_mount::store
