// Typed reads of result columns by position, for the store's row decoders: a value of
// another storage class fails with the column-type error, a negative value in an
// unsigned column with the out-of-range error, and NULL reads as none where optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.h"
#include "store/error.h"
#include "store/shared_text.h"

namespace ksfs_mount::store {

class Columns {
 public:
  explicit Columns(const Statement& row) : row_(row) {}

  // The column's storage class (SQLITE_INTEGER, SQLITE_TEXT, ... SQLITE_NULL).
  int type(int i) const;
  bool is_null(int i) const;
  DbError mismatch(int i, std::string_view wanted) const;
  static DbError out_of_range(int i, int64_t value);

  DbResult<int64_t> i64(int i) const;
  DbResult<uint64_t> u64(int i) const {
    auto value = i64(i);
    if (!value) return kest::unexpected(value.error());
    if (*value < 0) return kest::unexpected(out_of_range(i, *value));
    return static_cast<uint64_t>(*value);
  }
  DbResult<bool> flag(int i) const {
    auto value = i64(i);
    if (!value) return kest::unexpected(value.error());
    return *value != 0;
  }
  DbResult<Text> text(int i) const;
  DbResult<Bytes> bytes(int i) const;
  template <class T>
  DbResult<std::optional<T>> optional(int i, DbResult<T> (Columns::*read)(int) const) const {
    if (is_null(i)) return std::optional<T>();
    auto value = (this->*read)(i);
    if (!value) return kest::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
  DbResult<std::optional<int64_t>> opt_i64(int i) const { return optional(i, &Columns::i64); }
  DbResult<std::optional<uint64_t>> opt_u64(int i) const { return optional(i, &Columns::u64); }
  DbResult<std::optional<Text>> opt_text(int i) const { return optional(i, &Columns::text); }
  DbResult<std::optional<Bytes>> opt_bytes(int i) const { return optional(i, &Columns::bytes); }

 private:
  const Statement& row_;
};

// An unsigned number as the signed 64-bit integer it is bound as; a larger one fails.
DbResult<int64_t> as_signed(uint64_t value);

// Evaluates a column read; on failure returns its error from the enclosing function.
#define COLUMN(...)                                                    \
  ({                                                                   \
    auto column_ = (__VA_ARGS__);                                      \
    if (!column_) return kest::unexpected(std::move(column_).error()); \
    std::move(column_).value();                                        \
  })

}  // namespace ksfs_mount::store
