// The one error type of every local-store operation: host and database failures
// (`Io`, `Db`) and the store's own refusals, each kind with its fixed display text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/error/expected.h"

namespace ksfs_mount::store {

// A failure of a host file call: an OS error number, or one of a few kinds
// without a number.
class IoError {
 public:
  enum class Kind : uint8_t { Os, NotFound, Unsupported, Interrupted, UnexpectedEnd, Other };

  IoError() = default;
  // The host error `err`; `what` (an operation and path) leads the text when given.
  static IoError os(int err, std::string_view what = {});
  // An error of kind unsupported that still carries the OS error.
  static IoError unsupported(int err, std::string_view what = {});
  // The host error `err` with a text that already names it.
  static IoError os_with_text(int err, std::string text);
  static IoError unexpected_end();
  static IoError other(std::string text);

  Kind kind() const { return kind_; }
  // The OS error number, or 0.
  int os_error() const { return errno_; }
  const std::string& text() const { return text_; }
  bool not_found() const { return kind_ == Kind::NotFound || errno_ == ENOENT; }
  bool storage_full() const { return errno_ == ENOSPC; }

 private:
  Kind kind_ = Kind::Other;
  int errno_ = 0;
  std::string text_;
};

// A failure reported by SQLite: its (extended) result code and its text.
class DbError {
 public:
  DbError() = default;
  DbError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code() const { return code_; }
  int primary() const { return code_ & 0xff; }
  const std::string& message() const { return message_; }
  // SQLITE_CORRUPT or SQLITE_NOTADB: a file that is not a usable database.
  bool damaged() const;

 private:
  int code_ = 0;
  std::string message_;
};

template <class T = void>
using IoResult = kest::expected<T, IoError>;
template <class T = void>
using DbResult = kest::expected<T, DbError>;

class Error {
 public:
  // Declaration order is fixed: it is also the order of the debug names.
  enum class Kind : uint8_t {
    Io,
    Db,
    Locked,
    Corrupt,
    SchemaTooNew,
    NoGeneration,
    NotFound,
    NoAttribute,
    AlreadyExists,
    NotEmpty,
    NotDirectory,
    IsDirectory,
    InvalidName,
    Cycle,
    Unportable,
    NeedsBase,
    OtherBranch,
    OtherRoot,
    Moved,
  };

  struct Row {
    Kind kind;
    std::string_view name;
    // The display text; {text}, {found}, {supported}, {ino}, {generation},
    // {repo_id} and {branch_id} stand for the payload.
    std::string_view display;
  };
  static const std::array<Row, 19>& kinds();

  // An empty I/O failure, only so that result types can hold an Error.
  Error() = default;
  Error(IoError io);  // NOLINT: an I/O failure passes up as `Io`
  Error(DbError db);  // NOLINT: a database failure passes up as `Db`
  // A kind without payload.
  explicit Error(Kind kind) : kind_(kind) {}

  static Error locked() { return Error(Kind::Locked); }
  static Error corrupt(std::string text);
  static Error schema_too_new(int64_t found, int64_t supported);
  static Error no_generation(uint64_t ino, uint64_t generation);
  static Error invalid_name(std::string text);
  static Error unportable(std::string text);
  static Error other_branch(std::string repo_id, std::string branch_id);
  static Error other_root(std::string repo_id, std::string branch_id);

  Kind kind() const { return kind_; }
  const IoError* io() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  const DbError* db() const { return kind_ == Kind::Db ? &db_ : nullptr; }
  const std::string& text() const { return text_; }
  int64_t found() const { return found_; }
  int64_t supported() const { return supported_; }
  uint64_t ino() const { return ino_; }
  uint64_t generation() const { return generation_; }
  const std::string& repo_id() const { return repo_id_; }
  const std::string& branch_id() const { return branch_id_; }

  std::string display() const;
  std::string debug() const;
  // The underlying cause's text (`Io` and `Db` only), or empty.
  std::string source() const;
  // The same failure as a base error, for callers outside the store.
  kest::Error to_error() const;

 private:
  Kind kind_ = Kind::Io;
  IoError io_;
  DbError db_;
  std::string text_;
  int64_t found_ = 0;
  int64_t supported_ = 0;
  uint64_t ino_ = 0;
  uint64_t generation_ = 0;
  std::string repo_id_;
  std::string branch_id_;
};

template <class T = void>
using Result = kest::expected<T, Error>;

inline kest::unexpected<Error> fail(Error error) { return kest::unexpected<Error>(std::move(error)); }

}  // namespace ksfs_mount::store

// Evaluates a store, I/O or database result; on failure returns its error (as a
// store Error) from the enclosing function, otherwise yields the value.
#define STORE_TRY(...)                                                       \
  ({                                                                         \
    auto&& store_try_result_ = (__VA_ARGS__);                                \
    if (!store_try_result_)                                                  \
      return ::kest::unexpected<::ksfs_mount::store::Error>(                 \
          ::ksfs_mount::store::Error(std::move(store_try_result_).error())); \
    std::move(store_try_result_).value();                                    \
  })
