/*
 * Reads a result column only after checking its storage class, because SQLite's own column reads
 * convert a value of another class instead of failing. The integer, text and blob reads all go
 * through type() and either return the value or a mismatch error naming the column and the class
 * found.
 */
#include "store/columns.h"

#include <sqlite3.h>

#include <limits>

namespace ksfs_mount::store {

int Columns::type(int i) const { return sqlite3_column_type(row_.handle(), i); }
bool Columns::is_null(int i) const { return type(i) == SQLITE_NULL; }

DbError Columns::mismatch(int i, std::string_view wanted) const {
  // Indexed by SQLite's type codes, which run from 1 (integer) to 5 (null), so entry 0 is only a
  // filler.
  static constexpr const char* kNames[] = {"", "integer", "real", "text", "blob", "null"};
  const int found = type(i);
  return DbError(SQLITE_MISMATCH, "column " + std::to_string(i) + ": expected " + std::string(wanted) +
                                      ", found " + (found >= 1 && found <= 5 ? kNames[found] : "unknown"));
}

DbError Columns::out_of_range(int i, int64_t value) {
  return DbError(SQLITE_RANGE,
                 "column " + std::to_string(i) + ": value " + std::to_string(value) + " out of range");
}

DbResult<int64_t> Columns::i64(int i) const {
  if (type(i) != SQLITE_INTEGER) return kest::unexpected(mismatch(i, "integer"));
  return row_.column_int64(i);
}

DbResult<Text> Columns::text(int i) const {
  if (type(i) != SQLITE_TEXT) return kest::unexpected(mismatch(i, "text"));
  return Text(row_.column_text(i));
}

DbResult<Bytes> Columns::bytes(int i) const {
  if (type(i) != SQLITE_BLOB) return kest::unexpected(mismatch(i, "blob"));
  return Bytes(row_.column_blob(i));
}

DbResult<int64_t> as_signed(uint64_t value) {
  // Compared as unsigned before the cast: 2^63 - 1 passes, while 2^63 fails rather than turning
  // negative.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return kest::unexpected(
        DbError(SQLITE_RANGE, "value " + std::to_string(value) + " does not fit a signed 64-bit integer"));
  return static_cast<int64_t>(value);
}

}  // namespace ksfs_mount::store
